// Child processes with piped standard streams: the Linux stand-in for the
// console-less process start the embedding worker client needs. Children are
// started with posix_spawn (never fork: the caller is multi-threaded) and an
// argv array (never a shell). Their standard input and output are pipes made
// close-on-exec, so no other child started at the same time inherits them;
// their standard error goes to /dev/null, and no other descriptor of the
// caller reaches them.
//
// Invariants:
//   1. A ChildProcess is reaped exactly once: by wait(), a successful
//      try_wait()/wait_for(), or its destructor, which kills (SIGKILL) and
//      reaps a child still running, so no zombie or orphan outlives its owner.
//   2. The pid is never signalled after it has been reaped (it could belong
//      to another process by then).
//
// Thread rule: a ChildProcess belongs to one thread. Nothing else in the
// program may reap children with waitpid(-1, ...).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace qv::platform {

// How a child ended: its exit code, or the signal that ended it.
struct ProcessExit {
  std::optional<int> code;  // set when it called exit
  int signal = 0;           // set (non-zero) when a signal ended it

  bool operator==(const ProcessExit&) const = default;
};

// A variable set in the child's environment: it replaces a variable of the
// same name that the caller's environment holds.
struct EnvironmentSetting {
  std::string name;
  std::string value;
};

struct SpawnOptions {
  std::string executable;              // a path, run as is (no PATH search)
  std::vector<std::string> arguments;  // after argv[0], which is `executable`
  // The child's environment is the caller's with these set on top.
  std::vector<EnvironmentSetting> environment = {};
};

class ChildProcess {
 public:
  ChildProcess(pid_t pid, UniqueFd stdin_pipe, UniqueFd stdout_pipe);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that has not been reaped yet.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The write end of the child's standard input; closing it (reset()) gives
  // the child end of input.
  UniqueFd& stdin_pipe() { return stdin_; }
  // Hands over the read end of the child's standard output.
  UniqueFd take_stdout_pipe() { return std::move(stdout_); }

  // The child's end, when it has ended (and it is reaped then); nullopt while
  // it runs. Failure: the system's error text.
  Result<std::optional<ProcessExit>> try_wait();
  // Blocks until the child ends.
  Result<ProcessExit> wait();
  // Blocks until the child ends or `limit` has passed (nullopt then).
  Result<std::optional<ProcessExit>> wait_for(std::chrono::milliseconds limit);

  // Sends SIGKILL unless the child has been reaped already. A child that has
  // ended but is not reaped yet counts as success. Does not wait.
  Status kill();

  bool reaped() const { return exit_.has_value(); }

 private:
  pid_t pid_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  std::optional<ProcessExit> exit_;  // set once reaped
};

// Starts `options.executable` with its arguments, standard input and output
// connected to new pipes, standard error to /dev/null, the caller's
// environment and working directory, the default signal mask and a default
// SIGPIPE action. Failure: the system's error text (for example when the
// executable does not exist).
Result<ChildProcess> spawn_with_pipes(const SpawnOptions& options);

// The path of the running executable (/proc/self/exe). Failure: the system's
// error text.
Result<std::string> current_executable_path();

// Makes writes to a pipe whose reader has gone fail with EPIPE instead of
// ending the process. Process-wide and idempotent; the worker client and the
// worker both rely on it.
void ignore_sigpipe();

}  // namespace qv::platform
