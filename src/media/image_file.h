// Image files to pixels: the entry points the thumbnail stage, the embedding
// proxies and the image encoder call for every picture they look at.
//
//   decode_source_image(path)
//     -> decode_heic       when is_heic_path(path)   (libheif, in process)
//     -> open_image_file   otherwise                 (JPEG PNG WebP GIF TIFF BMP)
//
// Error texts (the path as given, then the cause):
//   "failed to open image {path}: {cause}"           the file cannot be opened
//   "failed to detect image format {path}: {cause}"  its first bytes cannot be
//                                                    read (a folder, a FIFO...)
//   "failed to decode image {path}: {cause}"         unknown format, bad or cut-off
//                                                    data, unsupported variant, a
//                                                    picture above the pixel cap or
//                                                    a decode above the memory limit
//   "HEIC decoder failed: {cause}. Install the libheif HEVC decoder plugin
//    (libheif-plugin-libde265 or libde265-0) and try again."
//                                                    libheif has no decoder for
//                                                    the file's compression
// The catalogue re-queues failed HEIC/HEIF jobs by the "failed to detect image
// format" and "failed to decode image" texts, so an undecodable HEIC file
// fails with those like any other file.
//
// Files are opened and read in pieces with pread as the decoder asks for
// them (image_source.h): a decode holds what its codec and its sink need
// (a WebP or HEIF codec, which wants the file in one piece, holds a copy),
// and a decode waiting for room in the decode budget holds the header it
// has read. Only regular files are read, so a FIFO or device named
// like a picture cannot block a worker. Nothing is cached and no temporary
// file is made. A file cut short while it is decoded fails as cut-off data.
//
// Thread safety: every function may run on many threads at once.
#pragma once

#include <filesystem>

#include "core/result.h"
#include "media/decoders.h"
#include "media/image.h"
#include "media/image_format.h"

namespace qv::media {

// Decodes any supported non-HEIF picture: the format comes from the
// signature at the start of the content, else from the extension; the
// result is in the layout the file holds.
Result<DecodedImage> open_image_file(const std::filesystem::path& path, const DecodeOptions& options = {});

// Decodes a HEIC/HEIF file's primary image as 8-bit RGB. A file whose content
// is in fact one of open_image_file's formats is decoded as that format.
Result<DecodedImage> decode_heic(const std::filesystem::path& path, const DecodeOptions& options = {});

// decode_heic when is_heic_path(path), else open_image_file; their errors
// are returned unchanged.
Result<DecodedImage> decode_source_image(const std::filesystem::path& path, const DecodeOptions& options = {});

// The picture decode_source_image gives, fitted within `box` as
// fit_image_within does, averaged while it is read (AreaReducer): memory
// follows the fitted picture and the codec's own buffers, not the picture.
// With options.fit_box set, a JPEG is shrunk in the DCT first as for
// decode_source_image. Errors as decode_source_image's.
// Requires: box sides at least 1.
Result<Rgb8Image> decode_fitted(const std::filesystem::path& path, ImageSize box, const DecodeOptions& options = {});

// The advice part of the missing-codec message.
inline constexpr const char* kHeifCodecAdvice =
    "Install the libheif HEVC decoder plugin (libheif-plugin-libde265 or libde265-0) and try again.";

// The error text decode_heic gives for a failed libheif decode of `path`.
Error heic_decode_error(const std::filesystem::path& path, const HeifDecodeError& error);

}  // namespace qv::media
