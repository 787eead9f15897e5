// The program's main function: picks the role before anything else exists,
// then, in the application role, assembles the application and hands the
// main thread to the window.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/program_entry.h"
#include "shell/application_bridge.h"
#include "shell/config_thread.h"
#include "shell/run_shell.h"

namespace {


// A driven window's output is dropped by the WebDriver that started it, so a
// driven session may send it to a file instead (only with the automation
// switch, which is for tests).
void redirect_output_for_automation(const std::vector<std::string>& arguments) {
  const char* log = std::getenv("QV_AUTOMATION_LOG");
  if (log == nullptr || log[0] == '\0') return;
  if (std::find(arguments.begin(), arguments.end(), qv::shell::kAutomationSwitch) == arguments.end()) return;
  if (std::FILE* file = std::freopen(log, "a", stderr)) std::setvbuf(file, nullptr, _IONBF, 0);
}

// A driven session may hold the start-up set-up until it lets it go: the
// variable names a file (a named pipe) that the set-up reads to its end
// before it starts, so a test sees the window while the set-up still runs.
// Only with the automation switch, which is for tests.
void hold_setup_for_automation(const std::vector<std::string>& arguments) {
  const char* hold = std::getenv("QV_AUTOMATION_HOLD_SETUP");
  if (hold == nullptr || hold[0] == '\0') return;
  if (std::find(arguments.begin(), arguments.end(), qv::shell::kAutomationSwitch) == arguments.end()) return;
  const int fd = ::open(hold, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[256];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    break;
  }
  ::close(fd);
}

int run_application(const std::vector<std::string>& arguments) {
  redirect_output_for_automation(arguments);
  auto config = qv::shell::create_context_on_large_stack();
  if (!config.ok()) {
    std::fprintf(stderr, "Quorvel: %s\n", config.error().c_str());
    return qv::kFatalExitStatus;
  }

  qv::app::ApplicationOptions options;
  options.identifier = config->identity.identifier;
  qv::app::Application application(options);
  // The single-instance guard lives in the data folder, so it is needed
  // before the window (and the set-up) exists.
  auto data_dir = application.resolve_data_dir();
  if (!data_dir.ok()) {
    std::fprintf(stderr, "Quorvel: failed to resolve app data dir: %s\n", data_dir.error().c_str());
    return qv::kFatalExitStatus;
  }

  auto page_events = std::make_shared<qv::shell::PageEvents>();
  application.events()->attach(std::make_shared<qv::shell::PageEventSink>(page_events));
  qv::shell::DispatcherHandler handler(application.dispatcher());

  qv::shell::ShellOptions shell_options;
  shell_options.arguments = arguments;
  shell_options.data_dir = *data_dir;
  shell_options.image_roots = {*data_dir / "thumbnails"};
  qv::shell::ShellHooks hooks;
  hooks.setup = [&application, &arguments]() -> qv::Status {
    hold_setup_for_automation(arguments);
    auto outcome = application.setup();
    if (!outcome.ok()) return std::move(outcome).take_error();
    return {};
  };
  // A restart re-executes the program: stop the background work first (the
  // embedding run's worker processes included) so the new program finds the
  // catalogue as a finished run left it and no orphaned workers.
  hooks.before_restart = [&application] { (void)application.shutdown(); };
  const int status = qv::shell::run_shell(*config, shell_options, handler, page_events, std::move(hooks));
  // The window is closed: stop and join the background threads while
  // everything they reach still exists, before main returns and the
  // process's static objects go.
  (void)application.shutdown();
  return status;
}

}  // namespace

int main(int argc, char** argv) { return qv::program_entry(argc, argv, run_application); }
