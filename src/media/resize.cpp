// Triangle-filter and area-average resampling (resize.h).
//
// The triangle resize is bit-exact by construction: the same f32 operations
// in the same order for every sample (weights normalised by division, sums
// accumulated tap by tap), so that the model sees the same pixels on every
// machine. Keep it that way when optimising: reorder loops, never sums.
#include "media/resize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qv::media {
namespace {

// The taps of one output index along one axis.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

float triangle(float x) {
  const float a = std::fabs(x);
  return a < 1.0f ? 1.0f - a : 0.0f;
}

// Weights for every output index of an axis of `in` samples resized to `out`.
std::vector<Taps> triangle_taps(std::uint32_t in, std::uint32_t out) {
  std::vector<Taps> all(out);
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  const float scale = ratio < 1.0f ? 1.0f : ratio;
  const float support = 1.0f * scale;
  for (std::uint32_t o = 0; o < out; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    std::int64_t left = static_cast<std::int64_t>(std::floor(centre - support));
    left = std::clamp<std::int64_t>(left, 0, std::int64_t{in} - 1);
    std::int64_t right = static_cast<std::int64_t>(std::ceil(centre + support));
    right = std::clamp<std::int64_t>(right, left + 1, std::int64_t{in});
    const float shifted = centre - 0.5f;
    Taps& taps = all[o];
    taps.first = static_cast<std::uint32_t>(left);
    float sum = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
      const float w = triangle((static_cast<float>(i) - shifted) / scale);
      taps.weights.push_back(w);
      sum += w;
    }
    for (float& w : taps.weights) w /= sum;
  }
  return all;
}

// acc[v] += src[v] * w for a whole row. Each element keeps its own sum, so
// the vectorised loop gives the same bits as the plain one, and the AVX2
// copy (8 lanes, chosen at load time on processors that have it) the same
// bits as the SSE2 one: the file is built without contraction, so no lane
// fuses the multiply into the add.
__attribute__((optimize("tree-vectorize"), target_clones("avx2", "default"))) void accumulate_row(float* __restrict acc, const std::uint8_t* __restrict src, std::size_t count, float w) {
#pragma GCC ivdep
  for (std::size_t v = 0; v < count; ++v) acc[v] += static_cast<float>(src[v]) * w;
}

std::uint8_t round_to_u8(float v) {
  const float clamped = std::clamp(v, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(std::round(clamped));
}

// One channel value of pixel (x, y).
inline std::uint32_t at(const Rgb8Image& image, std::uint32_t x, std::uint32_t y, int c) {
  return image.pixels[(std::size_t{y} * image.width + x) * 3 + static_cast<std::size_t>(c)];
}

float fract(float v) { return v - std::trunc(v); }

// Mean of the block [left, right) x [top, bottom), rounded.
void sample_block(const Rgb8Image& image, std::uint32_t left, std::uint32_t right, std::uint32_t top,
                  std::uint32_t bottom, std::uint8_t* out) {
  std::uint64_t sum[3] = {0, 0, 0};
  for (std::uint32_t y = top; y < bottom; ++y) {
    const std::uint8_t* row = image.pixels.data() + (std::size_t{y} * image.width + left) * 3;
    for (std::uint32_t x = left; x < right; ++x, row += 3) {
      sum[0] += row[0];
      sum[1] += row[1];
      sum[2] += row[2];
    }
  }
  const std::uint64_t n = std::uint64_t{right - left} * (bottom - top);
  for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
}

// Columns x and x + 1 mixed by `f`, each averaged over rows [top, bottom).
void sample_between_columns(const Rgb8Image& image, std::uint32_t x, float f, std::uint32_t top,
                            std::uint32_t bottom, std::uint8_t* out) {
  const float n = static_cast<float>(bottom - top);
  const float near_factor = (1.0f - f) / n;
  const float far_factor = f / n;
  for (int c = 0; c < 3; ++c) {
    std::uint32_t near_sum = 0, far_sum = 0;
    for (std::uint32_t y = top; y < bottom; ++y) {
      near_sum += at(image, x, y, c);
      far_sum += at(image, x + 1, y, c);
    }
    const float v = near_factor * static_cast<float>(near_sum) + far_factor * static_cast<float>(far_sum);
    out[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
  }
}

// Rows y and y + 1 mixed by `f`, each averaged over columns [left, right).
void sample_between_rows(const Rgb8Image& image, std::uint32_t left, std::uint32_t right, std::uint32_t y,
                         float f, std::uint8_t* out) {
  const float n = static_cast<float>(right - left);
  const float near_factor = (1.0f - f) / n;
  const float far_factor = f / n;
  for (int c = 0; c < 3; ++c) {
    std::uint32_t near_sum = 0, far_sum = 0;
    for (std::uint32_t x = left; x < right; ++x) {
      near_sum += at(image, x, y, c);
      far_sum += at(image, x, y + 1, c);
    }
    const float v = near_factor * static_cast<float>(near_sum) + far_factor * static_cast<float>(far_sum);
    out[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
  }
}

// Bilinear mix of the 2x2 pixels at (x, y).
void sample_between_both(const Rgb8Image& image, std::uint32_t x, float fx, std::uint32_t y, float fy,
                         std::uint8_t* out) {
  const float w00 = (1.0f - fy) * (1.0f - fx);
  const float w01 = (1.0f - fy) * fx;
  const float w10 = fy * (1.0f - fx);
  const float w11 = fy * fx;
  for (int c = 0; c < 3; ++c) {
    const float v = w01 * static_cast<float>(at(image, x + 1, y, c)) +
                    w11 * static_cast<float>(at(image, x + 1, y + 1, c)) +
                    w00 * static_cast<float>(at(image, x, y, c)) +
                    w10 * static_cast<float>(at(image, x, y + 1, c));
    out[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
  }
}

using Span = AreaSpan;

}  // namespace

std::vector<AreaSpan> area_spans(std::uint32_t in, std::uint32_t out) {
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  const auto ceil_index = [](float v, std::uint32_t low, std::uint32_t high) {
    const float c = std::ceil(v);
    if (c <= static_cast<float>(low)) return low;
    if (c >= static_cast<float>(high)) return high;
    return static_cast<std::uint32_t>(c);
  };
  std::vector<Span> spans(out);
  for (std::uint32_t o = 0; o < out; ++o) {
    const float start = static_cast<float>(o) * ratio;
    const float stop = start + ratio;
    Span& span = spans[o];
    span.begin = ceil_index(start, 0, in - 1);
    span.end = ceil_index(stop, span.begin, in);
    span.mix = (fract(start) + fract(stop)) / 2.0f;
  }
  return spans;
}


ImageSize fit_within(ImageSize size, ImageSize box) {
  const double width_ratio = static_cast<double>(box.width) / size.width;
  const double height_ratio = static_cast<double>(box.height) / size.height;
  const double ratio = std::min(width_ratio, height_ratio);
  const auto side = [ratio](std::uint32_t v) {
    const double scaled = std::round(static_cast<double>(v) * ratio);
    if (scaled < 1.0) return std::uint32_t{1};
    if (scaled > 4294967295.0) return std::uint32_t{4294967295u};
    return static_cast<std::uint32_t>(scaled);
  };
  return {side(size.width), side(size.height)};
}

Rgb8Image resize_triangle(Rgb8Image image, ImageSize target) {
  if (image.size() == target) return image;
  const std::uint32_t in_w = image.width;
  const std::uint32_t in_h = image.height;
  const std::size_t in_row = std::size_t{in_w} * 3;

  // Vertical pass into one row of floats (unrounded), then the horizontal
  // pass of that row into the output, row after row: the floats of one row
  // stay in cache instead of a whole in_w x target.height float picture
  // going through memory. The arithmetic is the same as two whole passes.
  const std::vector<Taps> rows = triangle_taps(in_h, target.height);
  const std::vector<Taps> columns = triangle_taps(in_w, target.width);
  Rgb8Image out;
  out.width = target.width;
  out.height = target.height;
  out.pixels.resize(std::size_t{target.width} * target.height * 3);
  std::vector<float> middle(in_row);
  for (std::uint32_t y = 0; y < target.height; ++y) {
    const Taps& row_taps = rows[y];
    std::fill(middle.begin(), middle.end(), 0.0f);
    for (std::size_t t = 0; t < row_taps.weights.size(); ++t) {
      accumulate_row(middle.data(), image.pixels.data() + (std::size_t{row_taps.first} + t) * in_row, in_row,
                     row_taps.weights[t]);
    }

    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * target.width * 3;
    for (std::uint32_t o = 0; o < target.width; ++o, dst += 3) {
      const Taps& taps = columns[o];
      float r = 0.0f, g = 0.0f, b = 0.0f;
      const float* src = middle.data() + std::size_t{taps.first} * 3;
      for (std::size_t t = 0; t < taps.weights.size(); ++t, src += 3) {
        const float w = taps.weights[t];
        r += src[0] * w;
        g += src[1] * w;
        b += src[2] * w;
      }
      dst[0] = round_to_u8(r);
      dst[1] = round_to_u8(g);
      dst[2] = round_to_u8(b);
    }
  }
  return out;
}

Rgb8Image resize_area_average(Rgb8Image image, ImageSize target) {
  if (image.size() == target) return image;
  const std::uint32_t width = image.width;
  const std::uint32_t height = image.height;
  Rgb8Image out;
  out.width = target.width;
  out.height = target.height;
  out.pixels.resize(std::size_t{target.width} * target.height * 3);

  const std::vector<Span> columns = area_spans(width, target.width);
  const std::vector<Span> rows = area_spans(height, target.height);
  const auto non_empty = [](const std::vector<Span>& spans) {
    return std::all_of(spans.begin(), spans.end(), [](const Span& s) { return s.begin != s.end; });
  };
  if (non_empty(columns) && non_empty(rows)) {
    // Shrinking on both axes: every target pixel is a block mean. Sum the
    // blocks of one target row while walking its source rows in order.
    std::vector<std::uint64_t> sums(std::size_t{target.width} * 3);
    std::uint8_t* dst = out.pixels.data();
    for (const Span& row_span : rows) {
      std::fill(sums.begin(), sums.end(), 0);
      for (std::uint32_t y = row_span.begin; y < row_span.end; ++y) {
        const std::uint8_t* src = image.pixels.data() + std::size_t{y} * width * 3;
        for (std::size_t ox = 0; ox < columns.size(); ++ox) {
          std::uint32_t r = 0, g = 0, b = 0;  // one row of one block: at most 2^32 / 255 pixels
          for (const std::uint8_t* p = src + std::size_t{columns[ox].begin} * 3; p < src + std::size_t{columns[ox].end} * 3; p += 3) {
            r += p[0];
            g += p[1];
            b += p[2];
          }
          sums[ox * 3] += r;
          sums[ox * 3 + 1] += g;
          sums[ox * 3 + 2] += b;
        }
      }
      for (std::size_t ox = 0; ox < columns.size(); ++ox, dst += 3) {
        const std::uint64_t n = std::uint64_t{columns[ox].end - columns[ox].begin} * (row_span.end - row_span.begin);
        for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>((sums[ox * 3 + c] + n / 2) / n);
      }
    }
    return out;
  }

  std::uint8_t* dst = out.pixels.data();
  for (const Span& row_span : rows) {
    const std::uint32_t top = row_span.begin;
    const std::uint32_t bottom = row_span.end;
    for (const Span& column_span : columns) {
      const std::uint32_t left = column_span.begin;
      const std::uint32_t right = column_span.end;
      // A span is empty only when it lies strictly inside one source pixel,
      // which never happens for the first row or column, so right - 1 and
      // bottom - 1 are valid and their next neighbours exist.
      if (top != bottom && left != right) {
        sample_block(image, left, right, top, bottom, dst);
      } else if (top != bottom) {
        sample_between_columns(image, right - 1, column_span.mix, top, bottom, dst);
      } else if (left != right) {
        sample_between_rows(image, left, right, bottom - 1, row_span.mix, dst);
      } else {
        sample_between_both(image, right - 1, column_span.mix, bottom - 1, row_span.mix, dst);
      }
      dst += 3;
    }
  }
  return out;
}

Rgb8Image fit_image_within(DecodedImage image, ImageSize box) {
  const ImageSize target = fit_within(image.source_size, box);
  return resize_area_average(to_rgb8(std::move(image)), target);
}

}  // namespace qv::media
