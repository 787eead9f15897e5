/*
 * Checks that reducing a picture while its rows or pixels arrive gives the same bytes as fitting
 * the whole picture afterwards. Noise pictures are fed to an AreaReducer through two helpers, one
 * delivering batches of rows from the top and one delivering interlaced passes, and the results
 * are compared with fit_image_within. Both helpers follow the order the reducer is used in:
 * start_rows with a shape, then the pixels, then take. The last tests ask for memory figures and
 * refusals from a shape alone, with no pixels delivered.
 */
#include "media/area_reducer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "media/decoders.h"
#include "media/resize.h"

namespace qv::media {
namespace {

// A picture of noise in any layout and depth: every sample differs, so a
// pixel summed into the wrong block or twice shows.
DecodedImage noise_picture(ImageSize size, ChannelLayout layout, SampleType sample, std::uint32_t seed) {
  DecodedImage image;
  image.size = size;
  image.source_size = size;
  image.layout = layout;
  image.sample = sample;
  // Layout and sample type must be set before this, since the bytes per pixel follow from them.
  image.pixels.resize(size.pixel_count() * image.bytes_per_pixel());
  std::mt19937 random(seed);
  for (std::uint8_t& byte : image.pixels) byte = static_cast<std::uint8_t>(random());
  // Random bytes read as floats could be NaN or infinite, so they are replaced by values from 0 to
  // 1.199, some of them above 1.
  if (sample == SampleType::kF32) {
    auto* values = reinterpret_cast<float*>(image.pixels.data());
    for (std::size_t i = 0; i < image.pixels.size() / 4; ++i) values[i] = static_cast<float>(random() % 1200) / 1000.0f;
  }
  return image;
}

// The source size is passed on separately from the delivered size, so a test can set the two
// apart.
PictureShape shape_of(const DecodedImage& image, RowOrder order) {
  return PictureShape{image.size, image.source_size, image.layout, image.sample, order};
}

// Feeds `image` to the reducer as a decoder delivering `batch` rows at a time would.
Rgb8Image reduce_in_order(const DecodedImage& image, ImageSize box, std::uint32_t batch) {
  AreaReducer reducer(box);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns an
  // image.
  EXPECT_TRUE(start_rows(DecodeOptions{}, reducer, shape_of(image, RowOrder::kTopDown)).ok());
  const std::size_t row = image.row_bytes();
  for (std::uint32_t y = 0; y < image.size.height; y += batch) {
    // The last batch may be short: 641 rows taken 16 at a time end with a batch of one.
    const std::uint32_t n = std::min(batch, image.size.height - y);
    // The reducer lends the memory for rows y to y + n - 1; they are filled completely before
    // being committed.
    std::uint8_t* dst = reducer.rows(y, n);
    std::memcpy(dst, image.pixels.data() + y * row, n * row);
    reducer.commit_rows(y, n);
  }
  return reducer.take();
}

// The same picture delivered as an interlaced PNG's seven passes deliver it.
Rgb8Image reduce_interlaced(const DecodedImage& image, ImageSize box) {
  // Start and step of each pass. Together the passes visit each pixel exactly once: pass 0 takes x
  // = 0, 8, 16 of every eighth row, and pass 6 takes all of the odd rows.
  static constexpr std::uint32_t kStartX[] = {0, 4, 0, 2, 0, 1, 0};
  static constexpr std::uint32_t kStartY[] = {0, 0, 4, 0, 2, 0, 1};
  static constexpr std::uint32_t kStepX[] = {8, 8, 4, 4, 2, 2, 1};
  static constexpr std::uint32_t kStepY[] = {8, 8, 8, 4, 4, 2, 2};
  AreaReducer reducer(box);
  EXPECT_TRUE(start_rows(DecodeOptions{}, reducer, shape_of(image, RowOrder::kAny)).ok());
  const std::size_t pixel = image.bytes_per_pixel();
  std::vector<std::uint8_t> packed;
  for (int pass = 0; pass < 7; ++pass) {
    for (std::uint32_t y = kStartY[pass]; y < image.size.height; y += kStepY[pass]) {
      packed.clear();
      std::uint32_t count = 0;
      for (std::uint32_t x = kStartX[pass]; x < image.size.width; x += kStepX[pass], ++count) {
        const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.size.width + x) * pixel;
        packed.insert(packed.end(), p, p + pixel);
      }
      // A narrow picture has passes without pixels: at width 1, those starting at x = 4, 2 and 1
      // gather none and are skipped.
      if (count > 0) reducer.put_pixels(y, kStartX[pass], kStepX[pass], count, packed.data());
    }
  }
  return reducer.take();
}

struct ReduceCase {
  ImageSize size;
  ImageSize box;
  ChannelLayout layout;
  SampleType sample;
};

TEST(AreaReducer, GivesExactlyWhatTheWholePictureFittedGivesInEveryLayoutDepthAndOrder) {
  const ReduceCase cases[] = {
      {{997, 641}, {320, 320}, ChannelLayout::kRgb, SampleType::kU8},
      {{641, 997}, {320, 320}, ChannelLayout::kRgba, SampleType::kU16},
      {{1000, 37}, {320, 320}, ChannelLayout::kLuma, SampleType::kU8},
      {{333, 1201}, {97, 97}, ChannelLayout::kLumaAlpha, SampleType::kU16},
      {{500, 499}, {320, 320}, ChannelLayout::kRgb, SampleType::kF32},
      {{320, 200}, {320, 320}, ChannelLayout::kRgb, SampleType::kU8},   // already fits: kept as it is
      {{120, 90}, {320, 320}, ChannelLayout::kRgba, SampleType::kU8},   // enlarged
      {{1, 900}, {320, 320}, ChannelLayout::kRgb, SampleType::kU8},     // one column
      {{2000, 3}, {64, 64}, ChannelLayout::kRgb, SampleType::kU16},     // a few rows
  };
  std::uint32_t seed = 1;
  for (const ReduceCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height) + " into " +
                 std::to_string(c.box.width));
    const DecodedImage image = noise_picture(c.size, c.layout, c.sample, seed++);
    const Rgb8Image expected = fit_image_within(image, c.box);
    // Neither 7 nor 16 divides a height of 641, so short final batches are covered too.
    for (std::uint32_t batch : {1u, 7u, 16u}) {
      const Rgb8Image got = reduce_in_order(image, c.box, batch);
      // Sizes are compared first, so a wrong shape is reported as such and not as a pixel
      // mismatch.
      ASSERT_EQ(got.size(), expected.size());
      EXPECT_EQ(got.pixels, expected.pixels) << "rows " << batch << " at a time";
    }
    const Rgb8Image scattered = reduce_interlaced(image, c.box);
    ASSERT_EQ(scattered.size(), expected.size());
    EXPECT_EQ(scattered.pixels, expected.pixels) << "interlaced";
  }
}

TEST(AreaReducer, FitsTheFilesOwnSizeWhenTheDecoderDeliversAReducedPicture) {
  // A JPEG scaled in the DCT delivers 1/4 of its 4000x3000 size.
  DecodedImage image = noise_picture({1000, 750}, ChannelLayout::kRgb, SampleType::kU8, 9);
  // Both sizes are 4:3, so the expected height is 320 * 3000 / 4000 = 240.
  image.source_size = {4000, 3000};
  const Rgb8Image expected = fit_image_within(image, {320, 320});
  const Rgb8Image got = reduce_in_order(image, {320, 320}, 16);
  EXPECT_EQ(got.size(), (ImageSize{320, 240}));
  EXPECT_EQ(got.pixels, expected.pixels);
}

TEST(AreaReducer, HoldsWhatTheOutputNeedsNotWhatThePictureTakes) {
  AreaReducer reducer({320, 320});
  // At 8 bytes a pixel a row takes 96,000 bytes, so 16 rows take about 1.5 MB.
  const PictureShape huge{{12000, 10000}, {12000, 10000}, ChannelLayout::kRgba, SampleType::kU16, RowOrder::kTopDown};
  // The whole picture would take 960 MB; 16 rows of it and the target take a few.
  EXPECT_LT(reducer.held_bytes(huge), 8'000'000u);
  // Pixels arriving in any order must keep to the same bound, although no row is complete until
  // late.
  PictureShape interlaced = huge;
  interlaced.order = RowOrder::kAny;
  EXPECT_LT(reducer.held_bytes(interlaced), 8'000'000u);
  // The contrast: collecting the picture holds all 12000 * 10000 * 8 bytes.
  ImageCollector collector(kDefaultMaxPixels);
  EXPECT_EQ(collector.held_bytes(huge), 960'000'000u);
}

TEST(StartRows, RefusesAPictureAboveThePixelCapOrTheDecodeLimitByItsOwnSize) {
  AreaReducer reducer({320, 320});
  DecodeOptions options;
  options.max_pixels = 1'000'000;
  // The delivered 250x200 is only 50,000 pixels, well under the cap; the 2,000,000 of the source
  // size cause the refusal, and the message names that size.
  PictureShape shape{{250, 200}, {2000, 1000}, ChannelLayout::kRgb, SampleType::kU8, RowOrder::kTopDown};
  const Status too_many = start_rows(options, reducer, shape);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), "image too large: 2000x1000 exceeds 1000000 pixels");

  // The cap is raised again so that the next refusal can come only from the byte limit.
  options.max_pixels = kDefaultMaxPixels;
  options.max_decode_bytes = 1'000;
  // The 5,000 bytes passed here exceed the limit of 1,000 by themselves, whatever the reducer
  // holds.
  const Status too_costly = start_rows(options, reducer, shape, 5'000);
  ASSERT_FALSE(too_costly.ok());
  // Only the start of the message is compared, which leaves the byte total after it free to change
  // with the reducer's buffers.
  EXPECT_EQ(too_costly.error().rfind("image too large: 2000x1000 takes ", 0), 0u) << too_costly.error();
}

}  // namespace
}  // namespace qv::media
