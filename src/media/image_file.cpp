// Reading image files and choosing their decoder (image_file.h).
#include "media/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/path_helpers.h"
#include "core/unique_fd.h"

namespace qv::media {
namespace {

constexpr const char* kEmptyFileCause = "the file is empty (0 bytes)";

// Where reading a file failed: each stage has its own message.
enum class ReadStage : std::uint8_t { kOpen, kDetect, kDecode };

struct ReadFailure {
  ReadStage stage;
  std::string cause;
};

struct FileBytes {
  std::vector<std::uint8_t> bytes;
  std::optional<ReadFailure> failure;
};

// Reads the whole file. A failure before the first byte is a detection
// failure (the format could not be looked at); a later one a decoding
// failure.
FileBytes read_whole_file(const std::filesystem::path& path) {
  FileBytes out;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    out.failure = ReadFailure{ReadStage::kOpen, os_error_text(errno)};
    return out;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    out.failure = ReadFailure{ReadStage::kDetect, os_error_text(errno)};
    return out;
  }
  if (S_ISDIR(info.st_mode)) {
    out.failure = ReadFailure{ReadStage::kDetect, os_error_text(EISDIR)};
    return out;
  }
  if (!S_ISREG(info.st_mode)) {
    out.failure = ReadFailure{ReadStage::kDetect, "not a regular file"};
    return out;
  }
  try {
    out.bytes.resize(static_cast<std::size_t>(info.st_size));
  } catch (const std::bad_alloc&) {
    out.failure = ReadFailure{ReadStage::kDecode, "out of memory"};
    return out;
  }
  // A file that shrank since fstat ends early; one that grew is read up to
  // its size at fstat.
  const ReadAllResult read = read_all(fd.get(), reinterpret_cast<char*>(out.bytes.data()), out.bytes.size());
  if (read.error != 0) {
    out.failure = ReadFailure{read.count == 0 ? ReadStage::kDetect : ReadStage::kDecode, os_error_text(read.error)};
    return out;
  }
  out.bytes.resize(read.count);
  return out;
}

Error read_error(const std::filesystem::path& path, const ReadFailure& failure) {
  switch (failure.stage) {
    case ReadStage::kOpen: return fail("failed to open image " + path_string(path) + ": " + failure.cause);
    case ReadStage::kDetect: return fail("failed to detect image format " + path_string(path) + ": " + failure.cause);
    case ReadStage::kDecode: break;
  }
  return fail("failed to decode image " + path_string(path) + ": " + failure.cause);
}

Error decode_error(const std::filesystem::path& path, const std::string& cause) {
  return fail("failed to decode image " + path_string(path) + ": " + cause);
}

Result<DecodedImage> run_decoder(ImageFormat format, Bytes data, const DecodeOptions& options) {
  switch (format) {
    case ImageFormat::kJpeg: return decode_jpeg(data, options);
    case ImageFormat::kPng: return decode_png(data, options);
    case ImageFormat::kWebp: return decode_webp(data, options);
    case ImageFormat::kGif: return decode_gif(data, options);
    case ImageFormat::kTiff: return decode_tiff(data, options);
    case ImageFormat::kBmp: return decode_bmp(data, options);
  }
  return fail("image format could not be determined");
}

// Decodes bytes already read; `path` is only for the extension and messages.
Result<DecodedImage> decode_bytes(const std::filesystem::path& path, Bytes data, const DecodeOptions& options) {
  // Said plainly: each decoder words an empty input in its own terms.
  if (data.empty()) return decode_error(path, kEmptyFileCause);
  const auto format = choose_format(data.first(std::min(data.size(), kSignatureBytes)), path);
  if (!format) return decode_error(path, "image format could not be determined");
  Result<DecodedImage> image = [&]() -> Result<DecodedImage> {
    try {
      return run_decoder(*format, data, options);
    } catch (const std::bad_alloc&) {
      return fail("out of memory");
    }
  }();
  if (!image.ok()) return decode_error(path, image.error());
  return image;
}

using BytesDecoder = Result<DecodedImage> (*)(const std::filesystem::path& path, Bytes data,
                                              const DecodeOptions& options);

// Reads the file and decodes it. With a budget, a decode that has to wait
// for room lets go of the file's bytes first and reads the file again once
// it has its reservation, so the workers waiting for a large decode hold
// nothing but the wait.
Result<DecodedImage> read_and_decode(const std::filesystem::path& path, const DecodeOptions& options,
                                     BytesDecoder decode) {
  if (options.budget == nullptr) {
    FileBytes file = read_whole_file(path);
    if (file.failure) return read_error(path, *file.failure);
    return decode(path, file.bytes, options);
  }
  DecodeAdmission admission;
  admission.defer = true;
  DecodeOptions first = options;
  first.admission = &admission;
  {
    FileBytes file = read_whole_file(path);
    if (file.failure) return read_error(path, *file.failure);
    Result<DecodedImage> image = decode(path, file.bytes, first);
    if (admission.deferred_cost == 0) return image;
  }
  admission.defer = false;
  admission.reserved = options.budget->reserve(admission.deferred_cost);
  FileBytes file = read_whole_file(path);
  if (file.failure) return read_error(path, *file.failure);
  return decode(path, file.bytes, first);
}

Result<DecodedImage> decode_heic_bytes(const std::filesystem::path& path, Bytes data, const DecodeOptions& options) {
  if (data.empty()) return decode_error(path, kEmptyFileCause);
  // A picture saved under the wrong extension still opens, as it would
  // through a system codec that looks at the content.
  if (detect_format_from_signature(data.first(std::min(data.size(), kSignatureBytes)))) {
    QV_TRY(DecodedImage image, decode_bytes(path, data, options));
    const ImageSize source_size = image.source_size;
    Rgb8Image rgb = to_rgb8(std::move(image));  // HEIF decoding always yields 8-bit RGB
    DecodedImage out;
    out.size = rgb.size();
    out.source_size = source_size;
    out.pixels = std::move(rgb.pixels);
    out.hold = std::move(rgb.hold);
    return out;
  }
  HeifDecodeResult decoded;
  try {
    decoded = decode_heif(data, options);
  } catch (const std::bad_alloc&) {
    return decode_error(path, "out of memory");
  }
  if (decoded.image) return std::move(*decoded.image);
  return heic_decode_error(path, decoded.error);
}

}  // namespace

Result<DecodedImage> open_image_file(const std::filesystem::path& path, const DecodeOptions& options) {
  return read_and_decode(path, options, decode_bytes);
}

Result<DecodedImage> decode_heic(const std::filesystem::path& path, const DecodeOptions& options) {
  return read_and_decode(path, options, decode_heic_bytes);
}

Error heic_decode_error(const std::filesystem::path& path, const HeifDecodeError& error) {
  if (error.kind == HeifFailure::kCodecMissing) {
    return fail("HEIC decoder failed: " + error.cause + ". " + kHeifCodecAdvice);
  }
  return decode_error(path, error.cause);
}

Result<DecodedImage> decode_source_image(const std::filesystem::path& path, const DecodeOptions& options) {
  if (is_heic_path(path)) return decode_heic(path, options);
  return open_image_file(path, options);
}

}  // namespace qv::media
