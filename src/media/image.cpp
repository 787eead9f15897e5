// Allocation, size checks and the conversion to 8-bit RGB for the media
// layer's image records (image.h).
#include "media/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace qv::media {
namespace {

std::uint8_t u16_to_u8(std::uint16_t v) {
  return static_cast<std::uint8_t>((std::uint32_t{v} * 255 + 32767) / 65535);
}

std::uint8_t f32_to_u8(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 1.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}

// Reads sample `index` of the buffer as an 8-bit value.
template <SampleType kType>
std::uint8_t sample_u8(const std::uint8_t* data, std::size_t index) {
  if constexpr (kType == SampleType::kU8) {
    return data[index];
  } else if constexpr (kType == SampleType::kU16) {
    std::uint16_t v;
    std::memcpy(&v, data + index * 2, 2);
    return u16_to_u8(v);
  } else {
    float v;
    std::memcpy(&v, data + index * 4, 4);
    return f32_to_u8(v);
  }
}

template <SampleType kType>
void convert_pixels(const DecodedImage& in, std::uint8_t* out) {
  const std::size_t count = in.size.pixel_count();
  const std::size_t channels = channel_count(in.layout);
  const std::uint8_t* data = in.pixels.data();
  const bool grey = in.layout == ChannelLayout::kLuma || in.layout == ChannelLayout::kLumaAlpha;
  for (std::size_t p = 0; p < count; ++p) {
    const std::size_t base = p * channels;
    if (grey) {
      const std::uint8_t v = sample_u8<kType>(data, base);
      out[0] = v;
      out[1] = v;
      out[2] = v;
    } else {
      out[0] = sample_u8<kType>(data, base);
      out[1] = sample_u8<kType>(data, base + 1);
      out[2] = sample_u8<kType>(data, base + 2);
    }
    out += 3;
  }
}

}  // namespace

std::size_t channel_count(ChannelLayout layout) {
  switch (layout) {
    case ChannelLayout::kLuma: return 1;
    case ChannelLayout::kLumaAlpha: return 2;
    case ChannelLayout::kRgb: return 3;
    case ChannelLayout::kRgba: return 4;
  }
  return 0;
}

std::size_t sample_bytes(SampleType type) {
  switch (type) {
    case SampleType::kU8: return 1;
    case SampleType::kU16: return 2;
    case SampleType::kF32: return 4;
  }
  return 0;
}

Status check_image_size(ImageSize size, std::uint64_t max_pixels) {
  if (size.width == 0 || size.height == 0) return fail("image has no pixels");
  if (size.pixel_count() > max_pixels) {
    return fail("image too large: " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                " exceeds " + std::to_string(max_pixels) + " pixels");
  }
  return {};
}

Result<DecodedImage> allocate_image(ImageSize size, ChannelLayout layout, SampleType sample,
                                    std::uint64_t max_pixels) {
  QV_TRY_STATUS(check_image_size(size, max_pixels));
  DecodedImage image;
  image.size = size;
  image.source_size = size;
  image.layout = layout;
  image.sample = sample;
  image.pixels.resize(size.pixel_count() * image.bytes_per_pixel());
  return image;
}

Rgb8Image to_rgb8(DecodedImage image) {
  Rgb8Image out;
  out.width = image.size.width;
  out.height = image.size.height;
  out.hold = std::move(image.hold);
  if (image.layout == ChannelLayout::kRgb && image.sample == SampleType::kU8) {
    out.pixels = std::move(image.pixels);
    return out;
  }
  out.pixels.resize(image.size.pixel_count() * 3);
  switch (image.sample) {
    case SampleType::kU8: convert_pixels<SampleType::kU8>(image, out.pixels.data()); break;
    case SampleType::kU16: convert_pixels<SampleType::kU16>(image, out.pixels.data()); break;
    case SampleType::kF32: convert_pixels<SampleType::kF32>(image, out.pixels.data()); break;
  }
  return out;
}

}  // namespace qv::media
