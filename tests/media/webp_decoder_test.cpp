#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "media/decoders.h"
#include "support/temp_dir.h"
#include "test_images.h"

namespace qv::media {
namespace {

using testing::ByteVector;

TEST(DecodeWebp, DecodesLosslessPicturesExactlyWithAlphaOnlyWhenPresent) {
  const ByteVector rgb = testing::pattern_rgb(7, 5);
  const auto opaque = decode_webp(testing::webp_lossless(rgb, 7, 5, false), {});
  ASSERT_TRUE(opaque.ok()) << opaque.error();
  EXPECT_EQ(opaque->layout, ChannelLayout::kRgb);
  EXPECT_EQ(opaque->size, (ImageSize{7, 5}));
  EXPECT_EQ(opaque->pixels, rgb);

  const ByteVector rgba = {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255};
  const auto translucent = decode_webp(testing::webp_lossless(rgba, 3, 1, true), {});
  ASSERT_TRUE(translucent.ok()) << translucent.error();
  EXPECT_EQ(translucent->layout, ChannelLayout::kRgba);
  // Lossless WebP may drop the colour under fully transparent pixels; the
  // visible ones are exact.
  EXPECT_EQ(ByteVector(translucent->pixels.begin() + 4, translucent->pixels.end()),
            ByteVector(rgba.begin() + 4, rgba.end()));
}

TEST(DecodeWebp, DecodesLossyPicturesCloseToTheOriginal) {
  ByteVector rgb;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 48; ++x) rgb.insert(rgb.end(), {static_cast<std::uint8_t>(x * 5), static_cast<std::uint8_t>(y * 7), 100});
  }
  const auto image = decode_webp(testing::webp_lossy(rgb, 48, 32), {});
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->layout, ChannelLayout::kRgb);
  double total = 0;
  for (std::size_t i = 0; i < rgb.size(); ++i) total += std::abs(int{image->pixels[i]} - int{rgb[i]});
  EXPECT_LT(total / static_cast<double>(rgb.size()), 4.0);
}

TEST(DecodeWebp, TakesTheFirstFrameOfAnAnimation) {
  const ByteVector red = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
  const ByteVector blue = {0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255};
  const ByteVector animation =
      testing::webp_animation(2, 2, {testing::webp_lossless(red, 2, 2, true), testing::webp_lossless(blue, 2, 2, true)});
  const auto image = decode_webp(animation, {});
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->size, (ImageSize{2, 2}));
  EXPECT_EQ(image->layout, ChannelLayout::kRgba);
  EXPECT_EQ(image->pixels, red);
}

TEST(DecodeWebp, ReportsCutAndForeignData) {
  const ByteVector whole = testing::webp_lossy(testing::pattern_rgb(40, 40), 40, 40);
  const ByteVector cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
  EXPECT_EQ(decode_webp(cut, {}).error(), "WebP file is truncated");
  EXPECT_EQ(decode_webp(testing::as_bytes("RIFF\x04\0\0\0WEBP"), {}).error(), "WebP file is truncated");
  EXPECT_EQ(decode_webp(testing::as_bytes("plain text, not a picture"), {}).error(), "WebP bitstream error");
}

// A 30-byte extended header declaring a 16383 x 12000 canvas and no image
// after it (tools/make_hostile_fixtures.py), and a small lossy picture whose
// frame header is rewritten to say 14000 x 14000: refused before the
// picture's memory is set aside.
TEST(DecodeWebp, RefusesImageDataTooShortForTheCanvasBeforeSettingMemoryAside) {
  const ByteVector canvas_only =
      testing::read_bytes(qv::testing::fixture_path("hostile/webp_canvas_only_16383x12000.webp"));
  ByteVector lossy = testing::webp_lossy(testing::pattern_rgb(64, 64), 64, 64);
  ASSERT_EQ(testing::as_string(ByteVector(lossy.begin() + 12, lossy.begin() + 16)), "VP8 ");
  const std::size_t partition = (lossy[20] | lossy[21] << 8 | lossy[22] << 16) >> 5;
  for (const std::size_t at : {26, 28}) {  // width, then height
    lossy[at] = 14000 & 0xff;
    lossy[at + 1] = 14000 >> 8;
  }
  struct Case {
    const char* what;
    ByteVector file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"canvas only", canvas_only, "WebP file is truncated"},
      {"lossy frame", lossy,
       "WebP file is truncated: " + std::to_string(partition) + " bytes of mode data cannot hold a 14000x14000 picture"},
  };
  for (const Case& c : cases) {
    const auto run = testing::run_measuring_memory([&] { return decode_webp(c.file, {}).error(); });
    EXPECT_EQ(run.text, c.error) << c.what;
    EXPECT_GE(run.peak_growth_mb, 0) << c.what;
    EXPECT_LT(run.peak_growth_mb, 64) << c.what;
  }
}

// One colour, as tightly as libwebp codes it: the lossy mode data stays
// well above its bound, and lossless data has none.
TEST(DecodeWebp, DecodesFlatPicturesOfEitherKind) {
  const int side = 2000;
  ByteVector flat;
  for (int i = 0; i < side * side; ++i) flat.insert(flat.end(), {30, 120, 200});
  for (const bool lossless : {false, true}) {
    const ByteVector file = lossless ? testing::webp_lossless(flat, side, side, false) : testing::webp_lossy(flat, side, side);
    const auto image = decode_webp(file, {});
    ASSERT_TRUE(image.ok()) << lossless << ": " << image.error();
    EXPECT_EQ(image->size, (ImageSize{2000, 2000}));
    EXPECT_NEAR(image->pixels.back(), 200, 3) << lossless;
  }
}

}  // namespace
}  // namespace qv::media
