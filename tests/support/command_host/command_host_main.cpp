// quorvel_command_host: the command host program (command_host.h) over
// standard input and output, for tests and checks of the whole back end.
//
//   quorvel_command_host [--resources <folder>] <application data folder>
//
// Like the real program it first selects its role, so the embedding workers
// that the application starts from its own executable work here too. Then it
// builds the application over the given data folder and runs the real
// start-up set-up, as the window does (the shipped models come from
// <folder>/models when --resources is given, else from beside the host),
// reads request lines until the end of its input, waits for the searches
// still running to answer and for the start-up maintenance to end, stops the
// background work still running (as the closing window does), and exits 0. A start-up failure goes to standard
// error ("start-up failed: " and the set-up's message) with exit status 1; a
// wrong command line prints the usage with status 2.
//
// With QV_TEST_END_AS_THE_WINDOW set, the end of input does not wait for the
// start-up maintenance: the host stops everything as the closing window does.
//
// With QV_TEST_KILL_RESET_AFTER set to a step of the factory reset
// ("catalogue", "thumbnails", ...), the host kills itself (SIGKILL) once a
// reset has done that step: a reset cut short by the end of the process.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/program_entry.h"
#include "platform/fd_io.h"
#include "platform/process_spawn.h"
#include "support/command_host/command_host.h"

namespace {

constexpr int kStartupFailed = 1;
constexpr int kUsage = 2;

int run_host(const std::string& data_dir, const std::optional<std::string>& resource_dir) {
  qv::testing::OutputLines out([](std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    // A reader that went away loses the rest; the host still drains its input.
    (void)qv::platform::write_to_pipe(1, text);
  });

  if (const char* step = std::getenv("QV_TEST_KILL_RESET_AFTER"); step != nullptr) {
    qv::app::set_factory_reset_step_hook([kill_after = std::string(step)](std::string_view done) {
      if (done == kill_after) ::raise(SIGKILL);
    });
  }
  qv::app::ApplicationOptions options;
  options.data_dir = data_dir;
  if (resource_dir) options.resource_dir = *resource_dir;
  auto application = std::make_unique<qv::app::Application>(options);
  application->events()->attach(std::make_shared<qv::testing::HostEventSink>(out));
  if (auto outcome = application->setup(); !outcome.ok()) {
    std::fprintf(stderr, "start-up failed: %s\n", outcome.error().c_str());
    return kStartupFailed;
  }

  qv::testing::CommandHost host(application->dispatcher(), out);
  qv::platform::LineReader input(0);
  for (;;) {
    auto line = input.next_line();
    if (!line.ok()) {
      std::fprintf(stderr, "reading standard input failed: %s\n", line.error().c_str());
      break;
    }
    if (!line.value()) break;
    host.handle_line(*line.value());
  }
  // Let every search still running answer through `host` before it goes, and
  // the start-up maintenance finish, so a session's effects are all on disk
  // when the host ends.
  // With QV_TEST_END_AS_THE_WINDOW set the host ends as the closing window
  // does, without waiting for the maintenance (the shutdown stops it): for
  // timing the program's end.
  const bool end_as_the_window = std::getenv("QV_TEST_END_AS_THE_WINDOW") != nullptr;
  if (!end_as_the_window && application->maintenance().started()) {
    (void)application->maintenance().wait_finished(std::chrono::minutes(5));
  }
  // Stops and joins the embedding run, scans and the watcher before the
  // process's static objects go.
  application.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  auto role = qv::select_program_role(arguments);
  if (!role.ok()) {
    std::fprintf(stderr, "%s\n", role.error().c_str());
    return kUsage;
  }
  if (*role == qv::ProgramRole::kEmbeddingWorker) return qv::enter_embedding_worker();
  std::optional<std::string> resource_dir;
  std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  if (rest.size() == 3 && rest[0] == "--resources") {
    resource_dir = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (rest.size() != 1) {
    std::fprintf(stderr, "usage: quorvel_command_host [--resources <folder>] <application data folder>\n");
    return kUsage;
  }
  qv::platform::ignore_sigpipe();
  return run_host(rest[0], resource_dir);
}
