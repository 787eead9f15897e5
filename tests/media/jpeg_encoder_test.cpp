/*
 * Exercises the JPEG encoder on pictures built in memory, mostly by decoding its output again and
 * comparing size and pixels. JPEG is lossy, so pixel checks use a mean difference instead of
 * equality. Refusals and system failures are checked by their exact error text, and the file
 * writer by comparing its output with the in-memory encoding.
 */
#include "media/jpeg_encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "media/decoders.h"
#include "support/temp_dir.h"
#include "test_images.h"

namespace qv::media {
namespace {

using testing::pattern_rgb;

Rgb8Image noisy(std::uint32_t w, std::uint32_t h) {
  Rgb8Image image{w, h, {}};
  // The fixed seed gives the same noise on each run. The state wraps modulo 2^32, and the top byte
  // is taken because the low bits of such a generator repeat after short periods.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < std::size_t{w} * h * 3; ++i) {
    state = state * 1103515245u + 12345u;
    image.pixels.push_back(static_cast<std::uint8_t>(state >> 24));
  }
  return image;
}

// Averages over a's length, so b must be at least as long and a must not be empty. Widening to int
// lets a difference go negative before abs.
double mean_abs_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return sum / static_cast<double>(a.size());
}

TEST(EncodeJpeg, RoundTripsThroughADecoderCloseToTheOriginal) {
  // Smooth picture: quality 75 stays within a few levels on average.
  Rgb8Image image{64, 48, {}};
  for (std::uint32_t y = 0; y < 48; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      // The largest values are 63 * 4 = 252 and 47 * 5 = 235, so neither ramp wraps and the
      // picture has no sharp edges.
      image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 5), 128});
    }
  }
  const auto bytes = encode_jpeg(image, {75});
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  ASSERT_GT(bytes->size(), 2u);
  // FF D8 is the start-of-image marker that opens a JPEG stream.
  EXPECT_EQ((*bytes)[0], 0xFF);
  EXPECT_EQ((*bytes)[1], 0xD8);
  const auto decoded = decode_jpeg(*bytes, {});
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->size, (ImageSize{64, 48}));
  EXPECT_EQ(decoded->layout, ChannelLayout::kRgb);
  EXPECT_LT(mean_abs_difference(decoded->pixels, image.pixels), 3.0);
}

TEST(EncodeJpeg, QualityTradesSizeForFidelity) {
  const Rgb8Image image = noisy(96, 96);
  const auto low = encode_jpeg(image, {20});
  const auto high = encode_jpeg(image, {95});
  ASSERT_TRUE(low.ok() && high.ok());
  EXPECT_LT(low->size() * 2, high->size());
  const auto low_pixels = decode_jpeg(*low, {});
  const auto high_pixels = decode_jpeg(*high, {});
  ASSERT_TRUE(low_pixels.ok() && high_pixels.ok());
  EXPECT_LT(mean_abs_difference(high_pixels->pixels, image.pixels),
            mean_abs_difference(low_pixels->pixels, image.pixels));
}

TEST(EncodeJpeg, EncodesOnePixelAndVeryThinPictures) {
  for (const ImageSize size : {ImageSize{1, 1}, ImageSize{1, 700}, ImageSize{900, 1}}) {
    Rgb8Image image{size.width, size.height, pattern_rgb(size.width, size.height)};
    const auto bytes = encode_jpeg(image, {75});
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    const auto decoded = decode_jpeg(*bytes, {});
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->size, size);
  }
}

TEST(EncodeJpeg, RefusesABufferThatDoesNotMatchTheSize) {
  // A 4x4 RGB picture needs 4 * 4 * 3 = 48 bytes, not 10.
  const Rgb8Image wrong{4, 4, std::vector<std::uint8_t>(10)};
  EXPECT_EQ(encode_jpeg(wrong, {75}).error(), "image buffer does not match its size");
  EXPECT_EQ(encode_jpeg(Rgb8Image{}, {75}).error(), "image has no pixels");
}

TEST(WriteJpegFile, CreatesOrTruncatesTheFileAndReportsSystemErrors) {
  qv::testing::TempDir dir;
  const auto path = dir / "thumb.jpg";
  qv::testing::write_file(path, std::string(100000, 'x'));  // a longer old file is truncated
  const Rgb8Image image{8, 8, pattern_rgb(8, 8)};
  ASSERT_TRUE(write_jpeg_file(path, image, {75}).ok());
  const auto written = testing::read_bytes(path);
  // Full equality also shows that none of the old 100000 bytes remain.
  EXPECT_EQ(written, *encode_jpeg(image, {75}));

  EXPECT_EQ(write_jpeg_file(dir / "missing" / "thumb.jpg", image, {75}).error(), "No such file or directory");
}

}  // namespace
}  // namespace qv::media
