// JPEG encoding with libjpeg-turbo (jpeg_encoder.h).
#include "media/jpeg_encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/unique_fd.h"
#include "media/jpeg_error.h"

#include <jerror.h>

namespace qv::media {
namespace {

// A libjpeg destination that appends to a vector through a fixed chunk, so
// the output buffer is ours whatever libjpeg does (its memory destination
// can leave a dangling pointer behind when it fails after growing).
struct VectorDestination {
  jpeg_destination_mgr manager;  // first member: libjpeg hands back a pointer to it
  std::vector<std::uint8_t>* out = nullptr;
  std::uint8_t chunk[16384];
};

VectorDestination& destination_of(j_compress_ptr info) {
  return *reinterpret_cast<VectorDestination*>(info->dest);
}

void reset_chunk(j_compress_ptr info) {
  VectorDestination& dest = destination_of(info);
  dest.manager.next_output_byte = dest.chunk;
  dest.manager.free_in_buffer = sizeof dest.chunk;
}

// Appends `count` bytes of the chunk; false when memory ran out. Never lets
// an exception into libjpeg's C frames.
bool append_chunk(j_compress_ptr info, std::size_t count) {
  VectorDestination& dest = destination_of(info);
  try {
    dest.out->insert(dest.out->end(), dest.chunk, dest.chunk + count);
    return true;
  } catch (...) {
    return false;
  }
}

boolean flush_full_chunk(j_compress_ptr info) {
  if (!append_chunk(info, sizeof destination_of(info).chunk)) ERREXIT(info, JERR_OUT_OF_MEMORY);
  reset_chunk(info);
  return TRUE;
}

void flush_last_chunk(j_compress_ptr info) {
  VectorDestination& dest = destination_of(info);
  if (!append_chunk(info, sizeof dest.chunk - dest.manager.free_in_buffer)) ERREXIT(info, JERR_OUT_OF_MEMORY);
}

// Owns one compress struct.
class JpegWriter {
 public:
  explicit JpegWriter(std::vector<std::uint8_t>* out) {
    info_.err = install_jpeg_error_manager(errors_);
    destination_.out = out;
    destination_.manager.init_destination = reset_chunk;
    destination_.manager.empty_output_buffer = flush_full_chunk;
    destination_.manager.term_destination = flush_last_chunk;
  }
  ~JpegWriter() {
    if (created_) jpeg_destroy_compress(&info_);
  }
  JpegWriter(const JpegWriter&) = delete;
  JpegWriter& operator=(const JpegWriter&) = delete;

  const char* message() const { return errors_.message; }

  bool encode(const Rgb8Image& image, int quality) {
    if (setjmp(errors_.jump)) return false;
    jpeg_create_compress(&info_);
    created_ = true;
    info_.dest = &destination_.manager;
    info_.image_width = image.width;
    info_.image_height = image.height;
    info_.input_components = 3;
    info_.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info_);
    jpeg_set_quality(&info_, quality, TRUE);
    jpeg_start_compress(&info_, TRUE);
    const std::size_t row_bytes = std::size_t{image.width} * 3;
    while (info_.next_scanline < info_.image_height) {
      // libjpeg does not write through the row pointer; its API lacks const.
      JSAMPROW row = const_cast<std::uint8_t*>(image.pixels.data()) + info_.next_scanline * row_bytes;
      jpeg_write_scanlines(&info_, &row, 1);
    }
    jpeg_finish_compress(&info_);
    return true;
  }

 private:
  jpeg_compress_struct info_{};
  JpegErrorManager errors_;
  VectorDestination destination_{};
  bool created_ = false;
};

}  // namespace

Result<std::vector<std::uint8_t>> encode_jpeg(const Rgb8Image& image, const JpegEncodeOptions& options) {
  if (image.width == 0 || image.height == 0) return fail("image has no pixels");
  if (image.pixels.size() != std::size_t{image.width} * image.height * 3) {
    return fail("image buffer does not match its size");
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(std::size_t{image.width} * image.height / 4 + 1024);
  JpegWriter writer(&bytes);
  if (!writer.encode(image, std::clamp(options.quality, 1, 100))) return fail(writer.message());
  return bytes;
}

Status write_jpeg_file(const std::filesystem::path& path, const Rgb8Image& image,
                       const JpegEncodeOptions& options) {
  QV_TRY(const std::vector<std::uint8_t> bytes, encode_jpeg(image, options));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail(os_error_text(errno));
  const int error =
      write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (error == kWriteMadeNoProgress) return fail(std::string(kWriteMadeNoProgressText));
  if (error != 0) return fail(os_error_text(error));
  const int close_error = fd.close();
  if (close_error != 0) return fail(os_error_text(close_error));
  return {};
}

}  // namespace qv::media
