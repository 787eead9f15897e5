/*
 * Checks the PNG decoder against files written by libpng or assembled by hand. Most tests describe
 * a picture as a PngSpec, turn it into file bytes with png_bytes, decode those and compare layout,
 * sample type or pixels with literal values. Damage and size-limit tests cut, alter or handcraft
 * the bytes and compare the error text. PNG is lossless, so pixels are compared exactly.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "media/decoders.h"
#include "support/temp_dir.h"
#include "test_images.h"

namespace qv::media {
namespace {

using testing::ByteVector;
using testing::PngSpec;

// The writer works on a path, so the picture goes through a temporary file and comes back as an
// independent byte vector.
ByteVector png_bytes(const PngSpec& spec) {
  qv::testing::TempDir dir;
  testing::write_png(dir / "x.png", spec);
  return testing::read_bytes(dir / "x.png");
}

// Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble.
// The values come out in host order, and the byte count must be even.
std::vector<std::uint16_t> u16_samples(const DecodedImage& image) {
  std::vector<std::uint16_t> out(image.pixels.size() / 2);
  std::memcpy(out.data(), image.pixels.data(), image.pixels.size());
  return out;
}

TEST(DecodePng, KeepsTheFilesLayoutAndExpandsPalettesAndLowDepths) {
  struct Case {
    const char* name;
    PngSpec spec;
    ChannelLayout layout;
    std::vector<std::uint8_t> pixels;
  };
  std::vector<Case> cases;
  // The spec's fields are width, height, colour type, bit depth, interlacing, palette,
  // transparency and samples, in that order.
  cases.push_back({"rgb", {2, 1, PNG_COLOR_TYPE_RGB, 8, false, {}, {}, {1, 2, 3, 4, 5, 6}},
                   ChannelLayout::kRgb, {1, 2, 3, 4, 5, 6}});
  // Fully transparent pixels keep their stored colour.
  cases.push_back({"rgba", {2, 1, PNG_COLOR_TYPE_RGBA, 8, false, {}, {}, {9, 8, 7, 0, 6, 5, 4, 255}},
                   ChannelLayout::kRgba, {9, 8, 7, 0, 6, 5, 4, 255}});
  cases.push_back({"grey with alpha", {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {}, {}, {100, 0, 200, 128}},
                   ChannelLayout::kLumaAlpha, {100, 0, 200, 128}});
  // Low-depth grey is scaled to the full 8-bit range: a 1-bit sample is multiplied by 255, a 4-bit
  // one by 17, so 5 becomes 85.
  cases.push_back({"1-bit grey", {3, 1, PNG_COLOR_TYPE_GRAY, 1, false, {}, {}, {1, 0, 1}},
                   ChannelLayout::kLuma, {255, 0, 255}});
  cases.push_back({"4-bit grey", {2, 1, PNG_COLOR_TYPE_GRAY, 4, false, {}, {}, {15, 5}},
                   ChannelLayout::kLuma, {255, 85}});
  cases.push_back({"palette", {3, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {{10, 20, 30}, {40, 50, 60}}, {}, {1, 0, 1}},
                   ChannelLayout::kRgb, {40, 50, 60, 10, 20, 30, 40, 50, 60}});
  // The transparency table covers only entry 0. Entry 1 has no alpha of its own and comes out
  // opaque, 255.
  cases.push_back({"palette with transparency",
                   {2, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {{10, 20, 30}, {40, 50, 60}}, {0}, {0, 1}},
                   ChannelLayout::kRgba, {10, 20, 30, 0, 40, 50, 60, 255}});
  // The writer packs the four indices 3, 2, 1, 0 into the single byte 0xE4, so this also checks
  // the unpacking order within a byte.
  cases.push_back({"2-bit palette", {4, 1, PNG_COLOR_TYPE_PALETTE, 2, false,
                                     {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}}, {}, {3, 2, 1, 0}},
                   ChannelLayout::kRgb, {4, 4, 4, 3, 3, 3, 2, 2, 2, 1, 1, 1}});
  for (const Case& c : cases) {
    const auto image = decode_png(png_bytes(c.spec), {});
    ASSERT_TRUE(image.ok()) << c.name << ": " << image.error();
    EXPECT_EQ(image->layout, c.layout) << c.name;
    EXPECT_EQ(image->sample, SampleType::kU8) << c.name;
    EXPECT_EQ(image->size, (ImageSize{c.spec.width, c.spec.height})) << c.name;
    EXPECT_EQ(image->pixels, c.pixels) << c.name;
  }
}

TEST(DecodePng, KeepsSixteenBitSamplesInHostOrder) {
  // Samples such as 1 and 258 (0x0102) would read as 256 and 513 if their bytes were swapped.
  const std::vector<std::uint16_t> rgb = {0, 1, 65535, 258, 40000, 12345};
  const auto image = decode_png(png_bytes({2, 1, PNG_COLOR_TYPE_RGB, 16, false, {}, {}, rgb}), {});
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->sample, SampleType::kU16);
  EXPECT_EQ(image->layout, ChannelLayout::kRgb);
  EXPECT_EQ(u16_samples(*image), rgb);

  const std::vector<std::uint16_t> grey_alpha = {1000, 0, 65535, 65535};
  const auto grey = decode_png(png_bytes({2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, {}, {}, grey_alpha}), {});
  ASSERT_TRUE(grey.ok()) << grey.error();
  EXPECT_EQ(grey->layout, ChannelLayout::kLumaAlpha);
  EXPECT_EQ(u16_samples(*grey), grey_alpha);
}

TEST(DecodePng, AssemblesInterlacedPicturesLikePlainOnes) {
  // Neither side is a multiple of 8, the Adam7 grid, so the passes end in partial grid cells.
  const std::uint32_t w = 13, h = 11;
  const ByteVector rgb = testing::pattern_rgb(w, h);
  PngSpec spec{w, h, PNG_COLOR_TYPE_RGB, 8, true, {}, {}, {rgb.begin(), rgb.end()}};
  const auto image = decode_png(png_bytes(spec), {});
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->pixels, rgb);
}

TEST(DecodePng, ReportsCutAndDamagedFiles) {
  const ByteVector rgb = testing::pattern_rgb(40, 30);
  const ByteVector whole = png_bytes({40, 30, PNG_COLOR_TYPE_RGB, 8, false, {}, {}, {rgb.begin(), rgb.end()}});
  // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, CRC 4), so 33
  // bytes stop just before IDAT.
  const ByteVector header_only(whole.begin(), whole.begin() + 33);
  EXPECT_EQ(decode_png(header_only, {}).error(), "PNG file is truncated");
  ByteVector damaged = whole;
  // With no chunk between IHDR and IDAT, the data starts at offset 33 + 8 = 41, so offset 60 falls
  // 19 bytes into it.
  damaged[60] ^= 0xff;  // inside the IDAT chunk's data: its CRC no longer matches
  const auto result = decode_png(damaged, {});
  ASSERT_FALSE(result.ok());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(result.error().rfind("IDAT: ", 0), 0u) << result.error();
}

TEST(DecodePng, RefusesTheDeclaredSizeBeforeLibpngSetsRowsAsideForIt) {
  // libpng allocates rows for the declared width as soon as it has read the
  // header chunks; a header alone (no IDAT yet) is enough to tell.
  const ByteVector wide = testing::png_header_only(2147483647, 1);
  ASSERT_EQ(decode_png(ByteVector(wide.begin(), wide.begin() + 33), {}).error(),
            "image too large: 2147483647x1 exceeds 200000000 pixels");
  DecodeOptions small;
  small.max_pixels = 100;
  // One pixel over the lowered cap, which shows that the limit comes from the options.
  const ByteVector over = testing::png_header_only(101, 1);
  EXPECT_EQ(decode_png(ByteVector(over.begin(), over.begin() + 33), small).error(),
            "image too large: 101x1 exceeds 100 pixels");
  // The whole file, which used to take 6 GB before being refused.
  EXPECT_EQ(decode_png(wide, {}).error(), "image too large: 2147483647x1 exceeds 200000000 pixels");
  // Below the cap, but far more pixels than the image data can inflate to:
  // refused before memory is set aside for them (300 MB here).
  ByteVector empty = testing::png_header_only(10000, 10000);
  // A complete IEND chunk: zero length, type and CRC. With it the file ends properly, so the error
  // concerns the missing image data and not a cut file.
  empty.insert(empty.end(), {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
  const auto run = testing::run_measuring_memory([&] { return decode_png(empty, {}).error(); });
  EXPECT_EQ(run.text, "Not enough image data");
  // The growth stays at -1 when the child process dies before reporting, so this tells a crash
  // from a small measurement.
  EXPECT_GE(run.peak_growth_mb, 0);
  // Setting aside 10000 * 10000 * 3 bytes and touching them would go far past this bound.
  EXPECT_LT(run.peak_growth_mb, 64);
  // A picture at the cap still decodes.
  const ByteVector row = testing::pattern_rgb(100, 1);
  // 100x1 is exactly the 100 pixels allowed, so the cap is inclusive.
  const auto fits = decode_png(png_bytes({100, 1, PNG_COLOR_TYPE_RGB, 8, false, {}, {}, {row.begin(), row.end()}}), small);
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fits->pixels, row);
}

}  // namespace
}  // namespace qv::media
