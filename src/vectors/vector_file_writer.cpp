// Appending lines and replacing files in the vector store (see vector_file_writer.h).
#include "vectors/vector_file_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <string>
#include <sys/types.h>

#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/unique_fd.h"
#include "vectors/vector_file.h"
#include "vectors/vector_layout.h"

namespace qv::vectors {
namespace {

std::string write_error_text(int error) {
  return error == kWriteMadeNoProgress ? std::string(kWriteMadeNoProgressText) : os_error_text(error);
}

constexpr std::size_t kTailChunkBytes = 64 * 1024;

// 0, or the errno value of the failed read.
int read_at(int fd, char* buffer, std::size_t size, off_t offset) {
  const ReadAllResult got = read_all_at(fd, buffer, size, offset);
  if (got.error != 0) return got.error;
  return got.count < size ? EIO : 0;  // the file shrank under its lock: cannot happen
}

// The offset just after the last line feed of the file's first `size` bytes
// (0 when it has none), or a negated errno value.
off_t end_of_last_whole_line(int fd, off_t size) {
  std::string chunk;
  off_t end = size;
  while (end > 0) {
    const off_t begin = std::max<off_t>(0, end - static_cast<off_t>(kTailChunkBytes));
    chunk.resize(static_cast<std::size_t>(end - begin));
    const int error = read_at(fd, chunk.data(), chunk.size(), begin);
    if (error != 0) return -error;
    const std::size_t feed = chunk.rfind('\n');
    if (feed != std::string::npos) return begin + static_cast<off_t>(feed) + 1;
    end = begin;
  }
  return 0;
}

// What a file whose last line has no line feed needs before the next line:
// the line feed (true) when that last line reads, or cutting back to its
// start (false), with `size` then the new length.
Result<bool> settle_unterminated_tail(int fd, off_t& size) {
  const off_t tail_start = end_of_last_whole_line(fd, size);
  if (tail_start < 0) return fail(os_error_text(static_cast<int>(-tail_start)));
  std::string tail(static_cast<std::size_t>(size - tail_start), '\0');
  const int error = read_at(fd, tail.data(), tail.size(), tail_start);
  if (error != 0) return fail(os_error_text(error));
  if (unterminated_bucket_tail_reads(tail)) return true;
  if (::ftruncate(fd, tail_start) != 0) return fail(os_error_text(errno));
  size = tail_start;
  return false;
}

}  // namespace

int lock_vector_file(const std::filesystem::path& path, int flags, UniqueFd& out) {
  for (;;) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
    if (fd.get() < 0) return errno;
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return errno;
    }
    // Another process may have replaced or deleted the file while we waited.
    struct stat held, current;
    if (::fstat(fd.get(), &held) != 0) return errno;
    if (::stat(path.c_str(), &current) == 0) {
      if (current.st_dev == held.st_dev && current.st_ino == held.st_ino) {
        out = std::move(fd);
        return 0;
      }
    } else if (errno != ENOENT) {
      return errno;
    } else if ((flags & O_CREAT) == 0) {
      return ENOENT;
    }
  }
}

Status append_line_to_file(const std::filesystem::path& path, std::string_view line) {
  UniqueFd fd;
  if (const int error = lock_vector_file(path, O_RDWR | O_APPEND | O_CREAT, fd); error != 0) {
    return fail(os_error_text(error));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  std::string with_feed;
  if (st.st_size > 0) {
    char last = 0;
    if (const int error = read_at(fd.get(), &last, 1, st.st_size - 1); error != 0) return fail(os_error_text(error));
    if (last != '\n') {
      QV_TRY(bool needs_feed, settle_unterminated_tail(fd.get(), st.st_size));
      if (needs_feed) {
        with_feed.reserve(line.size() + 1);
        with_feed.push_back('\n');
        with_feed.append(line);
        line = with_feed;
      }
    }
  }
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
