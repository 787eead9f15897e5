// Whole reads and writes on a descriptor; see fd_io.h.
#include "core/fd_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qv {
namespace {

// `write_some(data, size)` writes a prefix like write(2).
template <typename WriteSome>
int write_whole(std::string_view data, WriteSome write_some) {
  // The accepted prefix is dropped after every pass: 10 bytes taken as 4 and then 6 need two
  // calls. Empty data answers 0 without touching the descriptor.
  while (!data.empty()) {
    const ssize_t n = write_some(data.data(), data.size());
    if (n < 0) {
      // An interrupted call moved no bytes, so the same range is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero result leaves the data as it was, so going on could loop forever.
    if (n == 0) return kWriteMadeNoProgress;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// `read_some(buffer, size, done)` reads like read(2); `done` bytes are in.
template <typename ReadSome>
ReadAllResult read_whole(char* buffer, std::size_t size, ReadSome read_some) {
  ReadAllResult result;
  while (result.count < size) {
    const ssize_t n = read_some(buffer + result.count, size - result.count, result.count);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The count stays beside the error, so the caller knows how much of the buffer was filled
      // before the failure.
      result.error = errno;
      return result;
    }
    if (n == 0) break;
    result.count += static_cast<std::size_t>(n);
  }
  return result;
}

}  // namespace

int write_all(int fd, std::string_view data) {
  return write_whole(data, [fd](const char* bytes, std::size_t size) { return ::write(fd, bytes, size); });
}

int send_all(int socket, std::string_view data) {
  return write_whole(
      data, [socket](const char* bytes, std::size_t size) { return ::send(socket, bytes, size, MSG_NOSIGNAL); });
}

ReadAllResult read_all(int fd, char* buffer, std::size_t size) {
  return read_whole(buffer, size, [fd](char* into, std::size_t room, std::size_t) { return ::read(fd, into, room); });
}

ReadAllResult read_all_at(int fd, char* buffer, std::size_t size, off_t offset) {
  return read_whole(buffer, size, [fd, offset](char* into, std::size_t room, std::size_t done) {
    // pread does not advance by itself, so the bytes already in are added: offset 100 with 30
    // bytes read continues at 130.
    return ::pread(fd, into, room, offset + static_cast<off_t>(done));
  });
}

}  // namespace qv
