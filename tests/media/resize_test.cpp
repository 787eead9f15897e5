#include "media/resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace qv::media {
namespace {

// A picture whose three channels all hold the given grey values.
Rgb8Image grey(std::uint32_t width, std::uint32_t height, const std::vector<int>& values) {
  Rgb8Image image;
  image.width = width;
  image.height = height;
  for (int v : values) image.pixels.insert(image.pixels.end(), 3, static_cast<std::uint8_t>(v));
  return image;
}

std::vector<int> red_channel(const Rgb8Image& image) {
  std::vector<int> out;
  for (std::size_t i = 0; i < image.pixels.size(); i += 3) out.push_back(image.pixels[i]);
  return out;
}

Rgb8Image transpose(const Rgb8Image& image) {
  Rgb8Image out;
  out.width = image.height;
  out.height = image.width;
  out.pixels.resize(image.pixels.size());
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        out.pixels[(std::size_t{x} * out.width + y) * 3 + c] = image.pixels[(std::size_t{y} * image.width + x) * 3 + c];
      }
    }
  }
  return out;
}

TEST(FitWithin, KeepsTheAspectRatioRoundsAndEnlargesSmallPictures) {
  struct Case {
    ImageSize size, box, expected;
  };
  const std::vector<Case> cases = {
      {{200, 100}, {320, 320}, {320, 160}},    {{4000, 3000}, {320, 320}, {320, 240}},
      {{1, 5000}, {320, 320}, {1, 320}},       {{3000, 2000}, {1536, 1536}, {1536, 1024}},
      {{1200, 900}, {1536, 1536}, {1536, 1152}}, {{320, 320}, {320, 320}, {320, 320}},
      {{1, 1}, {320, 320}, {320, 320}},        {{1000, 3}, {320, 320}, {320, 1}},  // 0.96 rounds to 1
      {{1000, 1}, {320, 320}, {320, 1}},       // 0.32 rounds to 0, raised to 1
      {{641, 480}, {320, 320}, {320, 240}},    // 239.6 rounds up
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_within(c.size, c.box), c.expected) << c.size.width << "x" << c.size.height;
  }
}

TEST(ResizeTriangle, WeighsNeighboursByDistanceWithAKernelThatWidensWhenShrinking) {
  // Worked by hand from the filter's definition, per axis:
  //   2 -> 4 (enlarging, radius 1): outputs at 0.25, 0.75, 1.25, 1.75 mix
  //     [1, 0], [.75, .25], [.25, .75], [0, 1].
  //   4 -> 2 (ratio 2, radius 2): weights 3/7, 3/7, 1/7 and 1/7, 3/7, 3/7.
  //   2 -> 1 (ratio 2): both pixels at weight .5.
  struct Case {
    std::uint32_t in_width;
    std::vector<int> in;
    std::uint32_t out_width;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {2, {0, 100}, 4, {0, 25, 75, 100}},
      {4, {0, 70, 140, 210}, 2, {50, 160}},
      {2, {10, 20}, 1, {15}},
      {2, {10, 11}, 1, {11}},  // 10.5 rounds half away from zero
      {3, {0, 90, 180}, 3, {0, 90, 180}},
  };
  for (const Case& c : cases) {
    const Rgb8Image row = grey(c.in_width, 1, c.in);
    const Rgb8Image wide = resize_triangle(row, {c.out_width, 1});
    EXPECT_EQ(red_channel(wide), c.expected) << "horizontal " << c.in_width << "->" << c.out_width;
    // The vertical pass follows the same rule.
    const Rgb8Image tall = resize_triangle(transpose(row), {1, c.out_width});
    EXPECT_EQ(red_channel(tall), c.expected) << "vertical " << c.in_width << "->" << c.out_width;
  }
}

TEST(ResizeTriangle, FiltersBothAxesAndKeepsChannelsApart) {
  // 2x2 -> 1x1 averages all four; each channel on its own.
  Rgb8Image image;
  image.width = 2;
  image.height = 2;
  image.pixels = {0, 255, 10, 100, 255, 20, 200, 255, 30, 100, 255, 41};
  const Rgb8Image out = resize_triangle(image, {1, 1});
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{100, 255, 25}));  // 25.25 rounds down

  // A flat picture stays flat through any stretch, shrink or enlargement.
  const Rgb8Image flat = grey(37, 23, std::vector<int>(37 * 23, 123));
  for (const ImageSize target : {ImageSize{224, 224}, ImageSize{5, 3}, ImageSize{1, 1}, ImageSize{300, 7}}) {
    const Rgb8Image resized = resize_triangle(flat, target);
    ASSERT_EQ(resized.size(), target);
    for (int v : red_channel(resized)) ASSERT_EQ(v, 123) << target.width << "x" << target.height;
  }
}

TEST(ResizeTriangle, ReturnsAPictureOfTheTargetSizeUnchanged) {
  Rgb8Image image = grey(3, 2, {1, 2, 3, 4, 5, 6});
  const std::uint8_t* buffer = image.pixels.data();
  const Rgb8Image out = resize_triangle(std::move(image), {3, 2});
  EXPECT_EQ(out.pixels.data(), buffer);
  EXPECT_EQ(red_channel(out), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// The triangle filter written out sample by sample from its definition
// (vertical pass into floats, then horizontal, f32 throughout, taps summed in
// order), against which the vectorised resize must agree bit for bit.
std::vector<float> reference_weights(std::uint32_t in, std::uint32_t out, std::uint32_t o, std::uint32_t& first) {
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  const float scale = ratio < 1.0f ? 1.0f : ratio;
  const float centre = (static_cast<float>(o) + 0.5f) * ratio;
  const long long left = std::clamp<long long>(static_cast<long long>(std::floor(centre - scale)), 0, in - 1);
  const long long right = std::clamp<long long>(static_cast<long long>(std::ceil(centre + scale)), left + 1, in);
  std::vector<float> weights;
  float sum = 0.0f;
  for (long long i = left; i < right; ++i) {
    const float x = std::fabs((static_cast<float>(i) - (centre - 0.5f)) / scale);
    const float w = x < 1.0f ? 1.0f - x : 0.0f;
    weights.push_back(w);
    sum += w;
  }
  for (float& w : weights) w /= sum;
  first = static_cast<std::uint32_t>(left);
  return weights;
}

Rgb8Image reference_triangle(const Rgb8Image& in, ImageSize target) {
  std::vector<float> middle(std::size_t{in.width} * target.height * 3);
  for (std::uint32_t o = 0; o < target.height; ++o) {
    std::uint32_t first = 0;
    const std::vector<float> w = reference_weights(in.height, target.height, o, first);
    for (std::size_t v = 0; v < std::size_t{in.width} * 3; ++v) {
      float acc = 0.0f;
      for (std::size_t t = 0; t < w.size(); ++t) {
        const float product = static_cast<float>(in.pixels[(first + t) * in.width * 3 + v]) * w[t];
        acc = acc + product;
      }
      middle[std::size_t{o} * in.width * 3 + v] = acc;
    }
  }
  Rgb8Image out;
  out.width = target.width;
  out.height = target.height;
  for (std::uint32_t y = 0; y < target.height; ++y) {
    for (std::uint32_t o = 0; o < target.width; ++o) {
      std::uint32_t first = 0;
      const std::vector<float> w = reference_weights(in.width, target.width, o, first);
      for (int c = 0; c < 3; ++c) {
        float acc = 0.0f;
        for (std::size_t t = 0; t < w.size(); ++t) {
          const float product = middle[(std::size_t{y} * in.width + first + t) * 3 + c] * w[t];
          acc = acc + product;
        }
        out.pixels.push_back(static_cast<std::uint8_t>(std::round(std::clamp(acc, 0.0f, 255.0f))));
      }
    }
  }
  return out;
}

TEST(ResizeTriangle, MatchesTheFilterWrittenOutSampleBySampleBitForBit) {
  // Noise, so every weight matters; widths whose rows are not a multiple of
  // any vector length, so the loops' tails are exercised too.
  std::srand(7);
  const std::vector<std::pair<ImageSize, ImageSize>> cases = {
      {{613, 419}, {224, 224}}, {{37, 23}, {224, 224}}, {{13, 7}, {40, 3}},
      {{1000, 11}, {17, 29}},   {{5, 301}, {3, 16}},    {{1, 1}, {9, 2}},
  };
  for (const auto& [size, target] : cases) {
    Rgb8Image in;
    in.width = size.width;
    in.height = size.height;
    in.pixels.resize(size.pixel_count() * 3);
    for (std::uint8_t& p : in.pixels) p = static_cast<std::uint8_t>(std::rand() % 256);
    const Rgb8Image expected = reference_triangle(in, target);
    const Rgb8Image got = resize_triangle(in, target);
    ASSERT_EQ(got.size(), target);
    EXPECT_EQ(got.pixels, expected.pixels) << size.width << "x" << size.height << " -> " << target.width << "x"
                                           << target.height;
  }
}

TEST(ResizeAreaAverage, AveragesTheSourcePixelsThatFallIntoEachTargetPixel) {
  struct Case {
    const char* name;
    Rgb8Image in;
    ImageSize target;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      // 2x2 blocks: (10+20+50+60)/4 = 35; (30+41+70+80)/4 = 55.25 -> 55.
      {"even blocks", grey(4, 2, {10, 20, 30, 41, 50, 60, 70, 80}), {2, 1}, {35, 55}},
      // Ratio 1.5: target 0 takes [ceil 0, ceil 1.5) = pixels 0..1, target 1 takes [2, 3).
      {"uneven blocks", grey(3, 1, {10, 21, 90}), {2, 1}, {16, 90}},
      // 15.5 rounds up in the integer mean.
      {"rounding", grey(2, 1, {15, 16}), {1, 1}, {16}},
      // Enlarging a single pixel repeats it.
      {"one pixel", grey(1, 1, {77}), {3, 2}, {77, 77, 77, 77, 77, 77}},
      // Enlarging 2 -> 5 (ratio 0.4): target 1 lies inside pixel 0 and mixes
      // pixels 0 and 1 by 0.6 (the mean of 0.4 and 0.8), truncated; the rest
      // start on a pixel boundary.
      {"enlarging", grey(2, 1, {0, 100}), {5, 1}, {0, 60, 100, 100, 100}},
  };
  for (const Case& c : cases) {
    const Rgb8Image out = resize_area_average(c.in, c.target);
    EXPECT_EQ(out.size(), c.target) << c.name;
    EXPECT_EQ(red_channel(out), c.expected) << c.name;
  }
}

TEST(ResizeAreaAverage, MixesFourNeighboursWhenEnlargingBothAxes) {
  // 2x2 -> 5x5: target (1, 1) lies inside pixel (0, 0) on both axes and mixes
  // the four pixels by 0.6 on each axis: .16*0 + .24*100 + .24*100 + .36*200 = 120.
  const Rgb8Image out = resize_area_average(grey(2, 2, {0, 100, 100, 200}), {5, 5});
  EXPECT_NEAR(red_channel(out)[1 * 5 + 1], 120, 1);  // float truncation may land on 119
  EXPECT_EQ(red_channel(out)[0], 0);
}

// Enlarging on an asymmetric picture: each corner keeps its own source
// pixel's value and the axes are not mixed up (enlarging the transposed
// picture gives the transposed result).
TEST(ResizeAreaAverage, EnlargesAnAsymmetricPictureAlongTheRightAxes) {
  const Rgb8Image in = grey(2, 2, {0, 200, 40, 80});
  const Rgb8Image out = resize_area_average(in, {6, 6});
  const std::vector<int> red = red_channel(out);
  EXPECT_NEAR(red[0], 0, 1);
  EXPECT_NEAR(red[5], 200, 1);
  EXPECT_NEAR(red[30], 40, 1);
  EXPECT_NEAR(red[35], 80, 1);
  EXPECT_EQ(resize_area_average(transpose(in), {6, 6}).pixels, transpose(out).pixels);
}

TEST(FitImageWithin, SizesTheResultFromTheFilesPictureSize) {
  DecodedImage image;
  image.size = {50, 40};
  image.source_size = {400, 320};  // as if the decoder had shrunk to 1/8
  image.layout = ChannelLayout::kRgba;
  image.sample = SampleType::kU8;
  image.pixels.assign(50 * 40 * 4, 200);
  const Rgb8Image out = fit_image_within(std::move(image), {32, 32});
  EXPECT_EQ(out.size(), (ImageSize{32, 26}));  // 320 * 0.08 = 25.6
  for (int v : red_channel(out)) ASSERT_EQ(v, 200);
}

// The proxies and thumbnails use area averaging; another filter (the
// triangle filter, say) gives other pixels on any picture that is not one
// colour. Shrinking and enlarging, on pictures whose rows and columns differ.
TEST(FitImageWithin, AreaAveragesLikeResizeAreaAverage) {
  struct Case {
    ImageSize picture;
    ImageSize box;
  };
  for (const Case& c : {Case{{37, 23}, {8, 8}}, Case{{3, 2}, {11, 11}}, Case{{2, 5}, {9, 9}}}) {
    SCOPED_TRACE(std::to_string(c.picture.width) + "x" + std::to_string(c.picture.height));
    DecodedImage image;
    image.size = c.picture;
    image.source_size = c.picture;
    image.layout = ChannelLayout::kRgb;
    image.sample = SampleType::kU8;
    Rgb8Image rgb;
    rgb.width = c.picture.width;
    rgb.height = c.picture.height;
    for (std::uint32_t y = 0; y < c.picture.height; ++y) {
      for (std::uint32_t x = 0; x < c.picture.width; ++x) {
        // Asymmetric: no mirror or transpose of the picture looks the same.
        const std::uint8_t values[3] = {static_cast<std::uint8_t>((x * 53 + y * 7) % 256),
                                        static_cast<std::uint8_t>((x * x * 3 + y * 29) % 256),
                                        static_cast<std::uint8_t>((x * y * 11 + x + 5) % 256)};
        rgb.pixels.insert(rgb.pixels.end(), values, values + 3);
      }
    }
    image.pixels = rgb.pixels;
    const ImageSize target = fit_within(c.picture, c.box);
    const Rgb8Image expected = resize_area_average(rgb, target);
    const Rgb8Image out = fit_image_within(std::move(image), c.box);
    ASSERT_EQ(out.size(), target);
    EXPECT_EQ(out.pixels, expected.pixels);
    EXPECT_NE(out.pixels, resize_triangle(rgb, target).pixels);
  }
}

}  // namespace
}  // namespace qv::media
