#include <gtest/gtest.h>

#include <algorithm>

#include "media/decoders.h"
#include "support/temp_dir.h"
#include "reduced_decode.h"
#include "test_images.h"

namespace qv::media {
namespace {

using testing::bmp_file;
using testing::ByteVector;

// Palette entries are stored B, G, R, unused.
const ByteVector kPalette = {30, 20, 10, 0, 60, 50, 40, 0, 90, 80, 70, 0, 255, 255, 255, 0};

TEST(DecodeBmp, ReadsEveryPixelDepthAndRowOrder) {
  struct Case {
    const char* name;
    ByteVector file;
    ChannelLayout layout;
    ByteVector pixels;  // top row first
  };
  std::vector<Case> cases;
  // 2x2, 24-bit, bottom-up: the first stored row is the bottom one; rows pad to 4 bytes.
  cases.push_back({"24-bit bottom-up",
                   bmp_file(2, 2, 24, 0, {}, {}, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}),
                   ChannelLayout::kRgb, {9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}});
  cases.push_back({"24-bit top-down",
                   bmp_file(2, -2, 24, 0, {}, {}, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}),
                   ChannelLayout::kRgb, {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}});
  cases.push_back({"8-bit palette", bmp_file(3, 1, 8, 0, kPalette, {}, {2, 0, 3, 0}),
                   ChannelLayout::kRgb, {70, 80, 90, 10, 20, 30, 255, 255, 255}});
  cases.push_back({"4-bit palette", bmp_file(3, 1, 4, 0, kPalette, {}, {0x12, 0x30, 0, 0}),
                   ChannelLayout::kRgb, {40, 50, 60, 70, 80, 90, 255, 255, 255}});
  cases.push_back({"1-bit palette", bmp_file(3, 1, 1, 0, ByteVector(kPalette.begin(), kPalette.begin() + 8), {}, {0xA0, 0, 0, 0}),
                   ChannelLayout::kRgb, {40, 50, 60, 10, 20, 30, 40, 50, 60}});
  // 16-bit 5-5-5: 0x7c00 is full red, 0x03e0 full green, 0x0010 half blue (16/31 -> 132).
  cases.push_back({"16-bit 555", bmp_file(3, 1, 16, 0, {}, {}, {0x00, 0x7c, 0xe0, 0x03, 0x10, 0x00, 0, 0}),
                   ChannelLayout::kRgb, {255, 0, 0, 0, 255, 0, 0, 0, 132}});
  // 16-bit 5-6-5 through bit fields in a 40-byte header.
  cases.push_back({"16-bit 565 fields", bmp_file(2, 1, 16, 3, {}, {0xf800, 0x07e0, 0x001f}, {0x00, 0xf8, 0x20, 0x00}),
                   ChannelLayout::kRgb, {255, 0, 0, 0, 4, 0}});  // green 1 of 63 -> 4
  cases.push_back({"32-bit BGRX", bmp_file(1, 1, 32, 0, {}, {}, {1, 2, 3, 99}), ChannelLayout::kRgb, {3, 2, 1}});
  // 32-bit with an alpha mask in a version 4 header.
  cases.push_back({"32-bit alpha fields",
                   bmp_file(2, 1, 32, 3, {}, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000}, {1, 2, 3, 0, 4, 5, 6, 200}),
                   ChannelLayout::kRgba, {3, 2, 1, 0, 6, 5, 4, 200}});
  // RLE8, 4x2, bottom-up: row 0 (bottom) = run of 3 x index 1 then literal [2];
  // row 1 = delta right by 2, then run of 2 x index 3; the skipped pixels stay black.
  cases.push_back({"RLE8", bmp_file(4, 2, 8, 1, kPalette, {},
                                    {3, 1, 0, 3, 2, 2, 2, 0, 0, 0, 0, 2, 2, 0, 2, 3, 0, 0, 0, 1}),
                   ChannelLayout::kRgb, {0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255,
                                         40, 50, 60, 40, 50, 60, 40, 50, 60, 70, 80, 90}});
  for (const Case& c : cases) {
    const auto image = decode_bmp(c.file, {});
    ASSERT_TRUE(image.ok()) << c.name << ": " << image.error();
    EXPECT_EQ(image->layout, c.layout) << c.name;
    EXPECT_EQ(image->pixels, c.pixels) << c.name;
  }
}

TEST(DecodeBmp, RefusesMalformedFiles) {
  struct Case {
    const char* name;
    ByteVector file;
    const char* error;
  };
  const ByteVector full = bmp_file(4, 4, 24, 0, {}, {}, ByteVector(48, 7));
  const std::vector<Case> cases = {
      {"cut pixels", ByteVector(full.begin(), full.end() - 10), "BMP pixel data is truncated"},
      {"cut header", ByteVector(full.begin(), full.begin() + 20), "BMP header is truncated"},
      {"zero width", bmp_file(0, 4, 24, 0, {}, {}, {}), "image has no pixels"},
      {"odd depth", bmp_file(1, 1, 7, 0, {}, {}, {0, 0, 0, 0}), "unsupported BMP bit count 7"},
      {"jpeg inside", bmp_file(1, 1, 24, 4, {}, {}, {0, 0, 0, 0}), "unsupported BMP compression 4"},
      {"top-down RLE", bmp_file(2, -2, 8, 1, kPalette, {}, {0, 1}), "invalid BMP run-length encoding"},
      {"RLE without end", bmp_file(2, 2, 8, 1, kPalette, {}, {2, 1, 0, 0}), "BMP pixel data is truncated"},
      {"palette cut", ByteVector(full.begin(), full.begin() + 54), "BMP pixel data is truncated"},
  };
  for (const Case& c : cases) {
    const auto image = decode_bmp(c.file, {});
    ASSERT_FALSE(image.ok()) << c.name;
    EXPECT_EQ(image.error(), c.error) << c.name;
  }
}

TEST(DecodeBmp, RefusesMissingPixelsBeforeSettingMemoryAsideForThem) {
  // 54 bytes declaring 14000 x 14000 uncompressed pixels: 588 MB that the
  // file plainly does not hold.
  const ByteVector file = bmp_file(14000, 14000, 24, 0, {}, {}, {});
  ASSERT_EQ(file.size(), 54u);
  const auto run = testing::run_measuring_memory([&] { return decode_bmp(file, {}).error(); });
  EXPECT_EQ(run.text, "BMP pixel data is truncated");
  EXPECT_GE(run.peak_growth_mb, 0);
  EXPECT_LT(run.peak_growth_mb, 64);
}

// 28 KB of run-length data for 14000 x 14000 pixels that ends every row at
// once and codes no pixel (tools/make_hostile_fixtures.py); coding every
// pixel takes two bytes for each 255 of a row, and a picture coded so
// tightly, one colour throughout, decodes.
TEST(DecodeBmp, RefusesRunLengthDataTooShortToCodeThePictureBeforeSettingMemoryAside) {
  const ByteVector file = testing::read_bytes(qv::testing::fixture_path("hostile/bmp_rle8_line_ends_14000.bmp"));
  const auto run = testing::run_measuring_memory([&] { return decode_bmp(file, {}).error(); });
  EXPECT_EQ(run.text, "BMP file is truncated: 28000 bytes of run-length data cannot code a 14000x14000 picture");
  EXPECT_GE(run.peak_growth_mb, 0);
  EXPECT_LT(run.peak_growth_mb, 64);

  const std::int32_t w = 2000, h = 1000;
  ByteVector runs;
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t left = w; left > 0; left -= 255) runs.insert(runs.end(), {static_cast<std::uint8_t>(std::min(left, 255)), 1});
    runs.insert(runs.end(), {0, static_cast<std::uint8_t>(y + 1 < h ? 0 : 1)});  // end of line, of bitmap
  }
  const auto image = decode_bmp(bmp_file(w, h, 8, 1, kPalette, {}, runs), {});
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->size, (ImageSize{2000, 1000}));
  EXPECT_EQ(ByteVector(image->pixels.end() - 3, image->pixels.end()), (ByteVector{40, 50, 60}));
}

// The same bound holds for four-bit run-length data: the line ends of the
// eight-bit fixture, as RLE4, are refused from the file's size alone, and a
// picture coded in full decodes.
TEST(DecodeBmp, HoldsFourBitRunLengthDataToTheSameBound) {
  const ByteVector line_ends(2 * 14000, 0);
  const ByteVector palette16 = testing::noise_u8(16, 1, 4, 5);
  const ByteVector hostile = bmp_file(14000, 14000, 4, 2, palette16, {}, line_ends);
  const auto run = testing::run_measuring_memory([&] {
    const auto image = decode_bmp(hostile, {});
    return image.ok() ? std::string("decoded") : image.error();
  });
  EXPECT_EQ(run.text, "BMP file is truncated: 28000 bytes of run-length data cannot code a 14000x14000 picture");
  EXPECT_GE(run.peak_growth_mb, 0);
  EXPECT_LT(run.peak_growth_mb, 64);

  // Every row: runs of 255 alternating indices 1 and 2 (0x12), then the row's end.
  const std::int32_t w = 2000, h = 1000;
  ByteVector runs;
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t left = w; left > 0; left -= 255) runs.insert(runs.end(), {static_cast<std::uint8_t>(std::min(left, 255)), 0x12});
    runs.insert(runs.end(), {0, static_cast<std::uint8_t>(y + 1 < h ? 0 : 1)});
  }
  const auto image = decode_bmp(bmp_file(w, h, 4, 2, kPalette, {}, runs), {});
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->size, (ImageSize{2000, 1000}));
  // Pixel 0 of a row is index 1, pixel 1 index 2, and each run starts over at index 1.
  EXPECT_EQ(ByteVector(image->pixels.begin(), image->pixels.begin() + 6), (ByteVector{40, 50, 60, 70, 80, 90}));
  EXPECT_EQ(ByteVector(image->pixels.begin() + 255 * 3, image->pixels.begin() + 256 * 3), (ByteVector{40, 50, 60}));
  EXPECT_EQ(ByteVector(image->pixels.end() - 3, image->pixels.end()), (ByteVector{40, 50, 60}));  // pixel 1999: 255 * 7 + 214
}

// Run-length rows of runs, literals and skips, bottom-up, in `bits` (4 or 8).
ByteVector mixed_runs(std::uint32_t w, std::uint32_t h, int bits) {
  ByteVector out;
  std::uint32_t seed = 3;
  const auto next = [&](std::uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % below;
  };
  const std::uint8_t index_max = bits == 4 ? 16 : 255;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint32_t x = 0;
    if (y % 7 == 3) {  // skip right and up a row, leaving black behind
      out.insert(out.end(), {0, 2, 5, 1});
      ++y;
      x = 5;
      if (y >= h) break;
    }
    while (x < w) {
      const std::uint32_t n = std::min<std::uint32_t>(w - x, 3 + next(40));
      if (next(2) == 0) {
        const std::uint8_t a = static_cast<std::uint8_t>(next(index_max)), b = static_cast<std::uint8_t>(next(index_max));
        out.insert(out.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(bits == 4 ? (a << 4 | b) : a)});
      } else {
        out.insert(out.end(), {0, static_cast<std::uint8_t>(n)});
        const std::uint32_t bytes = bits == 4 ? (n + 1) / 2 : n;
        for (std::uint32_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(next(256) & (bits == 4 ? 0xff : index_max)));
        if (bytes % 2) out.push_back(0);
      }
      x += n;
    }
    out.insert(out.end(), {0, 0});
  }
  out.insert(out.end(), {0, 1});
  return out;
}

std::vector<std::pair<const char*, ByteVector>> bmp_kinds() {
  const std::int32_t w = 301, h = 211;
  const std::uint32_t stride24 = (24 * w + 31) / 32 * 4;
  const std::uint32_t stride8 = (8 * w + 31) / 32 * 4;
  const ByteVector palette256 = testing::noise_u8(256, 1, 4, 9);
  return {
      {"24-bit bottom-up", bmp_file(w, h, 24, 0, {}, {}, testing::noise_u8(stride24, h, 1))},
      {"24-bit top-down", bmp_file(w, -h, 24, 0, {}, {}, testing::noise_u8(stride24, h, 1, 2))},
      {"8-bit palette", bmp_file(w, h, 8, 0, palette256, {}, testing::noise_u8(stride8, h, 1, 4))},
      {"32-bit alpha fields",
       bmp_file(w, h, 32, 3, {}, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000}, testing::noise_u8(w * 4, h, 1, 6))},
      {"RLE8 with skips", bmp_file(w, h, 8, 1, palette256, {}, mixed_runs(w, h, 8))},
      {"RLE4 with skips", bmp_file(w, h, 4, 2, ByteVector(palette256.begin(), palette256.begin() + 64), {}, mixed_runs(w, h, 4))},
  };
}

TEST(DecodeBmpRows, ReducesEveryKindExactlyAsTheWholePictureDoes) {
  const ImageSize box{20, 20};
  for (const auto& [name, file] : bmp_kinds()) {
    auto whole = decode_bmp(file, {});
    ASSERT_TRUE(whole.ok()) << name << ": " << whole.error();
    const Rgb8Image expected = fit_image_within(std::move(whole).value(), box);
    for (const bool from_file : {false, true}) {
      const auto reduced = from_file ? testing::reduce_file(decode_bmp_rows, file, box)
                                     : testing::reduce_bytes(decode_bmp_rows, file, box);
      ASSERT_TRUE(reduced.ok()) << name << ": " << reduced.error();
      EXPECT_EQ(reduced->pixels, expected.pixels) << name << (from_file ? ", from a file" : ", from memory");
    }
  }
}

// With the decode limit at a third of the whole picture, its thumbnail is
// still made: what a reduced decode holds follows its output.
TEST(DecodeBmpRows, AdmitsWhatTheThumbnailHoldsNotThePicture) {
  const std::int32_t w = 2400, h = 1800;
  DecodeOptions options;
  options.max_decode_bytes = std::uint64_t{w} * h;
  const std::vector<std::pair<const char*, ByteVector>> kinds = {
      {"24-bit", bmp_file(w, h, 24, 0, {}, {}, testing::noise_u8(w * 3, h, 1))},
      {"RLE8", bmp_file(w, h, 8, 1, testing::noise_u8(256, 1, 4), {}, mixed_runs(w, h, 8))},
  };
  for (const auto& [name, file] : kinds) {
    const auto whole = decode_bmp(file, options);
    ASSERT_FALSE(whole.ok()) << name;
    EXPECT_EQ(whole.error().rfind("image too large: 2400x1800 takes ", 0), 0u) << name << ": " << whole.error();
    for (const bool from_file : {false, true}) {
      const auto reduced = from_file ? testing::reduce_file(decode_bmp_rows, file, {320, 320}, options)
                                     : testing::reduce_bytes(decode_bmp_rows, file, {320, 320}, options);
      ASSERT_TRUE(reduced.ok()) << name << ": " << reduced.error();
      EXPECT_EQ(reduced->size(), (ImageSize{320, 240})) << name;
    }
  }
}

}  // namespace
}  // namespace qv::media
