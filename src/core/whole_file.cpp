// Whole-file reads; see whole_file.h.
#include "core/whole_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/os_error.h"

namespace qv {
namespace {

// Reads a file in 16384-byte blocks into one string, while the owning pointer closes the handle on
// every return path.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return fail(os_error_text(errno));
  std::string text;
  char buffer[16384];
  while (true) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, got);
    // A short count means end of file or a read error, and only ferror tells them apart.
    if (got < sizeof buffer) {
      if (std::ferror(file.get())) return fail(os_error_text(errno));
      break;
    }
  }
  return text;
}

}  // namespace qv
