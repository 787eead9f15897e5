#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "media/decoders.h"
#include "media/jpeg_encoder.h"
#include "media/resize.h"
#include "support/temp_dir.h"
#include "test_images.h"

namespace qv::media {
namespace {

using testing::ByteVector;

ByteVector smooth_jpeg(std::uint32_t w, std::uint32_t h) {
  Rgb8Image image{w, h, {}};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(x * 255 / w),
                                               static_cast<std::uint8_t>(y * 255 / h), 90});
    }
  }
  return *encode_jpeg(image, {90});
}

TEST(DecodeJpeg, KeepsGreyPicturesGrey) {
  ByteVector samples;
  for (int i = 0; i < 16 * 8; ++i) samples.push_back(static_cast<std::uint8_t>(i < 64 ? 30 : 220));
  const auto jpeg = testing::write_raw_jpeg(16, 8, JCS_GRAYSCALE, 1, samples);
  const auto image = decode_jpeg(jpeg, {});
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->layout, ChannelLayout::kLuma);
  EXPECT_EQ(image->size, (ImageSize{16, 8}));
  EXPECT_NEAR(image->pixels[0], 30, 3);
  EXPECT_NEAR(image->pixels[16 * 8 - 1], 220, 3);
}

TEST(DecodeJpeg, ConvertsAdobeCmykToRgb) {
  // Adobe CMYK is stored inverted: 255 means no ink. Rows of: white,
  // magenta (full M), black (full K), 50% grey (K half).
  struct Case {
    std::uint8_t c, m, y, k;
    std::uint8_t r, g, b;
  };
  const std::vector<Case> cases = {
      {255, 255, 255, 255, 255, 255, 255},
      {255, 0, 255, 255, 255, 0, 255},
      {255, 255, 255, 0, 0, 0, 0},
      {255, 255, 255, 128, 128, 128, 128},
  };
  ByteVector samples;
  for (const Case& c : cases) {
    for (int i = 0; i < 16 * 8; ++i) samples.insert(samples.end(), {c.c, c.m, c.y, c.k});
  }
  const auto jpeg = testing::write_raw_jpeg(16, 8 * static_cast<std::uint32_t>(cases.size()), JCS_CMYK, 4, samples, 100);
  const auto image = decode_jpeg(jpeg, {});
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->layout, ChannelLayout::kRgb);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::uint8_t* pixel = image->pixels.data() + (i * 8 + 4) * 16 * 3 + 8 * 3;  // middle of the band
    EXPECT_NEAR(pixel[0], cases[i].r, 3) << i;
    EXPECT_NEAR(pixel[1], cases[i].g, 3) << i;
    EXPECT_NEAR(pixel[2], cases[i].b, 3) << i;
  }
}

TEST(DecodeJpeg, FailsOnAFileCutShortInsteadOfPaddingItWithGrey) {
  const ByteVector whole = smooth_jpeg(64, 64);
  const ByteVector cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() * 2 / 3));
  const auto image = decode_jpeg(cut, {});
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(), "Premature end of JPEG file");
  // A file that only lacks its end marker is whole.
  const ByteVector no_end(whole.begin(), whole.end() - 2);
  EXPECT_TRUE(decode_jpeg(no_end, {}).ok());
}

// 64 x 64 pixels of scan data under a frame header that says 14142 x 14142
// (tools/make_hostile_fixtures.py): libjpeg would set the whole picture
// aside and fill what the data lacks with grey.
TEST(DecodeJpeg, RefusesScanDataTooShortForTheDeclaredPictureBeforeSettingMemoryAside) {
  const ByteVector file = testing::read_bytes(qv::testing::fixture_path("hostile/jpeg_header_14142_data_64.jpg"));
  const auto run = testing::run_measuring_memory([&] { return decode_jpeg(file, {}).error(); });
  EXPECT_EQ(run.text, "JPEG file is truncated: 50 bytes of scan data cannot hold a 14142x14142 picture");
  EXPECT_GE(run.peak_growth_mb, 0);
  EXPECT_LT(run.peak_growth_mb, 64);
}

// The bound is what the tightest coding spends: a sequential scan two bits
// a block, a progressive file one. Pictures coded that tightly decode; a
// file a byte short of it does not.
TEST(DecodeJpeg, DecodesTheMostTightlyCodedPicturesUpToTheBound) {
  for (const bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "sequential");
    const std::size_t data = testing::tightest_jpeg_data_bytes(512, 256, progressive);
    const auto tight = decode_jpeg(testing::tightest_jpeg(512, 256, progressive, data), {});
    ASSERT_TRUE(tight.ok()) << tight.error();
    EXPECT_EQ(tight->size, (ImageSize{512, 256}));
    EXPECT_NEAR(tight->pixels[(128 * 512 + 256) * 3], 128, 1);
    // The bytes after the scan header count the end marker's two as well.
    EXPECT_EQ(decode_jpeg(testing::tightest_jpeg(512, 256, progressive, data - 3), {}).error(),
              "JPEG file is truncated: " + std::to_string(data - 1) +
                  " bytes of scan data cannot hold a 512x256 picture");
  }

  // libjpeg's own tightest output for one colour: optimised tables, and
  // progressive scans whose end-of-band runs pass over whole rows of blocks.
  for (const bool progressive : {false, true}) {
    const std::uint32_t side = 2048;
    const ByteVector flat(std::size_t{side} * side, 77);
    const ByteVector jpeg = testing::write_raw_jpeg(side, side, JCS_GRAYSCALE, 1, flat, 75, progressive, true);
    const auto image = decode_jpeg(jpeg, {});
    ASSERT_TRUE(image.ok()) << progressive << ": " << image.error();
    EXPECT_NEAR(image->pixels[std::size_t{side} * side / 2], 77, 2) << progressive;
  }
}

TEST(DecodeJpeg, ShrinksOnLoadOnlyAsFarAsTheFittedTargetAllows) {
  const ByteVector jpeg = smooth_jpeg(800, 600);
  struct Case {
    ImageSize box;
    ImageSize decoded;  // ceil(800 m / 8) x ceil(600 m / 8) for the smallest m that covers the target
  };
  const std::vector<Case> cases = {
      {{100, 100}, {100, 75}},   // target 100x75: 1/8
      {{101, 101}, {200, 150}},  // target 101x76: 2/8
      {{320, 320}, {400, 300}},  // target 320x240: 4/8
      {{700, 700}, {700, 525}},  // target 700x525: 7/8
      {{1536, 1536}, {800, 600}},  // enlarging: full size
  };
  for (const Case& c : cases) {
    DecodeOptions options;
    options.fit_box = c.box;
    const auto image = decode_jpeg(jpeg, options);
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image->size, c.decoded) << c.box.width;
    EXPECT_EQ(image->source_size, (ImageSize{800, 600}));
  }
}

TEST(DecodeJpeg, ShrunkDecodesGiveTheSameThumbnailSizeAndNearlyTheSamePixels) {
  const ByteVector jpeg = smooth_jpeg(1000, 750);
  DecodeOptions shrink;
  shrink.fit_box = ImageSize{320, 320};
  const auto full = decode_jpeg(jpeg, {});
  const auto shrunk = decode_jpeg(jpeg, shrink);
  ASSERT_TRUE(full.ok() && shrunk.ok());
  EXPECT_LT(shrunk->size.width, full->size.width);
  const Rgb8Image a = fit_image_within(*full, {320, 320});
  const Rgb8Image b = fit_image_within(*shrunk, {320, 320});
  ASSERT_EQ(a.size(), (ImageSize{320, 240}));
  ASSERT_EQ(b.size(), a.size());
  double total = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) total += std::abs(int{a.pixels[i]} - int{b.pixels[i]});
  EXPECT_LT(total / static_cast<double>(a.pixels.size()), 2.0);
}

// An 8 x 8 grey progressive JPEG with `extra` more DC refinement scans
// (one entropy-coded byte each) before its end marker.
ByteVector progressive_with_extra_scans(int extra) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = 8;
  info.image_height = 8;
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::uint8_t row[8] = {0, 30, 60, 90, 120, 150, 180, 210};
  while (info.next_scanline < 8) {
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  ByteVector out(buffer, buffer + size - 2);  // without the end marker
  jpeg_destroy_compress(&info);
  std::free(buffer);
  const ByteVector scan = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00};
  for (int i = 0; i < extra; ++i) out.insert(out.end(), scan.begin(), scan.end());
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

TEST(DecodeJpeg, StopsAProgressiveFileWithThousandsOfScans) {
  // Each scan costs a pass over the picture however little it holds; a
  // file of empty scans must not keep a worker busy.
  const auto few = decode_jpeg(progressive_with_extra_scans(5), {});
  ASSERT_TRUE(few.ok()) << few.error();
  EXPECT_EQ(few->size, (ImageSize{8, 8}));
  const auto many = decode_jpeg(progressive_with_extra_scans(1500), {});
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error(), "JPEG image's scans pass over the picture more than 16 times");
}

TEST(DecodeJpeg, BoundsTheWorkOfScansNotOnlyTheirCount) {
  // Far fewer scans than the count limit, but each a pass over the whole
  // picture: refused by the work they make, however large the picture.
  for (const int extra : {20, 200, 900}) {
    SCOPED_TRACE(extra);
    const auto bomb = decode_jpeg(progressive_with_extra_scans(extra), {});
    ASSERT_FALSE(bomb.ok());
    EXPECT_EQ(bomb.error(), "JPEG image's scans pass over the picture more than 16 times");
  }
  const ByteVector large = testing::read_bytes(qv::testing::fixture_path("hostile/jpeg_scan_bomb_4096.jpg"));
  const auto refused = decode_jpeg(large, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "JPEG image's scans pass over the picture more than 16 times");

  // What encoders write: libjpeg's progressive script for colour (ten scans,
  // each component passed over a few times) decodes.
  ByteVector samples(std::size_t{64} * 48 * 3);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 7);
  const auto genuine = decode_jpeg(testing::write_raw_jpeg(64, 48, JCS_RGB, 3, samples, 90, true), {});
  ASSERT_TRUE(genuine.ok()) << genuine.error();
  EXPECT_EQ(genuine->size, (ImageSize{64, 48}));
}

}  // namespace
}  // namespace qv::media
