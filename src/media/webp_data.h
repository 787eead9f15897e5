// Whether a WebP file holds the image data for the canvas it declares,
// judged from the sizes the file states before anything is decoded
// (webp_decoder.cpp's helper).
//
// Thread safety: a pure function.
#pragma once

#include <optional>
#include <string>

#include "media/decoders.h"

namespace qv::media {

// Why the file cannot give its picture (the image chunk of its picture or
// first frame is missing or cut, or a lossy frame's mode data is too short
// for its macroblocks), or nothing when it can.
std::optional<std::string> missing_webp_data(Bytes data);

}  // namespace qv::media
