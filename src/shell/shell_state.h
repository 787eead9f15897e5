// Inside the shell: what the window, the bridge and the shell's own
// operations share. Main thread only, except where a member says otherwise.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/thread_group.h"
#include "shell/command_handler.h"
#include "shell/drag_events.h"
#include "shell/image_scope.h"
#include "shell/page_events.h"
#include "shell/run_shell.h"
#include "shell/self_update.h"
#include "shell/shell_config.h"

namespace qv::shell {

// How long the closing shell waits for an update check or install still
// running; what is left then ends with the process.
inline constexpr std::chrono::milliseconds kBackgroundJoinWait{std::chrono::seconds(5)};

// A page command that arrived while the start-up set-up was still running:
// handed to the command handler, in arrival order, once the set-up is done.
struct HeldCommand {
  std::string command;
  std::string args_json;
  Responder responder;
};

// Whether the start-up set-up (on its own thread) has ended. Any thread.
class SetupEnd {
 public:
  void mark() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ended_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

struct ShellState {
  ShellState(const ShellConfig& shell_config, const ShellOptions& shell_options, CommandHandler& command_handler,
             std::shared_ptr<PageEvents> page_events, ShellHooks shell_hooks, UpdaterOptions updater_options)
      : config(shell_config),
        options(shell_options),
        handler(command_handler),
        events(std::move(page_events)),
        hooks(std::move(shell_hooks)),
        scope(options.image_roots),
        updater(std::make_shared<Updater>(std::move(updater_options))) {}

  const ShellConfig& config;
  ShellOptions options;
  CommandHandler& handler;
  std::shared_ptr<PageEvents> events;  // any thread
  ShellHooks hooks;
  ImageScope scope;                  // any thread
  std::shared_ptr<Updater> updater;  // any thread
  // The start-up set-up, update check and install threads. Once the window
  // has closed: closed, the set-up waited for (however long it takes: the
  // application it sets up must not be shut down under it), the rest joined
  // within kBackgroundJoinWait.
  ThreadGroup background;  // any thread
  SetupEnd setup_end;      // any thread
  // False while the set-up runs: page commands are held meanwhile, and the
  // page's "shell:backend_ready" waits.
  bool setup_done = true;
  std::vector<HeldCommand> held_commands;
  std::vector<Responder> ready_waiters;
  // A restart asked for during the set-up happens when it ends.
  bool restart_after_setup = false;
  bool automation = false;
  // The origin of the page the window shows (app_origin): the embedded page's,
  // or the development server's with --dev-server.
  std::string origin;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  bool restart_requested = false;
  DragTracker drag;
};

// Answers one "shell:..." operation of the page.
void handle_shell_command(ShellState& shell, const std::string& name, const std::string& args_json,
                          Responder responder);

// Ends the main loop so that run_shell re-executes the program (once the
// start-up set-up has ended).
void request_restart(ShellState& shell);

// Answers the page's "shell:backend_ready": at once when the set-up has
// ended, else when it ends.
void answer_when_ready(ShellState& shell, Responder responder);

}  // namespace qv::shell
