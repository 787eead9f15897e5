// Opening image files and choosing their decoder (image_file.h).
#include "media/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "core/os_error.h"
#include "core/path_helpers.h"
#include "core/unique_fd.h"
#include "media/area_reducer.h"

namespace qv::media {
namespace {

constexpr const char* kEmptyFileCause = "the file is empty (0 bytes)";

Error open_error(const std::filesystem::path& path, const std::string& cause) {
  return fail("failed to open image " + path_string(path) + ": " + cause);
}

Error detect_error(const std::filesystem::path& path, const std::string& cause) {
  return fail("failed to detect image format " + path_string(path) + ": " + cause);
}

Error decode_error(const std::filesystem::path& path, const std::string& cause) {
  return fail("failed to decode image " + path_string(path) + ": " + cause);
}

// Opens a regular file for reading in pieces. Anything else named like a
// picture (a folder, a FIFO, a device) fails as a detection failure: its
// format could not be looked at.
Result<ImageSource> open_source(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return open_error(path, os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return detect_error(path, os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return detect_error(path, os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return detect_error(path, "not a regular file");
  return ImageSource::over_file(std::move(fd), static_cast<std::uint64_t>(info.st_size));
}

// The first bytes of the content, for the signature; empty for an empty file.
Result<Bytes> read_signature(const std::filesystem::path& path, const ImageSource& source,
                             std::array<std::uint8_t, kSignatureBytes>& buffer) {
  Result<std::size_t> got = source.read_at(0, buffer.data(), buffer.size());
  if (!got.ok()) return detect_error(path, got.error());
  return Bytes(buffer.data(), got.value());
}

Status run_decoder(ImageFormat format, const ImageSource& source, const DecodeOptions& options, RowSink& sink) {
  switch (format) {
    case ImageFormat::kJpeg: return decode_jpeg_rows(source, options, sink);
    case ImageFormat::kPng: return decode_png_rows(source, options, sink);
    case ImageFormat::kWebp: return decode_webp_rows(source, options, sink);
    case ImageFormat::kGif: return decode_gif_rows(source, options, sink);
    case ImageFormat::kTiff: return decode_tiff_rows(source, options, sink);
    case ImageFormat::kBmp: return decode_bmp_rows(source, options, sink);
  }
  return fail("image format could not be determined");
}

// Decodes one of open_image_file's formats, chosen by the signature in
// `head`, else by the extension; `path` is only for that and the messages.
Status decode_by_format(const std::filesystem::path& path, const ImageSource& source, Bytes head,
                        const DecodeOptions& options, RowSink& sink) {
  // Said plainly: each decoder words an empty input in its own terms.
  if (head.empty()) return decode_error(path, kEmptyFileCause);
  const auto format = choose_format(head, path);
  if (!format) return decode_error(path, "image format could not be determined");
  Status decoded = [&]() -> Status {
    try {
      return run_decoder(*format, source, options, sink);
    } catch (const std::bad_alloc&) {
      return fail("out of memory");
    }
  }();
  if (!decoded.ok()) return decode_error(path, decoded.error());
  return {};
}

Status decode_heif_file(const std::filesystem::path& path, const ImageSource& source, Bytes head,
                        const DecodeOptions& options, RowSink& sink) {
  if (head.empty()) return decode_error(path, kEmptyFileCause);
  // A picture saved under the wrong extension still opens, as it would
  // through a system codec that looks at the content.
  if (detect_format_from_signature(head)) return decode_by_format(path, source, head, options, sink);
  std::optional<HeifDecodeError> failed;
  try {
    failed = decode_heif_rows(source, options, sink);
  } catch (const std::bad_alloc&) {
    return decode_error(path, "out of memory");
  }
  if (failed) return heic_decode_error(path, *failed);
  return {};
}

// Opens `path` and decodes it into `sink`: a HEIF file (`heif`) through
// libheif unless its content is another format, anything else by content.
// The file is read in pieces as the decoder asks for them: what waits for
// the decode budget holds the header the decoder has read, not the file.
Status decode_file(const std::filesystem::path& path, bool heif, const DecodeOptions& options, RowSink& sink) {
  QV_TRY(ImageSource source, open_source(path));
  std::array<std::uint8_t, kSignatureBytes> buffer{};
  QV_TRY(Bytes head, read_signature(path, source, buffer));
  if (heif) return decode_heif_file(path, source, head, options, sink);
  return decode_by_format(path, source, head, options, sink);
}

}  // namespace

Result<DecodedImage> open_image_file(const std::filesystem::path& path, const DecodeOptions& options) {
  ImageCollector collector(options.max_pixels);
  QV_TRY_STATUS(decode_file(path, false, options, collector));
  return collector.take();
}

Result<DecodedImage> decode_heic(const std::filesystem::path& path, const DecodeOptions& options) {
  ImageCollector collector(options.max_pixels);
  QV_TRY_STATUS(decode_file(path, true, options, collector));
  DecodedImage image = collector.take();
  if (image.layout == ChannelLayout::kRgb && image.sample == SampleType::kU8) return image;
  // Another format's content under a HEIF name: HEIF decoding always
  // yields 8-bit RGB.
  const ImageSize source_size = image.source_size;
  Rgb8Image rgb = to_rgb8(std::move(image));
  DecodedImage out;
  out.size = rgb.size();
  out.source_size = source_size;
  out.pixels = std::move(rgb.pixels);
  out.hold = std::move(rgb.hold);
  return out;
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

Result<Rgb8Image> decode_fitted(const std::filesystem::path& path, ImageSize box, const DecodeOptions& options) {
  AreaReducer reducer(box);
  QV_TRY_STATUS(decode_file(path, is_heic_path(path), options, reducer));
  return reducer.take();
}

}  // namespace qv::media
