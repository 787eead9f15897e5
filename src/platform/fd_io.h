// Plain reading and writing of pipe descriptors: whole-buffer writes that
// survive interruptions, and a line reader over a descriptor. The embedding
// worker reads its requests and the worker client reads the worker's answers
// through these.
//
// Thread rule: a LineReader belongs to one thread. write_to_pipe may be called
// from any thread, but concurrent writers to one descriptor interleave.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qv::platform {

// The system's text for an errno value, e.g. "Broken pipe (os error 32)".
std::string system_error_text(int error_number);

// Writes every byte of `data` to `fd` (core write_all). Failure: the system's
// error text, or "failed to write whole buffer" when a write took no bytes.
Status write_to_pipe(int fd, std::string_view data);

struct LineReaderOptions {
  std::size_t buffer_size = 8192;  // bytes per read(); lines may be longer
  // When >= 0, a descriptor that ends the reading as soon as it becomes
  // readable or hung up (the owner's way to stop a reader blocked on a pipe
  // that another process keeps open). Not owned.
  int cancel_fd = -1;
  // Also removes a carriage return that stands right before the line feed
  // (not one at the end of a last line without a line feed).
  bool strip_carriage_return = false;
};

// Reads lines from a descriptor. A line ends at a line feed, which is removed
// (with the carriage return before it, when asked); a last line without a line
// feed is returned too. Nothing else is removed.
class LineReader {
 public:
  explicit LineReader(int fd, LineReaderOptions options = {});

  // The next line; nullopt at the end of input (or once cancelled); the
  // system's error text when a read fails. After the end or a failure every
  // further call answers nullopt.
  Result<std::optional<std::string>> next_line();

 private:
  // Reads more bytes into pending_; 0 at end of input.
  Result<std::size_t> fill();

  int fd_;
  LineReaderOptions options_;
  std::vector<char> buffer_;
  std::string pending_;      // bytes read but not yet returned
  std::size_t scanned_ = 0;  // prefix of pending_ known to hold no line feed
  bool finished_ = false;
  bool cancelled_ = false;  // the cancel descriptor fired; a partial line is dropped
};

}  // namespace qv::platform
