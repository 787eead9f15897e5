// The process entry: picks the program's role from the command line. With the
// exact argument "--embedding-worker" the process is an embedding worker
// (worker/worker_process.h) and nothing of the application is
// built; otherwise it is the desktop application, which main.cpp supplies
// (the window lives in the shell, above this layer). The role is chosen
// before anything of the application, the single-instance guard or the GUI
// exists, so worker processes start freely while the application runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace qv {

enum class ProgramRole {
  kEmbeddingWorker,
  kApplication,
};

// The exit status of a process that could not start or run its role (bad
// arguments, no display, a failed start-up set-up, a failed restart).
inline constexpr int kFatalExitStatus = 101;

// Walks `arguments` in order (the program path first) and stops at the first
// one equal to "--embedding-worker" (whole, case-sensitive): the worker role.
// No such argument: the application role. An argument reached on the way that
// is not valid UTF-8 fails with "command-line argument is not valid Unicode
// text: {}" and the argument with its bad bytes replaced; arguments after the
// switch are never examined.
Result<ProgramRole> select_program_role(const std::vector<std::string>& arguments);

// Runs the worker loop on the calling (main) thread over standard input and
// output and returns its exit status (0 or 1) unchanged.
int enter_embedding_worker();

// The application role: receives the process's arguments (program path
// first) and returns the process's exit status.
using ApplicationRunner = std::function<int(const std::vector<std::string>& arguments)>;

// The whole process: selects the role and runs it (the worker loop, or
// `run_application`); returns the process's exit status (main returns it, so
// exit handlers run). An argument that is not valid Unicode text ends the
// process with status 101 and a line on standard error before either role
// starts.
int program_entry(int argc, char** argv, const ApplicationRunner& run_application);

}  // namespace qv
