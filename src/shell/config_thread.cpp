// The configuration thread; see config_thread.h.
#include "shell/config_thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace qv::shell {
namespace {

// Runs build_application_context on a thread with a chosen stack size and hands the outcome back
// through a ConfigJob on the creator's stack. The creator blocks in the join, so the job outlives
// the thread and needs no lock. An unset config after the join means the build threw, and failure
// then holds the text.
struct ConfigJob {
  std::optional<ShellConfig> config;
  std::string failure;
};

void* build_on_thread(void* argument) {
  auto* job = static_cast<ConfigJob*>(argument);
  // An exception leaving a thread's start function would end the process, so both handlers turn it
  // into text.
  try {
    job->config = build_application_context();
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

Result<ShellConfig> create_context_on_large_stack() {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) {
    return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  }
  ConfigJob job;
  pthread_t thread;
  int error = pthread_attr_setstacksize(&attributes, kConfigThreadStackBytes);
  if (error == 0) error = pthread_create(&thread, &attributes, build_on_thread, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  pthread_join(thread, nullptr);
  if (!job.config) return fail("failed to build the shell configuration: " + job.failure);
  return std::move(*job.config);
}

}  // namespace qv::shell
