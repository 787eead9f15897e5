// Whole reads and writes on a file descriptor, repeating calls the system
// interrupted (EINTR) or cut short. They answer the error number and leave the
// wording to the caller (os_error_text for files; the process layer appends the
// number for pipes). Any thread; concurrent writers to one descriptor interleave.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace qv {

// What write_all answers for a write that took no bytes at all (no errno
// describes it); callers word it "failed to write whole buffer".
inline constexpr int kWriteMadeNoProgress = -1;
inline constexpr std::string_view kWriteMadeNoProgressText = "failed to write whole buffer";

// Writes every byte of `data`. 0 when all were written, else the errno value
// of the failed write or kWriteMadeNoProgress.
int write_all(int fd, std::string_view data);

// write_all on a connected socket, without SIGPIPE when the peer has gone
// (EPIPE is answered instead).
int send_all(int socket, std::string_view data);

struct ReadAllResult {
  std::size_t count = 0;  // bytes read before the end of input, a full buffer or the failure
  int error = 0;          // errno value of a failed read, 0 otherwise
};

// Reads until `size` bytes are in `buffer` or the input ends (count < size
// with no error means the end was reached).
ReadAllResult read_all(int fd, char* buffer, std::size_t size);

// read_all from `offset` on, leaving the descriptor's own offset alone.
ReadAllResult read_all_at(int fd, char* buffer, std::size_t size, off_t offset);

}  // namespace qv
