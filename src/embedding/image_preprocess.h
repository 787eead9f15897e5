// preprocess_image: one image file to the planar float list the image
// encoder takes. Decode (HEIC/HEIF by extension through libheif, every other
// format through the image decoders), convert to 8-bit RGB (alpha dropped),
// resize to exactly the configured width x height with the triangle filter
// (aspect ratio not kept, nothing cropped), then write the red plane, the
// green plane and the blue plane, each row by row from the top:
//
//   value = (v * s - image_mean[c]) / image_std[c]   when do_normalize
//   value =  v * s                                   otherwise
//   s     = rescale_factor when do_rescale, else 1
//
// in 32-bit floats, in exactly this order (no fused or wider arithmetic).
// Used by the image encoding of the ONNX runner and by the encoder benchmark.
//
// Thread safety: pure apart from reading the file; any thread.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "embedding/preprocess_config.h"
#include "media/decode_budget.h"
#include "media/image.h"

namespace qv::embedding {

// The 3 x height x width values of one picture, or the decoder's error text
// unchanged ("failed to open image {}: {}", "failed to decode image {}: {}",
// ...). A configured width or height of 0 gives an empty list.
// The decode reserves its memory in `budget` when one is given.
Result<std::vector<float>> preprocess_image(const std::string& path, const PreprocessConfig& config,
                                            media::DecodeBudget* budget = nullptr);

// The steps after decoding, for a picture already in memory: appends its
// 3 x height x width values to `out`.
void append_preprocessed_pixels(media::Rgb8Image image, const PreprocessConfig& config, std::vector<float>& out);

}  // namespace qv::embedding
