// A plain libjpeg-turbo full decode (plain_jpeg_decode.h).
#include "plain_jpeg_decode.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "media/jpeg_error.h"

namespace qv::bench {
namespace {

// Decodes `bytes` into `pixels` (allocated here). Holds no object with a
// destructor across the jump point, as libjpeg's error jumps require.
bool decode(const std::vector<unsigned char>& bytes, jpeg_decompress_struct& info, media::JpegErrorManager& errors,
            std::unique_ptr<unsigned char[]>& pixels) {
  // setjmp returns 0 on the first pass and nonzero when the error manager jumps back, so a fatal
  // libjpeg error in any call below ends here as false. The buffer and the decompressor belong to
  // the caller, which releases them after either outcome.
  if (setjmp(errors.jump)) return false;
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // Has to sit between the header read, which picks a default output colour space, and the start,
  // which fixes the output format. The 3 bytes per pixel below depend on it.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  const std::size_t row_bytes = std::size_t{info.output_width} * 3;
  pixels.reset(new unsigned char[row_bytes * info.output_height]);
  while (info.output_scanline < info.output_height) {
    constexpr JDIMENSION kBatch = 16;
    // The last batch may be short: 100 rows make six batches of 16 and one of 4. libjpeg may also
    // deliver fewer rows than asked, so each pass works from output_scanline again.
    const JDIMENSION want = std::min(kBatch, info.output_height - info.output_scanline);
    JSAMPROW rows[kBatch];
    for (JDIMENSION i = 0; i < want; ++i) rows[i] = pixels.get() + (info.output_scanline + i) * row_bytes;
    jpeg_read_scanlines(&info, rows, want);
  }
  jpeg_finish_decompress(&info);
  return true;
}

}  // namespace

PlainDecode plain_jpeg_decode(const std::filesystem::path& path) {
  PlainDecode out;
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  // Opening at the end makes tellg the file size. A failed open gives an empty buffer and is
  // reported by the check below.
  std::vector<unsigned char> bytes(file ? static_cast<std::size_t>(file.tellg()) : 0);
  file.seekg(0);
  if (!file || !file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    out.error = "could not read " + path.string();
    return out;
  }
  jpeg_decompress_struct info{};
  media::JpegErrorManager errors;
  info.err = media::install_jpeg_error_manager(errors);
  jpeg_create_decompress(&info);
  std::unique_ptr<unsigned char[]> pixels;
  out.ok = decode(bytes, info, errors, pixels);
  if (out.ok) {
    out.width = info.output_width;
    out.height = info.output_height;
    // A few bytes per row: enough that the decode's result is used.
    const std::size_t row_bytes = std::size_t{out.width} * 3;
    // Row y adds one byte, at offset y % row_bytes: with 12-byte rows, row 14 adds byte 2. The
    // unsigned sum simply wraps.
    for (std::uint32_t y = 0; y < out.height; ++y) out.checksum = out.checksum * 31u + pixels[y * row_bytes + y % row_bytes];
  } else {
    out.error = errors.message;
  }
  // Needed after a failed decode too, since the jump skips jpeg_finish_decompress and libjpeg
  // still holds its working memory.
  jpeg_destroy_decompress(&info);
  return out;
}

}  // namespace qv::bench
