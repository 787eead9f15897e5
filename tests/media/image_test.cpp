/*
 * Checks how decoded pictures of every layout and sample type become 8-bit RGB, and which sizes
 * memory is set aside for. Small pictures built from raw bytes go through to_rgb8 and are compared
 * with values worked out by hand. Two tests also compare buffer addresses, which holds the
 * conversion to reusing the memory it is given and not just to the right pixels. Pictures are
 * moved into to_rgb8, so a size or address needed afterwards has to be taken before the call.
 */
#include "media/image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qv::media {
namespace {

// The height follows from the byte count: 12 bytes of 16-bit RGB are 12 / (3 * 2) = 2 pixels,
// which at width 2 is one row. The division drops a remainder, so `raw` has to hold whole rows,
// and the width must not be 0.
DecodedImage make_image(ChannelLayout layout, SampleType sample, const std::vector<std::uint8_t>& raw,
                        std::uint32_t width) {
  DecodedImage image;
  image.layout = layout;
  image.sample = sample;
  image.pixels = raw;
  image.size = {width, static_cast<std::uint32_t>(raw.size() / (channel_count(layout) * sample_bytes(sample)) / width)};
  image.source_size = image.size;
  return image;
}

// Gives the samples' bytes in the machine's own order, the form in which DecodedImage holds 16-bit
// and float samples.
template <typename T>
std::vector<std::uint8_t> raw_of(const std::vector<T>& values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

TEST(ToRgb8, ConvertsEveryLayoutAndDepthAndDropsAlphaWithoutBlending) {
  struct Case {
    const char* name;
    DecodedImage image;
    std::vector<std::uint8_t> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"grey 8", make_image(ChannelLayout::kLuma, SampleType::kU8, {0, 77, 255}, 3),
                   {0, 0, 0, 77, 77, 77, 255, 255, 255}});
  // Alpha 0 keeps the colour stored under it: no white or black fill.
  cases.push_back({"grey+alpha 8", make_image(ChannelLayout::kLumaAlpha, SampleType::kU8, {90, 0, 10, 255}, 2),
                   {90, 90, 90, 10, 10, 10}});
  // Blending 250 with its alpha of 128 over black would give about 125; it has to stay 250.
  cases.push_back({"rgba 8", make_image(ChannelLayout::kRgba, SampleType::kU8, {1, 2, 3, 0, 250, 251, 252, 128}, 2),
                   {1, 2, 3, 250, 251, 252}});
  // 16 bits: v * 255 / 65535 rounded (128 gives 0.498, 129 gives 0.502).
  cases.push_back({"rgb 16", make_image(ChannelLayout::kRgb, SampleType::kU16,
                                        raw_of<std::uint16_t>({0, 257, 65535, 128, 129, 32896}), 2),
                   {0, 1, 255, 0, 1, 128}});
  // 51400 is 200 * 257, so it scales to exactly 200. The alpha of 0 has no effect at 16 bits
  // either.
  cases.push_back({"grey+alpha 16", make_image(ChannelLayout::kLumaAlpha, SampleType::kU16,
                                               raw_of<std::uint16_t>({51400, 0}), 1),
                   {200, 200, 200}});
  cases.push_back({"rgba 16", make_image(ChannelLayout::kRgba, SampleType::kU16,
                                         raw_of<std::uint16_t>({65535, 0, 25700, 0}), 1),
                   {255, 0, 100}});
  // Floats: clamped to 0..1, times 255, rounded; NaN reads as 0.
  cases.push_back({"rgb float", make_image(ChannelLayout::kRgb, SampleType::kF32,
                                           raw_of<float>({-0.5f, 0.5f, 2.0f, 1.0f / 255.0f, 0.0f, __builtin_nanf("")}), 2),
                   {0, 128, 255, 1, 0, 0}});
  // 0.25 * 255 is 63.75, so cutting off the fraction instead of rounding would give 63.
  cases.push_back({"grey float", make_image(ChannelLayout::kLuma, SampleType::kF32, raw_of<float>({0.25f}), 1),
                   {64, 64, 64}});
  // The cases are not const, so that each picture can be moved out of its entry.
  for (Case& c : cases) {
    const ImageSize size = c.image.size;
    const Rgb8Image out = to_rgb8(std::move(c.image));
    EXPECT_EQ(out.width, size.width) << c.name;
    EXPECT_EQ(out.height, size.height) << c.name;
    EXPECT_EQ(out.pixels, c.expected) << c.name;
  }
}

TEST(ToRgb8, HandsOverAnRgb8BufferWithoutCopying) {
  DecodedImage image = make_image(ChannelLayout::kRgb, SampleType::kU8, {1, 2, 3, 4, 5, 6}, 2);
  // Moving a vector hands over its storage, so the address stays the same unless the pixels are
  // copied. Comparing the pixels alone would not notice a copy.
  const std::uint8_t* buffer = image.pixels.data();
  const Rgb8Image out = to_rgb8(std::move(image));
  EXPECT_EQ(out.pixels.data(), buffer);
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

// A picture from allocate_image has room for its RGB form, so a large
// picture is never held twice: every layout converts in its own buffer,
// those that grow (grey) from the last pixel back, those that shrink from
// the first on, and every pixel comes out as a copy would give it.
TEST(ToRgb8, ConvertsAnAllocatedPictureInItsOwnBuffer) {
  // 21 pixels, 63 bytes as RGB. Grey 8-bit grows to that from 21 bytes and float RGBA shrinks to
  // it from 336, so both directions are covered.
  const ImageSize size{7, 3};
  // Gives each pixel its own first channel (31 is odd, so 21 steps modulo 256 do not repeat), and
  // channels lie 7 apart. A sample overwritten before it is read therefore shows up as a wrong
  // value. Pixel 20, channel 3 gives 642 % 256 = 130.
  const auto base = [](std::size_t pixel, std::size_t channel) {
    return static_cast<std::uint8_t>((pixel * 31 + channel * 7 + 1) % 256);
  };
  for (const ChannelLayout layout :
       {ChannelLayout::kLuma, ChannelLayout::kLumaAlpha, ChannelLayout::kRgb, ChannelLayout::kRgba}) {
    for (const SampleType sample : {SampleType::kU8, SampleType::kU16, SampleType::kF32}) {
      if (layout == ChannelLayout::kRgb && sample == SampleType::kU8) continue;  // handed over as it is
      auto image = allocate_image(size, layout, sample, kDefaultMaxPixels);
      ASSERT_TRUE(image.ok()) << image.error();
      const std::size_t channels = channel_count(layout);
      std::vector<std::uint8_t> expected;
      for (std::size_t p = 0; p < size.pixel_count(); ++p) {
        for (std::size_t c = 0; c < channels; ++c) {
          // Samples are interleaved: channel 1 of pixel 2 in 16-bit RGBA is at byte (2 * 4 + 1) *
          // 2 = 18.
          std::uint8_t* at = image->pixels.data() + (p * channels + c) * sample_bytes(sample);
          // Chosen to come back exactly: v * 257 scales to v, v / 255 too.
          const std::uint8_t v = base(p, c);
          const std::uint16_t wide = static_cast<std::uint16_t>(v * 257);
          const float real = v / 255.0f;
          if (sample == SampleType::kU8) *at = v;
          if (sample == SampleType::kU16) std::memcpy(at, &wide, sizeof wide);
          if (sample == SampleType::kF32) std::memcpy(at, &real, sizeof real);
        }
        const bool grey = channels < 3;
        // Grey fills all three channels from channel 0. Alpha, channel 1 or 3, is written to the
        // picture above but never expected in the result.
        expected.insert(expected.end(), {base(p, 0), base(p, grey ? 0 : 1), base(p, grey ? 0 : 2)});
      }
      const std::uint8_t* buffer = image->pixels.data();
      const Rgb8Image out = to_rgb8(std::move(image).value());
      const std::string name = std::to_string(channels) + " channels of " + std::to_string(sample_bytes(sample));
      EXPECT_EQ(out.pixels.data(), buffer) << name;
      EXPECT_EQ(out.pixels, expected) << name;
    }
  }
}

TEST(AllocateImage, RefusesEmptyAndOversizedPicturesBeforeAllocating) {
  EXPECT_EQ(allocate_image({0, 5}, ChannelLayout::kRgb, SampleType::kU8, kDefaultMaxPixels).error(),
            "image has no pixels");
  // At 8 bytes a pixel this would be 20 GB, so the refusal has to come from the size alone.
  EXPECT_EQ(allocate_image({50000, 50000}, ChannelLayout::kRgba, SampleType::kU16, kDefaultMaxPixels).error(),
            "image too large: 50000x50000 exceeds 200000000 pixels");
  // The cap itself is allowed; one pixel more is not.
  EXPECT_TRUE(check_image_size({20000, 10000}, kDefaultMaxPixels).ok());
  // One more column adds 10000 pixels, which makes 200010000.
  EXPECT_EQ(check_image_size({20001, 10000}, kDefaultMaxPixels).error(),
            "image too large: 20001x10000 exceeds 200000000 pixels");
  // The cap of 6 is exactly 3 x 2, so a limit passed by the caller is inclusive as well.
  const auto small = allocate_image({3, 2}, ChannelLayout::kLumaAlpha, SampleType::kU16, 6);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->pixels.size(), 3u * 2u * 2u * 2u);
  EXPECT_EQ(small->source_size, (ImageSize{3, 2}));
}

}  // namespace
}  // namespace qv::media
