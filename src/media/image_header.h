// A picture's width and height read from its file's header alone, for the
// callers that must judge a picture's size before anyone decodes it (the
// embedding run's choice between the source and a reduced proxy, when the
// catalogue does not know the size).
//
// Only the bytes that lead to the size are read, at their offsets: a JPEG's
// marker lengths up to its frame header (segments are stepped over, not
// read), a PNG's IHDR, a GIF's logical screen (its first image descriptor
// when the screen says 0), a WebP's first chunk header, a TIFF's first
// directory, a BMP's info header, and a HEIF file's top-level box headers
// and its meta box. A few kilobytes for any ordinary file, never the whole.
//
// The size is the one the decoders of this folder start from: a JPEG's
// frame, a GIF's logical screen, a WebP's canvas, a TIFF's first
// directory, a BMP's rows whichever way they run. For HEIF, which holds
// several pictures (thumbnails, grids and their tiles, depth maps), it is
// the largest size the container and its coded streams state, as
// decode_heif bounds its decode by.
//
// The format comes from the content's signature; HEIF only by the path's
// extension, as decode_source_image chooses. Failure texts (no path):
//   the system's text              the file cannot be opened or read
//   "not a regular file"           a folder, a FIFO, a device
//   "image format could not be determined"
//   "{format} header is cut short" the file ends before the size
//   "{format} header is invalid"   the bytes that should hold it do not
//   "{format} header states no size"
//
// Thread safety: may run on many threads at once.
#pragma once

#include <filesystem>

#include "core/result.h"
#include "media/image.h"

namespace qv::media {

Result<ImageSize> read_image_size(const std::filesystem::path& path);

}  // namespace qv::media
