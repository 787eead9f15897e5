// A handle on one child process that another thread may use to kill it
// without racing the owner's reaping: a Linux pidfd. Signals sent through it
// reach exactly the process it was opened on; once that process has been
// reaped they fail (ESRCH) instead of hitting a process that reused its pid.
//
// Open it while the pid is known to be unreaped (right after the start, on
// the thread that owns the child). Thread rule: kill() may be called from any
// thread while the handle lives; opening and closing belong to its owner.
#pragma once

#include <sys/types.h>

#include "core/result.h"
#include "core/unique_fd.h"

#include <utility>

namespace qv::platform {

class ProcessHandle {
 public:
  // Failure: the system's error text.
  static Result<ProcessHandle> open(pid_t pid);

  // SIGKILL to the process. A process that has ended (reaped or not) counts
  // as success. Does not wait.
  Status kill() const;

 private:
  explicit ProcessHandle(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace qv::platform
