// See image_scope.h.
#include "shell/image_scope.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/unicode.h"
#include "core/unique_fd.h"

namespace qv::shell {
namespace {

// Decides which image files the page may read, and reads them. A URL's path becomes a plain
// absolute path in decode_image_url_path; ImageScope::read then resolves it, checks it against the
// roots and the individually allowed files, opens it, checks it again and loads it. Scope
// comparisons are plain text comparisons, so contains() and picked() need an already resolved
// path. mutex_ guards files_ alone, as roots_ is not changed after construction.
constexpr std::size_t kMaxPathBytes = 4096;

// What the thumbnails folder may serve: the raster pictures the thumbnail
// stage writes, by their extension (any case). A text, a catalogue or a
// script that lands there stays unread.
bool is_raster_image_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name: "/a.png/b" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension == "jpg" || extension == "jpeg" || extension == "png" || extension == "webp" || extension == "gif";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> real_path_of(const std::string& path, int* error_number = nullptr) {
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(path.c_str(), nullptr), &free);
  if (!resolved) {
    // Saved at once, because later calls may overwrite errno.
    const int saved = errno;
    if (error_number != nullptr) *error_number = saved;
    return fail(os_error_text(saved));
  }
  return std::string(resolved.get());
}

// True only strictly below the root, never for the root itself. Checking for the slash keeps
// "/data/thumbs2/a.png" out of the root "/data/thumbs". The root "/" already ends in the slash, so
// it needs its own case.
bool is_within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

Result<std::string> decode_image_url_path(std::string_view encoded) {
  if (encoded.empty() || encoded.front() != '/') return fail("image path is not absolute");
  // An escaped byte takes three characters, so text longer than 3 * 4096 = 12288 cannot decode to
  // an allowed length. This bounds the reserve below; the exact limit is checked after decoding.
  if (encoded.size() > kMaxPathBytes * 3) return fail("image path too long");
  std::string decoded;
  decoded.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      const int high = i + 2 < encoded.size() ? hex_digit(encoded[i + 1]) : -1;
      const int low = high >= 0 ? hex_digit(encoded[i + 2]) : -1;
      if (low < 0) return fail("image path has a malformed escape");
      c = static_cast<char>(high * 16 + low);
      i += 2;
      // An escaped "/" would turn one segment of the URL into two segments of the path.
      if (c == '/' || c == '\\') return fail("image path has an encoded separator");
    } else if (c == '\\') {
      return fail("image path has a backslash");
    }
    // Tests the decoded byte, so "%0A" is refused like a raw newline. Without the cast, bytes from
    // 0x80 up would be negative where char is signed, and all non-ASCII names would fail.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("image path has a control character");
    decoded.push_back(c);
  }
  if (decoded.size() > kMaxPathBytes) return fail("image path too long");
  // Checked on the whole decoded text, since one character may be spread over several escapes,
  // such as "%C3%A9".
  if (!is_valid_utf8(decoded)) return fail("image path is not valid UTF-8");
  // The walk starts behind the leading slash and sees decoded text, so "/a/%2E%2E/b" is refused
  // for its ".." segment.
  std::size_t start = 1;
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view segment(decoded.data() + start, end - start);
    if (segment == "." || segment == "..") return fail("image path has a relative segment");
    start = end + 1;
  }
  return decoded;
}

std::string encode_image_url_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The high four bits come first: byte 0xC3 gives digits 12 and 3, written "%C3".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

ImageScope::ImageScope(std::vector<std::filesystem::path> roots) : roots_(std::move(roots)) {}

// The file must exist now, since its resolved path is what gets stored. If a link given here is
// later pointed elsewhere, the entry still names the old target.
Status ImageScope::allow_file(const std::filesystem::path& file) {
  auto real = real_path_of(file.string());
  if (!real.ok()) return fail("cannot allow image " + file.string() + ": " + real.error());
  std::lock_guard lock(mutex_);
  files_.insert(std::move(real).value());
  return {};
}

// Roots are resolved on each call, so one created or relinked later is picked up; a root that
// cannot be resolved matches nothing. The lock is taken only afterwards, for files_.
bool ImageScope::contains(const std::string& real_path) const {
  for (const auto& root : roots_) {
    auto real_root = real_path_of(root.string());
    if (real_root.ok() && is_within(real_path, *real_root)) return true;
  }
  std::lock_guard lock(mutex_);
  return files_.count(real_path) != 0;
}

// Narrower than contains(): read() uses it to waive the picture extension for files allowed one by
// one.
bool ImageScope::picked(const std::string& real_path) const {
  std::lock_guard lock(mutex_);
  return files_.count(real_path) != 0;
}

Result<ScopedFile> ImageScope::read(const std::string& path, std::size_t max_bytes) const {
  // Resolve first, so nothing outside the scope is even opened; then check
  // the opened descriptor again, in case a link was swapped in between.
  int error_number = 0;
  auto real = real_path_of(path, &error_number);
  if (!real.ok()) {
    if (error_number == ENOENT || error_number == ENOTDIR) return fail("image not found: " + path);
    return fail("image outside the allowed folders: " + path);
  }
  if (!contains(*real)) return fail("image outside the allowed folders: " + path);
  // O_NOFOLLOW makes the open fail if the last component has become a link since it was resolved.
  // O_NONBLOCK keeps a FIFO without a writer from hanging the open before the file type is
  // checked.
  UniqueFd fd(::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return fail("image " + path + ": " + os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail("image " + path + ": " + os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail("image is not a regular file: " + path);
  if (!is_raster_image_name(*real) && !picked(*real)) return fail("image is not a picture: " + path);
  // This link names the file the descriptor really holds, so a parent folder swapped after
  // resolving shows up as a different path.
  auto opened = real_path_of("/proc/self/fd/" + std::to_string(fd.get()));
  if (!opened.ok() || *opened != *real) return fail("image outside the allowed folders: " + path);
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return fail("image too large: " + path);
  ScopedFile file{*real, std::string(static_cast<std::size_t>(info.st_size), '\0')};
  const ReadAllResult got = read_all(fd.get(), file.bytes.data(), file.bytes.size());
  if (got.error != 0) return fail("image " + path + ": " + os_error_text(got.error));
  // A file that shrank after fstat gives fewer bytes, so the zero-filled rest is cut off.
  file.bytes.resize(got.count);
  return file;
}

}  // namespace qv::shell
