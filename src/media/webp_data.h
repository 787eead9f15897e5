// Whether a WebP file holds the image data for the canvas it declares,
// judged from the sizes the file states before anything is decoded
// (webp_decoder.cpp's helper). Only the chunk headers and a lossy frame's
// header are read, wherever they lie in the file.
//
// Thread safety: reads the one source it is given.
#pragma once

#include <optional>
#include <string>

#include "media/image_source.h"

namespace qv::media {

// Why the file cannot give its picture (the image chunk of its picture or
// first frame is missing or cut, or a lossy frame's mode data is too short
// for its macroblocks), or nothing when it can. A failed read is reported
// as the system's text.
std::optional<std::string> missing_webp_data(const ImageSource& source);

}  // namespace qv::media
