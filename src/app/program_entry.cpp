// Role selection at process start; see program_entry.h.
#include "app/program_entry.h"

#include <cstdio>

#include "core/unicode.h"
#include "worker/worker_process.h"

namespace qv {

Result<ProgramRole> select_program_role(const std::vector<std::string>& arguments) {
  // The order matters: a bad argument before the switch fails the start, while one after it is not
  // reached.
  for (const std::string& argument : arguments) {
    if (!is_valid_utf8(argument)) {
      return fail("command-line argument is not valid Unicode text: " + to_valid_utf8(argument));
    }
    // The whole argument must match, so the switch with "=1" added is passed on to the
    // application.
    if (argument == worker::kEmbeddingWorkerSwitch) return ProgramRole::kEmbeddingWorker;
  }
  return ProgramRole::kApplication;
}

int enter_embedding_worker() { return worker::run_embedding_worker_process(); }

int program_entry(int argc, char** argv, const ApplicationRunner& run_application) {
  // Copies the arguments, so both the role selection and the runner work on owned strings. An
  // empty list selects the application.
  std::vector<std::string> arguments(argv, argv + argc);
  auto role = select_program_role(arguments);
  if (!role.ok()) {
    std::fprintf(stderr, "%s\n", role.error().c_str());
    return kFatalExitStatus;
  }
  if (*role == ProgramRole::kEmbeddingWorker) return enter_embedding_worker();
  return run_application(arguments);
}

}  // namespace qv
