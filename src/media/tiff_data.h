// Whether a TIFF file's strips or tiles can hold the picture its header
// declares, judged from the sizes the file states before any of them is
// read (tiff_decoder.cpp's helper).
//
// Thread safety: reads the one TIFF handle it is given.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <optional>
#include <string>

#include "media/image.h"

namespace qv::media {

// Why the strip or tile data present in a file of `file_size` bytes cannot
// decode to the `size` picture, or nothing when it can (or when the
// compression gives no bound).
std::optional<std::string> missing_tiff_data(TIFF* tiff, std::uint64_t file_size, ImageSize size);

// The buffer libtiff's RGBA reader decodes one strip or tile (of every
// plane it reads) into.
std::uint64_t tiff_rgba_reader_buffer_bytes(TIFF* tiff);

}  // namespace qv::media
