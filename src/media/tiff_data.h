// What a TIFF file's decode holds beyond its picture (tiff_decoder.cpp's
// helper).
//
// Thread safety: reads the one TIFF handle it is given.
#pragma once

#include <tiffio.h>

#include <cstdint>

namespace qv::media {

// The buffer libtiff's RGBA reader decodes one strip or tile (of every
// plane it reads) into.
std::uint64_t tiff_rgba_reader_buffer_bytes(TIFF* tiff);

}  // namespace qv::media
