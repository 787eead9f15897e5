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

// Converts `count` pixels from `in` to 8-bit RGB at `out`. The two may be
// the same buffer: each pixel is read whole before its three bytes are
// written, and the pixels are taken in the order that never writes over one
// not yet read (first to last when a pixel shrinks, last to first when it
// grows).
template <SampleType kType>
void convert_pixels(const std::uint8_t* in, ChannelLayout layout, std::size_t count, std::uint8_t* out) {
  const std::size_t channels = channel_count(layout);
  const bool grey = layout == ChannelLayout::kLuma || layout == ChannelLayout::kLumaAlpha;
  const auto convert = [&](std::size_t p) {
    const std::size_t base = p * channels;
    std::uint8_t rgb[3];
    rgb[0] = sample_u8<kType>(in, base);
    rgb[1] = grey ? rgb[0] : sample_u8<kType>(in, base + 1);
    rgb[2] = grey ? rgb[0] : sample_u8<kType>(in, base + 2);
    std::memcpy(out + p * 3, rgb, 3);
  };
  if (channels * sample_bytes(kType) >= 3) {
    for (std::size_t p = 0; p < count; ++p) convert(p);
  } else {
    for (std::size_t p = count; p-- > 0;) convert(p);
  }
}

void convert_pixels(const std::uint8_t* in, ChannelLayout layout, SampleType sample, std::size_t count,
                    std::uint8_t* out) {
  switch (sample) {
    case SampleType::kU8: convert_pixels<SampleType::kU8>(in, layout, count, out); break;
    case SampleType::kU16: convert_pixels<SampleType::kU16>(in, layout, count, out); break;
    case SampleType::kF32: convert_pixels<SampleType::kF32>(in, layout, count, out); break;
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

std::uint64_t decoded_bytes(ImageSize size, ChannelLayout layout, SampleType sample) {
  return size.pixel_count() * std::max<std::uint64_t>(channel_count(layout) * sample_bytes(sample), 3);
}

Result<DecodedImage> allocate_image(ImageSize size, ChannelLayout layout, SampleType sample,
                                    std::uint64_t max_pixels) {
  QV_TRY_STATUS(check_image_size(size, max_pixels));
  DecodedImage image;
  image.size = size;
  image.source_size = size;
  image.layout = layout;
  image.sample = sample;
  // The room beyond the picture is only address space until to_rgb8 writes
  // the RGB form into it.
  image.pixels.reserve(decoded_bytes(size, layout, sample));
  image.pixels.resize(size.pixel_count() * image.bytes_per_pixel());
  return image;
}

void convert_to_rgb8(const std::uint8_t* in, ChannelLayout layout, SampleType sample, std::size_t count,
                     std::uint8_t* out) {
  convert_pixels(in, layout, sample, count, out);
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
  const std::size_t count = image.size.pixel_count();
  if (image.pixels.capacity() >= count * 3) {
    // Growing within the capacity never moves the buffer; the bytes added
    // lie past the picture.
    if (image.pixels.size() < count * 3) image.pixels.resize(count * 3);
    convert_pixels(image.pixels.data(), image.layout, image.sample, count, image.pixels.data());
    image.pixels.resize(count * 3);
    out.pixels = std::move(image.pixels);
    return out;
  }
  out.pixels.resize(count * 3);
  convert_pixels(image.pixels.data(), image.layout, image.sample, count, out.pixels.data());
  return out;
}

}  // namespace qv::media
