// Thumbnail files; see thumbnail_files.h.
#include "indexing/thumbnail_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/os_error.h"
#include "core/unicode.h"
#include "media/image_file.h"
#include "media/jpeg_encoder.h"

namespace qv::indexing {
namespace {

namespace fs = std::filesystem;

// Turns a source picture into a small JPEG on disk. The cheap checks of extension and file size
// come before the decode, and the encoded result goes to a temporary file that is renamed into
// place last. Each failure after the temporary file is begun tries to remove it and leaves an
// earlier thumbnail as it was.
constexpr std::array<std::string_view, 10> kThumbnailExtensions{"jpg", "jpeg", "png",  "gif",  "bmp",
                                                                "tif", "tiff", "webp", "heic", "heif"};

bool has_thumbnail_extension(const fs::path& source) {
  const std::string raw = source.extension().string();
  // The extension still has its dot here, so a size below 2 means none or a bare dot.
  if (raw.size() < 2 || !is_valid_utf8(raw)) return false;
  std::string lower = raw.substr(1);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view known : kThumbnailExtensions) {
    if (known == lower) return true;
  }
  return false;
}

// A name no other writer in this or another process uses at the same time.
fs::path temporary_name(const fs::path& thumbnail) {
  // The process id separates processes and the counter separates calls within one. Relaxed order
  // is enough because only the uniqueness of each number matters.
  static std::atomic<std::uint64_t> counter{0};
  return fs::path(thumbnail.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter.fetch_add(1, std::memory_order_relaxed)));
}

}  // namespace

fs::path thumbnail_path_for(const fs::path& thumbnails_dir, std::string_view asset_id) {
  return thumbnails_dir / (std::string(asset_id) + ".jpg");
}

Result<media::ImageSize> generate_thumbnail(const fs::path& source, const fs::path& thumbnail,
                                            media::DecodeBudget* budget) {
  if (!has_thumbnail_extension(source)) return fail(kUnsupportedThumbnailFormat);
  struct stat info;
  if (::stat(source.c_str(), &info) != 0) return fail(os_error_text(errno));
  // A file of exactly 104,857,600 bytes still passes.
  if (static_cast<std::uint64_t>(info.st_size) > kThumbnailSourceMaxBytes) return fail(kThumbnailSourceTooLarge);

  const media::ImageSize box{kThumbnailBox, kThumbnailBox};
  media::DecodeOptions options;
  options.fit_box = box;
  options.budget = budget;
  QV_TRY(const media::Rgb8Image fitted, media::decode_fitted(source, box, options));

  const fs::path temporary = temporary_name(thumbnail);
  auto written = media::write_jpeg_file(temporary, fitted, {.quality = kThumbnailQuality});
  if (!written.ok()) {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, so the write's own error
    // is the one returned.
    fs::remove(temporary, ignored);
    return std::move(written).take_error();
  }
  // The temporary name only adds a suffix to the final path, so both are in one folder and the
  // rename can replace the old file in one step.
  if (std::rename(temporary.c_str(), thumbnail.c_str()) != 0) {
    // Saved first, since the removal below may overwrite errno.
    const int error = errno;
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail(os_error_text(error));
  }
  return fitted.size();
}

}  // namespace qv::indexing
