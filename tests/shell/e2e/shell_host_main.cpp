// The real shell around a small command handler, for the end-to-end test
// (e2e_shell_test.py drives it through WebKitWebDriver under Xvfb):
//   echo        answers its arguments
//   echo_later  answers its arguments from another thread
//   emit        emits {"channel","payload"} from another thread, answers null
//   setup_ran   answers whether the set-up hook ran before it
// --hold-setup=<named pipe> holds the set-up until the test lets it go.
// It notes each start (with its process id) and each restart on standard
// error, which QV_TEST_STDERR redirects to a file.
// Everything else: "Command {} not found", as the dispatcher answers.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>
#include <vector>

#include "core/json_reader.h"
#include "core/json_value.h"
#include "platform/app_dirs.h"
#include "shell/run_shell.h"

namespace {

using namespace qv::shell;

class EchoHandler final : public CommandHandler {
 public:
  explicit EchoHandler(std::shared_ptr<PageEvents> events) : events_(std::move(events)) {}

  void handle(std::string command, std::string args_json, Responder responder) override {
    if (command == "echo") return responder.succeed(args_json);
    if (command == "setup_ran") return responder.succeed(setup_ran ? "true" : "false");
    if (command == "echo_later") {
      std::thread([args_json, r = std::move(responder)]() mutable { r.succeed(args_json); }).detach();
      return;
    }
    if (command == "emit") {
      auto args = qv::parse_json(args_json);
      const qv::JsonValue* channel = args.ok() && args->is_object() ? args->find("channel") : nullptr;
      const qv::JsonValue* payload = args.ok() && args->is_object() ? args->find("payload") : nullptr;
      if (channel == nullptr || !channel->is_string() || payload == nullptr) {
        return responder.fail_with("emit needs channel and payload");
      }
      std::thread([events = events_, channel = channel->string_value(), payload = qv::to_json_text(*payload)] {
        events->emit(channel, payload);
      }).detach();
      return responder.succeed("null");
    }
    responder.fail_with("Command " + command + " not found");
  }

  bool setup_ran = false;

 private:
  std::shared_ptr<PageEvents> events_;
};

}  // namespace

int main(int argc, char** argv) {
  // WebKitWebDriver drops the browser's output; the test reads it from here.
  if (const char* log = std::getenv("QV_TEST_STDERR")) {
    if (std::FILE* file = std::freopen(log, "a", stderr)) std::setvbuf(file, nullptr, _IONBF, 0);
  }
  std::fprintf(stderr, "shell host started pid=%d\n", static_cast<int>(::getpid()));
  const ShellConfig config = build_application_context();
  auto events = std::make_shared<PageEvents>();
  EchoHandler handler(events);
  ShellOptions options;
  options.arguments.assign(argv, argv + argc);
  // The driver starts the window with its own environment; a test that needs
  // a data folder of its own names it here.
  std::string hold_setup;
  for (const std::string& argument : options.arguments) {
    if (argument.starts_with("--data-home=")) ::setenv("XDG_DATA_HOME", argument.substr(12).c_str(), 1);
    if (argument.starts_with("--hold-setup=")) hold_setup = argument.substr(13);
  }
  auto data_dir = qv::platform::user_data_dir(config.identity.identifier, qv::platform::DataDirEnvironment::from_process());
  if (!data_dir.ok()) {
    std::fprintf(stderr, "shell host: %s\n", data_dir.error().c_str());
    return 1;
  }
  options.data_dir = *data_dir;
  options.image_roots = {options.data_dir / "thumbnails"};
  ShellHooks hooks;
  hooks.setup = [&handler, hold_setup]() -> qv::Status {
    // --hold-setup=<named pipe>: the set-up waits until the test has opened
    // it for writing and closed it again.
    if (!hold_setup.empty()) {
      if (std::FILE* pipe = std::fopen(hold_setup.c_str(), "rb")) {
        while (std::fgetc(pipe) != EOF) {
        }
        std::fclose(pipe);
      }
    }
    if (std::getenv("QV_TEST_FAIL_SETUP") != nullptr) return qv::fail("the test asked the set-up to fail");
    handler.setup_ran = true;
    return {};
  };
  hooks.before_restart = [] { std::fprintf(stderr, "shell host restarting\n"); };
  return run_shell(config, options, handler, events, std::move(hooks));
}
