// The floor under the encoder's preprocessing of a JPEG: libjpeg-turbo
// decoding the whole file at full size into 8-bit RGB with its default
// settings (accurate integer IDCT, smooth chroma upsampling, which is what
// the program's own decoder uses too), as any program that only wants the
// pixels would. The exact triangle resize needs every full-size pixel, so
// preprocessing can never cost less than this.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qv::bench {

struct PlainDecode {
  bool ok = false;
  std::string error;        // libjpeg's or the system's text when !ok
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t checksum = 0;  // of the pixels, so that no work can be skipped
};

// Reads the whole file into memory and decodes it from there, as a plain
// caller of libjpeg-turbo would (the program's preprocessing reads the file
// in pieces as libjpeg asks for them). The output buffer is allocated per call and left uninitialised, as a caller of
// tjDecompress2 would.
PlainDecode plain_jpeg_decode(const std::filesystem::path& path);

}  // namespace qv::bench
