// PreprocessConfig: how the image encoder wants its pictures (size, rescale
// and normalisation per channel), read from a profile's
// "preprocessor_config.json". Only size.width, size.height, image_mean,
// image_std, rescale_factor, do_rescale and do_normalize are read; each entry
// that is missing or of another form takes its default, so a strange file
// never fails here (only an unreadable or non-JSON one fails, in the loader).
// The runner never crops, so crop sizes, resampling modes and shortest edges
// are ignored. Used by the runner loader and the image preprocessing.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json_value.h"

namespace qv::embedding {

struct PreprocessConfig {
  std::uint32_t width = 224;                          // pixels
  std::uint32_t height = 224;                         // pixels
  std::array<float, 3> image_mean{0.5F, 0.5F, 0.5F};  // red, green, blue
  std::array<float, 3> image_std{0.5F, 0.5F, 0.5F};   // red, green, blue
  float rescale_factor = 1.0F / 255.0F;               // 0.003921569
  bool do_rescale = true;
  bool do_normalize = true;

  bool operator==(const PreprocessConfig&) const = default;
};

// Three 32-bit floats when `config` is an object whose member `key` is an
// array of exactly three numbers (integers or fractions, each rounded to the
// nearest float once); otherwise none.
std::optional<std::array<float, 3>> read_color_triple(const JsonValue& config, std::string_view key);

// The settings `config` gives, entry by entry, with the defaults above for
// whatever is missing or of another form (a top level that is not an object
// gives all defaults). Sizes must be integers from 0 to 2^32-1: 224.0 or -1
// gives the default.
PreprocessConfig preprocess_config_from_json(const JsonValue& config);

}  // namespace qv::embedding
