// JPEG encoding of 8-bit RGB pictures with libjpeg-turbo, for thumbnails
// (quality 75) and embedding proxies (quality 75).
//
// Thread safety: all functions may run on many threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/result.h"
#include "media/image.h"

namespace qv::media {

struct JpegEncodeOptions {
  int quality = 75;  // 1..100, libjpeg's scale; baseline, 4:2:0 chroma
};

// The JPEG file's bytes, or libjpeg's error text.
// Requires: image.pixels holds width x height x 3 bytes; both sides >= 1.
Result<std::vector<std::uint8_t>> encode_jpeg(const Rgb8Image& image, const JpegEncodeOptions& options);

// Encodes and writes the file, creating or truncating it. Fails with the
// encoder's text or the system's error text.
Status write_jpeg_file(const std::filesystem::path& path, const Rgb8Image& image,
                       const JpegEncodeOptions& options);

}  // namespace qv::media
