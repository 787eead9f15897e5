// Decodes handed a budget: every decoder reserves what it will hold before it
// allocates, the reservation lives as long as the pixels, and several large
// decodes at once stay within the budget.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "media/decode_budget.h"
#include "media/decoders.h"
#include "media/image_file.h"
#include "media/jpeg_encoder.h"
#include "media/resize.h"
#include "support/temp_dir.h"
#include "test_images.h"

namespace qv::media {
namespace {

using testing::ByteVector;

ByteVector smooth_jpeg(std::uint32_t w, std::uint32_t h, bool progressive = false) {
  ByteVector samples;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      samples.insert(samples.end(), {static_cast<std::uint8_t>(x * 255 / w), static_cast<std::uint8_t>(y * 255 / h),
                                     static_cast<std::uint8_t>((x ^ y) & 0xff)});
    }
  }
  return testing::write_raw_jpeg(w, h, JCS_RGB, 3, samples, 90, progressive);
}

using Decoder = Result<DecodedImage> (*)(Bytes, const DecodeOptions&);

struct Case {
  const char* what;
  Decoder decode;
  ByteVector bytes;
  ImageSize size;
  ChannelLayout layout;
  SampleType sample;
  std::uint64_t working = 0;  // the codec's own buffers
  // Read from its source in pieces: the file's bytes are not held beside
  // the decode, so they are not counted.
  bool streamed = false;
  // Admitted for the raster and the codec's rows and state, which follow
  // the width and are measured rather than stated (libjpeg, libpng).
  bool measured = false;
};

std::vector<Case> every_format(const std::filesystem::path& dir) {
  std::vector<Case> cases;
  cases.push_back(
      {"JPEG RGB", decode_jpeg, smooth_jpeg(40, 30), {40, 30}, ChannelLayout::kRgb, SampleType::kU8, 0, true, true});
  cases.push_back({"JPEG grey", decode_jpeg, testing::write_raw_jpeg(16, 8, JCS_GRAYSCALE, 1, ByteVector(128, 77)),
                   {16, 8}, ChannelLayout::kLuma, SampleType::kU8, 0, true, true});

  testing::PngSpec png;
  png.width = 5;
  png.height = 3;
  png.colour_type = PNG_COLOR_TYPE_RGBA;
  png.bit_depth = 16;
  png.rows.assign(5 * 3 * 4, 40000);
  testing::write_png(dir / "deep.png", png);
  cases.push_back({"PNG 16-bit RGBA", decode_png, testing::read_bytes(dir / "deep.png"), {5, 3},
                   ChannelLayout::kRgba, SampleType::kU16, 0, true, true});

  // libwebp decodes a lossless picture whole into packed pixels of its own,
  // and writes the rows into an output buffer of the whole picture.
  cases.push_back({"WebP with alpha", decode_webp, testing::webp_lossless(ByteVector(6 * 4 * 4, 200), 6, 4, true),
                   {6, 4}, ChannelLayout::kRgba, SampleType::kU8, 2 * 6 * 4 * 4, true});

  // Large enough that libtiff's buffers for reading the directory stay
  // within the tightest memory limit set below (libtiff has it too).
  testing::TiffSpec tiff;
  tiff.width = 70;
  tiff.height = 20;
  tiff.data.assign(70 * 20 * 3, 9);
  testing::write_tiff(dir / "plain.tif", tiff);
  // From memory libtiff reads the strips in place, a scanline at a time.
  cases.push_back({"TIFF RGB", decode_tiff, testing::read_bytes(dir / "plain.tif"), {70, 20}, ChannelLayout::kRgb,
                   SampleType::kU8, 0, true});

  // A band of stored rows: both 8-byte rows here.
  cases.push_back({"BMP 24-bit", decode_bmp,
                   testing::bmp_file(2, 2, 24, 0, {}, {}, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}),
                   {2, 2}, ChannelLayout::kRgb, SampleType::kU8, 2 * 8, true});

  testing::GifFrame frame;
  frame.width = 3;
  frame.height = 2;
  frame.indices = {0, 1, 0, 1, 0, 1};
  testing::write_gif(dir / "a.gif", 3, 2, {{0, 0, 0}, {255, 255, 255}}, {frame});
  // A line of the frame's indices and two canvas rows of RGBA.
  cases.push_back({"GIF", decode_gif, testing::read_bytes(dir / "a.gif"), {3, 2}, ChannelLayout::kRgba,
                   SampleType::kU8, 3 + 2 * 3 * 4, true});
  return cases;
}

TEST(DecodeAdmission, CostCountsFileRasterWithRoomForItsRgbFormAndWorkingBuffers) {
  struct CostCase {
    ImageSize size;
    ChannelLayout layout;
    SampleType sample;
    std::uint64_t expected;  // with 100 file bytes and 7 working bytes
  };
  // The RGB form is made in the raster's own buffer (to_rgb8), which has
  // room for it: a raster smaller than 3 bytes a pixel is set aside at 3.
  const std::vector<CostCase> cases = {
      {{1000, 1000}, ChannelLayout::kRgb, SampleType::kU8, 107 + 3'000'000},
      {{1000, 1000}, ChannelLayout::kRgba, SampleType::kU8, 107 + 4'000'000},
      {{1000, 1000}, ChannelLayout::kLuma, SampleType::kU8, 107 + 3'000'000},
      {{1000, 1000}, ChannelLayout::kLuma, SampleType::kU16, 107 + 3'000'000},
      {{1000, 1000}, ChannelLayout::kRgba, SampleType::kU16, 107 + 8'000'000},
      {{1000, 1000}, ChannelLayout::kRgb, SampleType::kF32, 107 + 12'000'000},
  };
  for (const CostCase& c : cases) {
    EXPECT_EQ(decode_cost(100, c.size, c.layout, c.sample, 7), c.expected) << int(c.layout) << int(c.sample);
  }
}

TEST(DecodeAdmission, EveryDecoderReservesItsCostForAsLongAsThePixelsLive) {
  qv::testing::TempDir dir;
  for (Case& c : every_format(dir.path())) {
    DecodeBudget budget(1ULL << 40, 0);  // everything metered
    DecodeOptions options;
    options.budget = &budget;
    auto image = c.decode(c.bytes, options);
    ASSERT_TRUE(image.ok()) << c.what << ": " << image.error();
    EXPECT_EQ(image->size, c.size) << c.what;
    std::uint64_t cost = decode_cost(c.streamed ? 0 : c.bytes.size(), c.size, c.layout, c.sample, c.working);
    if (c.measured) {
      const std::uint64_t raster = decode_cost(0, c.size, c.layout, c.sample, 0);
      EXPECT_GT(image->hold.bytes(), raster) << c.what;
      EXPECT_LT(image->hold.bytes(), raster + 256 * 1024) << c.what;
      cost = image->hold.bytes();
    }
    EXPECT_EQ(image->hold.bytes(), cost) << c.what;
    EXPECT_EQ(budget.in_use(), cost) << c.what;
    // The RGB form the callers work on keeps the reservation; the fitted
    // thumbnail-sized result does not.
    Rgb8Image rgb = to_rgb8(std::move(image).value());
    EXPECT_EQ(budget.in_use(), cost) << c.what;
    const Rgb8Image small = resize_area_average(std::move(rgb), {1, 1});
    EXPECT_TRUE(small.hold.empty()) << c.what;
    EXPECT_EQ(budget.in_use(), 0u) << c.what;
  }
}

// One decode holds at most the decode limit, counting what a pixel takes in
// the file's own layout and the codec's own buffers: each format here is
// refused one byte above what it reserves (less the file's bytes, for a
// decoder that still reads them whole) and decoded at it.
TEST(DecodeAdmission, EveryDecodeIsHeldToTheMemoryLimitWithItsOwnBuffers) {
  qv::testing::TempDir dir;
  for (const Case& c : every_format(dir.path())) {
    std::uint64_t held = decode_cost(0, c.size, c.layout, c.sample, c.working);
    if (c.measured) {
      DecodeBudget budget(1ULL << 40, 0);
      DecodeOptions metered;
      metered.budget = &budget;
      ASSERT_TRUE(c.decode(c.bytes, metered).ok()) << c.what;
      held = budget.high_water();
    }
    DecodeOptions options;
    options.max_decode_bytes = held - 1;
    const auto refused = c.decode(c.bytes, options);
    ASSERT_FALSE(refused.ok()) << c.what;
    EXPECT_EQ(refused.error(), "image too large: " + std::to_string(c.size.width) + "x" +
                                   std::to_string(c.size.height) + " takes " + std::to_string(held) +
                                   " bytes to decode, above the limit of " + std::to_string(held - 1) + " bytes")
        << c.what;
    options.max_decode_bytes = held;
    const auto decoded = c.decode(c.bytes, options);
    EXPECT_TRUE(decoded.ok()) << c.what << ": " << decoded.error();
  }
}

// A valid 10,000 x 10,000 PNG of 16-bit RGBA (tools/make_hostile_fixtures.py)
// is within the pixel cap; whole it would hold 800 MB. Fitted into a
// thumbnail it is read a row at a time and holds next to nothing.
TEST(DecodeAdmission, ADeepPictureWithinThePixelCapGetsItsThumbnailInLittleMemory) {
  const std::filesystem::path png = qv::testing::fixture_path("hostile/png_rgba16_10000.png");
  const auto run = testing::run_measuring_memory([&] {
    DecodeBudget budget;
    DecodeOptions options;
    options.budget = &budget;
    auto fitted = decode_fitted(png, {320, 320}, options);
    if (!fitted.ok()) return fitted.error();
    return std::to_string(fitted->width) + "x" + std::to_string(fitted->height);
  });
  EXPECT_EQ(run.text, "320x320");
  EXPECT_GE(run.peak_growth_mb, 0);
  EXPECT_LT(run.peak_growth_mb, 64);
}

TEST(DecodeAdmission, AProgressiveJpegCountsItsWholeCoefficientBufferEvenWhenShrunk) {
  const ByteVector jpeg = smooth_jpeg(800, 600, /*progressive=*/true);
  DecodeBudget budget(1ULL << 40, 0);
  DecodeOptions options;
  options.budget = &budget;
  options.fit_box = ImageSize{100, 100};
  auto image = decode_jpeg(jpeg, options);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->size, (ImageSize{100, 75}));
  const std::uint64_t without_buffer = decode_cost(jpeg.size(), image->size, ChannelLayout::kRgb, SampleType::kU8, 0);
  // At least the luma plane's coefficients, two bytes each, at full size.
  EXPECT_GE(image->hold.bytes(), without_buffer + 800 * 600 * 2);
}

TEST(DecodeAdmission, ABudgetedDecodeThatFailsGivesItsReservationBack) {
  ByteVector cut = smooth_jpeg(64, 64);
  cut.resize(cut.size() / 2);
  DecodeBudget budget(1ULL << 40, 0);
  DecodeOptions options;
  options.budget = &budget;
  EXPECT_FALSE(decode_jpeg(cut, options).ok());
  EXPECT_GT(budget.high_water(), 0u);
  EXPECT_EQ(budget.in_use(), 0u);
}

// Many threads decoding large pictures at once, each keeping its pixels while
// it reduces them, as the thumbnail and proxy workers do.
std::uint64_t decode_concurrently(const ByteVector& jpeg, DecodeBudget& budget, int threads, int each) {
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        DecodeOptions options;
        options.budget = &budget;
        auto image = decode_jpeg(jpeg, options);
        if (!image.ok()) {
          ++failures;
          continue;
        }
        const Rgb8Image fitted = fit_image_within(std::move(image).value(), {64, 64});
        if (fitted.size() != ImageSize{64, 48}) ++failures;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
  return budget.high_water();
}

TEST(DecodeAdmission, ConcurrentLargeDecodesStayWithinTheBudget) {
  const ByteVector jpeg = smooth_jpeg(1200, 900);
  DecodeBudget alone(1ULL << 40, 0);
  DecodeOptions metered;
  metered.budget = &alone;
  ASSERT_TRUE(decode_jpeg(jpeg, metered).ok());
  const std::uint64_t cost = alone.high_water();
  EXPECT_GE(cost, decode_cost(0, {1200, 900}, ChannelLayout::kRgb, SampleType::kU8, 0));

  DecodeBudget two_at_a_time(cost * 5 / 2, 0);
  const std::uint64_t high = decode_concurrently(jpeg, two_at_a_time, 6, 3);
  EXPECT_LE(high, two_at_a_time.capacity());
  EXPECT_GE(high, cost);

  // A budget smaller than one picture: every decode still happens, one at a
  // time.
  DecodeBudget too_small(cost / 2, 0);
  EXPECT_EQ(decode_concurrently(jpeg, too_small, 4, 2), cost);
}

}  // namespace
}  // namespace qv::media
