// What the page may read through the image scheme: the files below the
// thumbnails folder, and the reference images the user picked in the open
// dialog, nothing else. Every check is made on the resolved real path of the
// opened file, so "..", symbolic links and bind tricks pointing outside are
// refused.
//
// Image URLs have the form "<image scheme>://localhost" followed by the file's
// absolute path with each segment percent-encoded (the page builds them with
// encodeURIComponent per segment). Thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qv::shell {

// The absolute file path that an image URL's path names. Refuses (with a text
// naming why) an empty or relative path, a malformed escape, an encoded "/"
// or "\\" or NUL, control characters, a "." or ".." segment, text that is not
// UTF-8, and paths longer than 4,096 bytes.
Result<std::string> decode_image_url_path(std::string_view encoded_path);

// The inverse, for tests and for the shell's own messages.
std::string encode_image_url_path(std::string_view absolute_path);

struct ScopedFile {
  std::string real_path;
  std::string bytes;
};

class ImageScope {
 public:
  // `roots`: folders whose files (at any depth) may be read. A root that does
  // not exist yet is checked again at every request.
  explicit ImageScope(std::vector<std::filesystem::path> roots);

  // Adds one file (resolved now) the page may read besides the roots.
  Status allow_file(const std::filesystem::path& file);

  // Opens `path` and reads it whole when its real path is a regular file
  // inside the scope and at most `max_bytes` long; below a root, only JPEG,
  // PNG, WebP and GIF files (by extension) are read. Failures: "image outside
  // the allowed folders: {path}", "image not found: {path}", "image is not a
  // picture: {path}", "image is not a regular file: {path}", "image too
  // large: {path}", or the system's text. The texts are for the shell's own
  // log and tests; the page is answered the same for every refusal.
  Result<ScopedFile> read(const std::string& path, std::size_t max_bytes = 64u << 20) const;

  // True when `real_path` (already resolved) lies within the scope.
  bool contains(const std::string& real_path) const;

 private:
  // True when `real_path` is one of the files allowed one by one.
  bool picked(const std::string& real_path) const;

  std::vector<std::filesystem::path> roots_;
  mutable std::mutex mutex_;
  std::set<std::string> files_;
};

}  // namespace qv::shell
