#include <gtest/gtest.h>

#include <cstring>

#include "media/decoders.h"
#include "support/temp_dir.h"
#include "test_images.h"

namespace qv::media {
namespace {

using testing::ByteVector;
using testing::TiffSpec;

ByteVector tiff_bytes(const TiffSpec& spec) {
  qv::testing::TempDir dir;
  testing::write_tiff(dir / "x.tif", spec);
  return testing::read_bytes(dir / "x.tif");
}

template <typename T>
ByteVector raw_of(const std::vector<T>& values) {
  ByteVector out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

TEST(DecodeTiff, ReadsStripPicturesInTheirOwnLayoutAndDepth) {
  struct Case {
    const char* name;
    TiffSpec spec;
    ChannelLayout layout;
    SampleType sample;
  };
  const ByteVector rgb = testing::pattern_rgb(5, 3);
  std::vector<Case> cases;
  cases.push_back({"rgb 8", {5, 3, 3, 8, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 0, {}, rgb},
                   ChannelLayout::kRgb, SampleType::kU8});
  cases.push_back({"rgb 8 deflate", {5, 3, 3, 8, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, false, 0, {}, rgb},
                   ChannelLayout::kRgb, SampleType::kU8});
  cases.push_back({"rgb 16", {2, 2, 3, 16, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_LZW, false, 0, {},
                              raw_of<std::uint16_t>({0, 1, 2, 300, 40000, 65535, 7, 8, 9, 10, 11, 12})},
                   ChannelLayout::kRgb, SampleType::kU16});
  cases.push_back({"rgba 16", {1, 2, 4, 16, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_NONE, true, 0, {},
                               raw_of<std::uint16_t>({1000, 2000, 3000, 0, 4000, 5000, 6000, 65535})},
                   ChannelLayout::kRgba, SampleType::kU16});
  cases.push_back({"grey 8", {3, 1, 1, 8, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 0, {}, {0, 128, 255}},
                   ChannelLayout::kLuma, SampleType::kU8});
  cases.push_back({"grey alpha 8", {2, 1, 2, 8, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, COMPRESSION_NONE, true, 0, {}, {10, 0, 20, 255}},
                   ChannelLayout::kLumaAlpha, SampleType::kU8});
  cases.push_back({"grey float", {3, 1, 1, 32, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP, COMPRESSION_NONE, false, 0, {},
                                  raw_of<float>({0.0f, 0.5f, 1.0f})},
                   ChannelLayout::kLuma, SampleType::kF32});
  for (const Case& c : cases) {
    const auto image = decode_tiff(tiff_bytes(c.spec), {});
    ASSERT_TRUE(image.ok()) << c.name << ": " << image.error();
    EXPECT_EQ(image->size, (ImageSize{c.spec.width, c.spec.height})) << c.name;
    EXPECT_EQ(image->layout, c.layout) << c.name;
    EXPECT_EQ(image->sample, c.sample) << c.name;
    EXPECT_EQ(image->pixels, c.spec.data) << c.name;
  }
}

TEST(DecodeTiff, ReadsOtherKindsThroughEightBitRgb) {
  // Tiles, palettes and white-is-zero grey all come out as 8-bit RGB.
  const std::uint32_t w = 20, h = 18;
  const ByteVector rgb = testing::pattern_rgb(w, h);
  const auto tiled = decode_tiff(tiff_bytes({w, h, 3, 8, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 16, {}, rgb}), {});
  ASSERT_TRUE(tiled.ok()) << tiled.error();
  EXPECT_EQ(tiled->layout, ChannelLayout::kRgb);
  EXPECT_EQ(tiled->pixels, rgb);

  std::vector<std::uint16_t> colour_map(3 * 256, 0);
  colour_map[1] = 65535;            // red of entry 1
  colour_map[256 + 2] = 32896;      // green of entry 2 (128 in 8 bits)
  const auto palette = decode_tiff(
      tiff_bytes({3, 1, 1, 8, PHOTOMETRIC_PALETTE, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 0, colour_map, {0, 1, 2}}), {});
  ASSERT_TRUE(palette.ok()) << palette.error();
  EXPECT_EQ(palette->layout, ChannelLayout::kRgb);
  EXPECT_EQ(palette->pixels, (ByteVector{0, 0, 0, 255, 0, 0, 0, 128, 0}));

  const auto white_is_zero = decode_tiff(
      tiff_bytes({2, 1, 1, 8, PHOTOMETRIC_MINISWHITE, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 0, {}, {0, 255}}), {});
  ASSERT_TRUE(white_is_zero.ok()) << white_is_zero.error();
  EXPECT_EQ(white_is_zero->pixels, (ByteVector{255, 255, 255, 0, 0, 0}));
}

TEST(DecodeTiff, ReportsCutFilesWithLibtiffsMessage) {
  const ByteVector rgb = testing::pattern_rgb(64, 64);
  const ByteVector whole = tiff_bytes({64, 64, 3, 8, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 0, {}, rgb});
  // The directory sits at the end of a libtiff file: cutting it loses the directory.
  const ByteVector cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
  EXPECT_EQ(decode_tiff(cut, {}).error(), "TIFFFetchDirectory: Can not read TIFF directory count");
  const ByteVector header_only(whole.begin(), whole.begin() + 8);
  EXPECT_EQ(decode_tiff(header_only, {}).error(), "TIFFFetchDirectory: Can not read TIFF directory count");
  // Only the first error is kept: it names where reading stopped.
  const ByteVector directory_cut(whole.begin(), whole.end() - 30);
  const auto result = decode_tiff(directory_cut, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("TIFFReadDirectory: ", 0), 0u) << result.error();
}

}  // namespace
}  // namespace qv::media
