// Making, reusing and cleaning up embedding proxies (proxies.h).
#include "embedding/proxies.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "core/ids.h"
#include "core/os_error.h"
#include "core/path_helpers.h"
#include "core/unicode.h"
#include "media/image_file.h"
#include "media/image_header.h"
#include "media/jpeg_encoder.h"
#include "media/resize.h"

namespace qv::embedding {
namespace {

namespace fs = std::filesystem;

std::string fallback_failure(const std::string& cause) {
  return std::string(kNoSystemProxyGenerator) + "; fallback failed: " + cause;
}

void remove_ignoring_failure(const fs::path& path) { ::unlink(path.c_str()); }

// Steps 9 and 10: the program's own decoder and encoder, writing `temp`.
Status write_proxy_image(const std::string& source_path, const fs::path& temp, media::DecodeBudget* budget) {
  const media::ImageSize box{kProxyMaxSide, kProxyMaxSide};
  // Decoded in full, not shrunk in a JPEG's DCT: what the encoder sees is an
  // exact reduction of the source. Averaged while it is read, the full
  // decode holds no more than a shrunk one would; shrinking would only save
  // time, and on fine detail (a sawtooth 36 pixels long) the half-size DCT
  // is off by 4 levels on average and up to 166.
  media::DecodeOptions options;
  options.budget = budget;
  auto proxy = media::decode_fitted(fs::path(source_path), box, options);
  if (!proxy.ok()) return fail(fallback_failure(proxy.error()));
  auto written = media::write_jpeg_file(temp, proxy.value(), media::JpegEncodeOptions{.quality = kProxyJpegQuality});
  if (!written.ok()) return fail(fallback_failure(written.error()));
  return {};
}

// The caller's values first; when they leave the picture's size open, the
// size the file's header states.
bool source_is_large(const ProxySource& source) {
  if (is_large_image(source.file_size, source.width, source.height)) return true;
  if (source.width && source.height) return false;
  const auto stated = media::read_image_size(source.path);
  return stated.ok() && is_large_image(std::nullopt, stated->width, stated->height);
}

}  // namespace

bool is_large_image(std::optional<std::uint64_t> file_size, std::optional<std::uint32_t> width,
                    std::optional<std::uint32_t> height) {
  if (file_size && *file_size > kLargeImageBytes) return true;
  return width && height && std::uint64_t{*width} * *height > kLargeImagePixels;
}

std::string proxy_file_slug(const std::string& asset_id) {
  std::string slug = sanitize_slug(asset_id);
  return slug.empty() ? std::string("asset") : slug;
}

namespace {

// Deletes each file of the folder, other than `keep`, whose name begins with
// one of `prefixes`; one listing whatever the number of prefixes.
void remove_files_with_prefix(const fs::path& proxies_dir, const std::unordered_set<std::string>& prefixes,
                              const fs::path& keep) {
  if (prefixes.empty()) return;
  std::error_code error;
  fs::directory_iterator entries(proxies_dir, error);
  if (error) return;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    const fs::path& path = it->path();
    if (path == keep) continue;
    const std::string name = path.filename().native();
    if (!is_valid_utf8(name)) continue;
    // Every prefix ends in "-", so only the name's heads up to a "-" can match.
    bool matches = false;
    for (std::size_t dash = name.find('-'); dash != std::string::npos && !matches; dash = name.find('-', dash + 1)) {
      matches = prefixes.count(name.substr(0, dash + 1)) != 0;
    }
    // unlink, not remove: a folder that happens to match is left alone.
    if (matches) remove_ignoring_failure(path);
  }
}

}  // namespace

void remove_stale_proxies(const fs::path& proxies_dir, const std::string& asset_id, const fs::path& keep) {
  remove_files_with_prefix(proxies_dir, {proxy_file_slug(asset_id) + "-"}, keep);
}

void remove_proxies_of_assets(const fs::path& proxies_dir, const std::vector<std::string>& asset_ids) {
  std::unordered_set<std::string> prefixes;
  for (const std::string& asset_id : asset_ids) prefixes.insert(proxy_file_slug(asset_id) + "-");
  remove_files_with_prefix(proxies_dir, prefixes, fs::path());
}

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "{slug}-{digits}-{digits}.jpg" or "{slug}-{digits}-{digits}.tmp.jpg", the
// slug made only of what sanitize_slug lets through.
bool is_proxy_file_name(std::string_view name) {
  constexpr std::string_view kTemp = ".tmp.jpg";
  constexpr std::string_view kProxy = ".jpg";
  if (name.ends_with(kTemp)) {
    name.remove_suffix(kTemp.size());
  } else if (name.ends_with(kProxy)) {
    name.remove_suffix(kProxy.size());
  } else {
    return false;
  }
  for (int field = 0; field < 2; ++field) {
    const std::size_t dash = name.rfind('-');
    if (dash == std::string_view::npos || !all_digits(name.substr(dash + 1))) return false;
    name = name.substr(0, dash);
  }
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

std::size_t remove_leftover_proxies(const fs::path& proxies_dir) {
  const int dir_fd = ::open(proxies_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  DIR* listing = ::fdopendir(dir_fd);
  if (listing == nullptr) {
    ::close(dir_fd);
    return 0;
  }
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (!is_proxy_file_name(name)) continue;
    struct stat info {};
    // Relative to the folder and without following: a link named like a
    // proxy is not ours to judge, and what it points at is never reached.
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    doomed.emplace_back(name);
  }
  std::size_t removed = 0;
  for (const std::string& name : doomed) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(listing);  // closes dir_fd too
  return removed;
}

Result<PreparedEmbeddingImage> prepare_embedding_proxy(const ProxySource& source, const fs::path& proxies_dir,
                                                       media::DecodeBudget* budget) {
  if (!source_is_large(source)) {
    return PreparedEmbeddingImage{source.path, false};
  }
  if (source.width && source.height) {
    const std::uint64_t pixels = std::uint64_t{*source.width} * *source.height;
    if (pixels > kProxyPixelLimit) {
      return fail("source image is too large for embedding proxy generation: " + std::to_string(pixels) +
                  " pixels");
    }
  }

  std::error_code error;
  fs::create_directories(proxies_dir, error);
  if (error) return fail(error.message());

  struct stat info {};
  if (::stat(source.path.c_str(), &info) != 0) {
    return fail("failed to read image metadata " + source.path + ": " + os_error_text(errno));
  }
  const std::uint64_t size_now = static_cast<std::uint64_t>(info.st_size);
  const std::int64_t seconds = info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(info.st_mtim.tv_sec);
  const std::string stem = proxy_file_slug(source.asset_id) + "-" + std::to_string(size_now) + "-" +
                           std::to_string(seconds);
  const fs::path proxy = proxies_dir / (stem + ".jpg");

  if (fs::is_regular_file(proxy, error)) return PreparedEmbeddingImage{path_string(proxy), true};

  const fs::path temp = proxies_dir / (stem + ".tmp.jpg");
  remove_ignoring_failure(temp);

  if (auto written = write_proxy_image(source.path, temp, budget); !written.ok()) {
    remove_ignoring_failure(temp);
    return std::move(written).take_error();
  }
  if (::rename(temp.c_str(), proxy.c_str()) != 0) return fail(os_error_text(errno));

  remove_stale_proxies(proxies_dir, source.asset_id, proxy);
  return PreparedEmbeddingImage{path_string(proxy), true};
}

}  // namespace qv::embedding
