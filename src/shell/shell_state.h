// Inside the shell: what the window, the bridge and the shell's own
// operations share. Main thread only, except where a member says otherwise.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <string>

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
  // The update check and install threads. Closed and joined (within
  // kBackgroundJoinWait) once the window has closed.
  ThreadGroup background;  // any thread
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

// Ends the main loop so that run_shell re-executes the program.
void request_restart(ShellState& shell);

}  // namespace qv::shell
