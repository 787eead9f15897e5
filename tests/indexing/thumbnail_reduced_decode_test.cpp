// A thumbnail of a large JPEG is made from a decode shrunk in the DCT: it
// never needs the full raster, and it looks the same as one made from the
// full decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "indexing/thumbnail_files.h"
#include "media/decoders.h"
#include "media/image_file.h"
#include "media/jpeg_encoder.h"
#include "media/resize.h"
#include "support/temp_dir.h"

namespace qv::indexing {
namespace {

namespace fs = std::filesystem;

// A photograph-like picture: gradients, a few hard edges and fine texture.
media::Rgb8Image photograph(std::uint32_t w, std::uint32_t h) {
  media::Rgb8Image image;
  image.width = w;
  image.height = h;
  image.pixels.resize(std::size_t{w} * h * 3);
  std::uint32_t noise = 2166136261u;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int grain = static_cast<int>(noise >> 28) - 8;
      const bool stripe = (x / 97 + y / 131) % 2 == 0;
      std::uint8_t* p = &image.pixels[(std::size_t{y} * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(std::clamp<int>(static_cast<int>(x * 200 / w) + grain + (stripe ? 40 : 0), 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp<int>(static_cast<int>(y * 220 / h) + grain, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp<int>(static_cast<int>((x + y) * 120 / (w + h)) + grain, 0, 255));
    }
  }
  return image;
}

media::Rgb8Image decode_rgb(const fs::path& path) {
  auto decoded = media::open_image_file(path);
  EXPECT_TRUE(decoded.ok()) << decoded.error();
  return media::to_rgb8(std::move(decoded).value());
}

struct Difference {
  double mean = 0;   // mean absolute difference per sample
  int worst = 0;     // largest absolute difference of one sample
  double psnr = 0;   // peak signal-to-noise ratio in dB
};

Difference difference(const media::Rgb8Image& a, const media::Rgb8Image& b) {
  EXPECT_EQ(a.size(), b.size());
  Difference out;
  double total = 0, squares = 0;
  const std::size_t n = std::min(a.pixels.size(), b.pixels.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int d = std::abs(int{a.pixels[i]} - int{b.pixels[i]});
    total += d;
    squares += double(d) * d;
    out.worst = std::max(out.worst, d);
  }
  out.mean = total / static_cast<double>(n);
  out.psnr = squares == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (squares / static_cast<double>(n)));
  return out;
}

TEST(ThumbnailReducedDecode, ALargeJpegIsDecodedAtAnEighthAndLooksTheSame) {
  qv::testing::TempDir dir;
  const fs::path source = dir.path() / "large.jpg";
  constexpr std::uint32_t kW = 4800, kH = 3200;
  ASSERT_TRUE(media::write_jpeg_file(source, photograph(kW, kH), {.quality = 90}).ok());

  media::DecodeBudget budget(1ULL << 40, 0);  // every decode metered, so its size shows
  const fs::path thumbnail = dir.path() / "t.jpg";
  auto made = generate_thumbnail(source, thumbnail, &budget);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, (media::ImageSize{320, 213}));
  // 600 x 400 decoded (1/8 covers 320 x 213), not 4800 x 3200, and
  // averaged into the thumbnail as it comes: less is held than the eighth
  // would take whole, and more than the thumbnail.
  EXPECT_LT(budget.high_water(),
            media::decode_cost(0, {kW / 8, kH / 8}, media::ChannelLayout::kRgb, media::SampleType::kU8, 0));
  EXPECT_GT(budget.high_water(), 320u * 213 * 3);
  EXPECT_EQ(budget.in_use(), 0u);

  // The thumbnail the full decode would have given, written the same way.
  auto full = media::open_image_file(source);
  ASSERT_TRUE(full.ok()) << full.error();
  const media::Rgb8Image exact = media::fit_image_within(std::move(full).value(), {320, 320});
  const fs::path reference = dir.path() / "reference.jpg";
  ASSERT_TRUE(media::write_jpeg_file(reference, exact, {.quality = 75}).ok());

  // The two thumbnails differ by less than the JPEG encoding of a thumbnail
  // itself changes it: a difference no one can see.
  const Difference shrunk = difference(decode_rgb(thumbnail), decode_rgb(reference));
  const Difference encoding = difference(exact, decode_rgb(reference));
  EXPECT_GT(shrunk.psnr, 35.0) << "mean " << shrunk.mean << ", worst " << shrunk.worst;
  EXPECT_LT(shrunk.mean, encoding.mean) << "JPEG encoding alone: mean " << encoding.mean;
  EXPECT_LE(shrunk.worst, 40);
}

}  // namespace
}  // namespace qv::indexing
