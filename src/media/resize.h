// Resampling of 8-bit RGB pictures: the exact triangle-filter resize that the
// image encoder feeds the model with, and the fast area averaging that
// thumbnails and embedding proxies are reduced with, plus the fit-within-a-box
// size rule they share.
//
// Thread safety: all functions are pure.
#pragma once

#include <vector>

#include "media/image.h"

namespace qv::media {

// The source indices [begin, end) that one target index averages along an
// axis in resize_area_average, and the mixing factor used when the span is
// empty (enlarging).
struct AreaSpan {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  float mix = 0.0f;
};

// The spans of every target index of an axis of `in` samples averaged to
// `out`. Requires: in and out at least 1.
std::vector<AreaSpan> area_spans(std::uint32_t in, std::uint32_t out);

// The size of a `size` picture scaled to fit within `box` with its aspect
// ratio kept: ratio = the smaller of box.width / width and box.height /
// height (in doubles), each new side = side x ratio rounded to the nearest
// integer (halves away from zero) and at least 1. Smaller pictures are
// enlarged to touch the box. 4000x3000 in 320x320 gives 320x240; 1x5000
// gives 1x320.
// Requires: all four sides are at least 1.
ImageSize fit_within(ImageSize size, ImageSize box);

// Resizes to exactly `target` with a separable triangle (linear) filter;
// the aspect ratio is not kept and nothing is cropped. A picture that already
// has the target size is returned unchanged.
//
// The filter, per axis, vertical pass first (into 32-bit floats, unrounded),
// then horizontal (rounded to nearest, clamped to 0..255):
//   ratio = in / out; scale = max(ratio, 1); support = scale (kernel radius 1)
//   for each output index o: centre c = (o + 0.5) x ratio
//     taps i from floor(c - support) to ceil(c + support) - 1, clamped to the
//     picture (at least one tap)
//     weight(i) = max(0, 1 - |(i - (c - 0.5)) / scale|), normalised to sum 1
// all in 32-bit float arithmetic, summed in tap order. So shrinking widens
// the kernel to cover every source pixel, and enlarging interpolates
// linearly between neighbours.
// Requires: target sides at least 1.
Rgb8Image resize_triangle(Rgb8Image image, ImageSize target);

// Resizes to `target` by fast area averaging: each target pixel is the
// rounded mean of the source pixels whose index lies in
// [ceil(o x ratio), ceil((o + 1) x ratio)) on each axis; where a target
// pixel covers less than one source pixel on an axis (enlarging), it mixes
// the two neighbouring source pixels linearly instead. A picture that
// already has the target size is returned unchanged.
// Requires: target sides at least 1.
Rgb8Image resize_area_average(Rgb8Image image, ImageSize target);

// The thumbnail and proxy recipe: converts to 8-bit RGB (alpha dropped) and
// area-averages to fit_within(image.source_size, box). The result has the
// same size whether or not the decoder shrank the picture on load.
// Requires: box sides at least 1.
Rgb8Image fit_image_within(DecodedImage image, ImageSize box);

}  // namespace qv::media
