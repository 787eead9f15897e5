// The one setting the runner reads from a profile's "model_manifest.json":
// text_encoder.max_length, the number of token ids the text encoder takes.
// The file is an object with an optional `text_encoder` (null or an object
// with an optional `max_length`, null or a non-negative integer); other keys
// are ignored at both levels, and a key given twice in one object makes the
// file unreadable. Used by the runner loader.
//
// Thread safety: pure.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/result.h"

namespace qv::embedding {

inline constexpr std::size_t kDefaultMaxLength = 64;
inline constexpr std::size_t kLargestMaxLength = 512;

// max_length from the manifest's text: 64 when absent or null, 0 taken as 1,
// anything above 512 taken as 512. The error is the JSON reader's or the
// decoder's text alone (the loader puts "failed to parse model manifest: "
// in front): -1, 77.5 and "77" are refused.
Result<std::size_t> read_manifest_max_length(std::string_view manifest_text);

}  // namespace qv::embedding
