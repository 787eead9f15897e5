// Appending lines and replacing files in the vector store (see vector_file_writer.h).
#include "embedding/vector_store/vector_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/unique_fd.h"
#include "embedding/vector_store/vector_layout.h"

namespace qv::vectors {
namespace {

std::string write_error_text(int error) {
  return error == kWriteMadeNoProgress ? std::string(kWriteMadeNoProgressText) : os_error_text(error);
}

}  // namespace

Status append_line_to_file(const std::filesystem::path& path, std::string_view line) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(os_error_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  const int error = write_all(fd.get(), line);
  if (error != 0) {
    // Cut the partial line off again; the writer mutex keeps our own appends
    // out, so the former length is still the end of the last whole line.
    (void)::ftruncate(fd.get(), st.st_size);
    return fail(write_error_text(error));
  }
  const int close_error = fd.close();
  if (close_error != 0) return fail(os_error_text(close_error));
  return {};
}

Status replace_file_content(const std::filesystem::path& path, std::string_view content) {
  // The temporary name does not end in .json/.ndjson, so walks and listings
  // never take it for a vector file.
  std::filesystem::path temporary = path;
  temporary += ".tmp-" + std::to_string(::getpid());
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(os_error_text(errno));
  auto discard = [&](std::string text) {
    fd.close();
    ::unlink(temporary.c_str());
    return fail(std::move(text));
  };
  const int error = write_all(fd.get(), content);
  if (error != 0) return discard(write_error_text(error));
  if (::fsync(fd.get()) != 0) return discard(os_error_text(errno));
  const int close_error = fd.close();
  if (close_error != 0) return discard(os_error_text(close_error));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return discard(os_error_text(errno));
  return {};
}

}  // namespace qv::vectors
