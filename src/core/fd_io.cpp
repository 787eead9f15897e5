// Whole reads and writes on a descriptor; see fd_io.h.
#include "core/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace qv {

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kWriteMadeNoProgress;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

ReadAllResult read_all(int fd, char* buffer, std::size_t size) {
  ReadAllResult result;
  while (result.count < size) {
    const ssize_t n = ::read(fd, buffer + result.count, size - result.count);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      return result;
    }
    if (n == 0) break;
    result.count += static_cast<std::size_t>(n);
  }
  return result;
}

}  // namespace qv
