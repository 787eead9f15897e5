// Whole writes and line reads on pipe descriptors; see fd_io.h.
#include "platform/fd_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fd_io.h"

namespace qv::platform {

std::string system_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

Status write_to_pipe(int fd, std::string_view data) {
  const int error = write_all(fd, data);
  // The no-progress result has a text of its own, so it is picked out before the other nonzero
  // results are put into words as errno values.
  if (error == kWriteMadeNoProgress) return fail(std::string(kWriteMadeNoProgressText));
  if (error != 0) return fail(system_error_text(error));
  return {};
}

LineReader::LineReader(int fd, LineReaderOptions options)
    : fd_(fd), options_(options), buffer_(options.buffer_size == 0 ? 1 : options.buffer_size) {}

// Blocks until bytes arrive, input ends or the cancel descriptor fires. Cancelling also answers 0,
// so next_line needs cancelled_ to tell it from the end of input.
Result<std::size_t> LineReader::fill() {
  for (;;) {
    if (options_.cancel_fd >= 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {options_.cancel_fd, POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(system_error_text(errno));
      }
      // Tested before the data, so cancelling wins when both are ready. Any event counts, a hangup
      // included.
      if (fds[1].revents != 0) {
        cancelled_ = true;
        return std::size_t{0};
      }
      // A hangup without POLLIN goes on to read(), which then answers 0 for the end.
      if (fds[0].revents == 0) continue;
    }
    ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    pending_.append(buffer_.data(), static_cast<std::size_t>(got));
    return static_cast<std::size_t>(got);
  }
}

Result<std::optional<std::string>> LineReader::next_line() {
  if (finished_) return std::optional<std::string>();
  for (;;) {
    // The search resumes at scanned_, so a long line arriving in many reads is not searched from
    // its start each time.
    std::size_t feed = pending_.find('\n', scanned_);
    if (feed != std::string::npos) {
      std::size_t end = feed;
      // With "ab\r\ncd", feed is 3 and end drops to 2: "ab" is returned, four bytes are erased and
      // "cd" stays pending.
      if (options_.strip_carriage_return && end > 0 && pending_[end - 1] == '\r') --end;
      std::string line = pending_.substr(0, end);
      pending_.erase(0, feed + 1);
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = pending_.size();
    auto got = fill();
    if (!got.ok()) {
      finished_ = true;
      return std::move(got).take_error();
    }
    if (*got == 0) {
      finished_ = true;
      if (cancelled_ || pending_.empty()) return std::optional<std::string>();
      std::string last = std::move(pending_);
      pending_.clear();
      return std::optional<std::string>(std::move(last));
    }
  }
}

}  // namespace qv::platform
