// The desktop shell's entry: the one window showing the embedded page, with
// its command bridge, events, schemes, dialogs, opener, single-instance
// guard, restart and updater. The application layer calls run_shell from the
// main thread in the application role.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/command_handler.h"
#include "shell/page_events.h"
#include "shell/shell_config.h"

namespace qv::shell {

// With this argument the window accepts a WebDriver session
// (WebKitWebDriver), for the end-to-end tests.
inline constexpr std::string_view kAutomationSwitch = "--automation";
// With this argument the window loads the page's development server
// (ShellConfig::dev_server_origin) instead of the embedded page, and gives the
// bridge and the image scheme to that origin alone. Never on by itself.
inline constexpr std::string_view kDevServerSwitch = "--dev-server";
// With the automation switch only: a file whose lines answer the next open
// chooser in place of the native one (see shell_commands.cpp).
inline constexpr const char* kAutomationDialogAnswerVariable = "QV_AUTOMATION_DIALOG_ANSWER";

struct ShellHooks {
  // Runs once, on a thread of its own, as soon as the window is created and
  // its page is loading. Page commands that arrive meanwhile are held and
  // handed to the command handler, in order, once it has returned; the
  // page's "shell:backend_ready" answers then. A failure ends the process
  // (status 101, with its text on standard error), the window with it. A
  // window closed during the set-up leaves run_shell only once the set-up
  // has ended.
  std::function<Status()> setup;
  // Runs on the main thread before a restart re-executes the program, while
  // the window still exists and after the set-up has ended: stop the
  // background work (threads and worker processes) here.
  std::function<void()> before_restart;
};

struct ShellOptions {
  // The process's arguments, the program path first (a restart re-executes
  // the program with them).
  std::vector<std::string> arguments;
  // The per-user data folder: the single-instance files and the web view's
  // storage live here.
  std::filesystem::path data_dir;
  // Folders whose files the image scheme serves (the thumbnails folder).
  std::vector<std::filesystem::path> image_roots;
};

// Runs the window until it closes; returns the process's exit code: 0 when
// the window closed or another instance already runs (its arguments handed
// over), 101 when the set-up hook or the shell itself failed (with a line on
// standard error). A restart re-executes the program and does not return.
int run_shell(const ShellConfig& config, const ShellOptions& options, CommandHandler& handler,
              std::shared_ptr<PageEvents> events, ShellHooks hooks);

}  // namespace qv::shell
