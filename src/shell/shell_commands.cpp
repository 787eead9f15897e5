// The page's shell operations (names starting with "shell:"): app name and
// version, the open dialog, the opener, restart and the updater. Each answers
// through its Responder; the blocking ones (the updater) run on a thread of
// their own and never hold the main loop.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "shell/dialog_options.h"
#include "shell/shell_state.h"
#include "shell/url_opener.h"

namespace qv::shell {
namespace {

// Turns a command name and its JSON arguments into one answer to the page. handle_shell_command at
// the end picks the operation; simple ones answer at once, while the chooser and the opener finish
// in a GLib callback and the update check and install on a background thread. The responder is
// therefore moved along with the work, into a heap object or a lambda, until the answer is known.
// Argument texts and values are read before the handler returns, since the parsed JSON lives only
// that long.
std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// Folds a parse failure and a non-object value into one error, so callers may use find() on any
// successful result.
Result<JsonValue> read_args(const std::string& args_json) {
  JsonReadOptions options;
  options.positions = JsonPositions::kOmit;
  auto parsed = parse_json(args_json, options);
  if (!parsed.ok() || !parsed->is_object()) return fail("arguments are not an object");
  return parsed;
}

// ---- Open dialog -----------------------------------------------------------

struct DialogRun {
  // Borrowed, so the shell must outlive an open chooser: the response handler reaches the image
  // scope through it.
  ShellState* shell;
  DialogOptions options;
  Responder responder;
  // Holds the reference returned by gtk_file_chooser_native_new; on_dialog_response releases it.
  GtkFileChooserNative* chooser;
};

// Shared end of the native and the automated chooser. An empty `paths` stands for a cancelled one.
void answer_dialog(ShellState& shell, const DialogOptions& options, const std::vector<std::string>& paths,
                   Responder& responder) {
  // A reference image the user picked may be shown by the page.
  if (!options.directory) {
    // Done before the answer, so the page can request the image as soon as it learns the path. The
    // result is dropped: a file that cannot be allowed is still reported as picked. Folder picks
    // add nothing to the scope.
    for (const std::string& path : paths) (void)shell.scope.allow_file(path);
  }
  responder.succeed(dialog_answer_json(options, paths));
}

// Runs once the user closes the chooser, long after open_dialog returned, and owns `data`: it
// answers, then frees the chooser and the run.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* run = static_cast<DialogRun*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The caller owns both the list and its strings, so each name is copied and freed in the loop
    // and the list itself afterwards.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item != nullptr; item = item->next) {
      paths.emplace_back(static_cast<char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(files);
  }
  answer_dialog(*run->shell, run->options, paths, run->responder);
  g_object_unref(run->chooser);
  delete run;
}

// Under automation the native chooser cannot be driven (it is not part of
// the web view), so a driven session may name the answer in a file instead:
// one path per line, taken once (the file is removed), a missing file being
// a cancelled chooser. Only with the automation switch, which already hands
// the whole window to the driver.
bool answer_dialog_for_automation(ShellState& shell, const DialogOptions& options, Responder& responder) {
  const char* answer_file = std::getenv(kAutomationDialogAnswerVariable);
  if (!shell.automation || answer_file == nullptr || answer_file[0] == '\0') return false;
  std::vector<std::string> paths;
  std::ifstream in(answer_file);
  // When the file cannot be opened the stream is already false, the loop is skipped and the answer
  // has no paths.
  for (std::string line; in && std::getline(in, line);) {
    if (!line.empty()) paths.push_back(line);
  }
  in.close();
  // Without the removal, the next chooser would get the same answer again.
  std::remove(answer_file);
  std::fprintf(stderr, "Quorvel: automation answered the %s chooser \"%s\" with %zu path(s)\n",
               options.directory ? "folder" : "file", options.title.c_str(), paths.size());
  answer_dialog(shell, options, paths, responder);
  return true;
}

void open_dialog(ShellState& shell, const std::string& args_json, Responder responder) {
  auto options = parse_dialog_options(args_json);
  if (!options.ok()) return responder.fail_with(options.error());
  // The responder goes by reference here and is moved only into the DialogRun below, because this
  // call may decline to answer.
  if (answer_dialog_for_automation(shell, *options, responder)) return;
  const bool directory = options->directory;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      options->title.c_str(), GTK_WINDOW(shell.window),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options->multiple);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), options->can_create_directories);
  // Limits the choice to local files, which have the file names that on_dialog_response asks for.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  for (const DialogFilter& filter : options->filters) {
    // A new filter has a floating reference that the chooser takes over in add_filter, so it needs
    // no unref here.
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& pattern : filter.patterns) gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), gtk_filter);
  }
  // Takes over the options and the responder; neither may be used in this function after this
  // line.
  auto* run = new DialogRun{&shell, std::move(options).value(), std::move(responder), chooser};
  g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), run);
  // Returns at once without waiting for the user; the answer comes through the "response" signal.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// ---- Opener ----------------------------------------------------------------

void open_url(ShellState& shell, const std::string& args_json, Responder responder) {
  auto args = read_args(args_json);
  // Points into `args`, which must stay alive until the text has been checked.
  const JsonValue* url = args.ok() ? args->find("url") : nullptr;
  if (url == nullptr || !url->is_string()) return responder.fail_with("shell:open_url needs a `url` text");
  auto address = check_openable(url->string_value(), shell.config.opener_rules);
  if (!address.ok()) return responder.fail_with(address.error());
  // The C callback receives only a plain pointer, so the responder waits on the heap until the
  // launch finishes.
  auto* held = new Responder(std::move(responder));
  g_app_info_launch_default_for_uri_async(
      address->c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // Takes ownership back, so the responder is freed whether the launch succeeded or failed.
        std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          responder->succeed("null");
        } else {
          responder->fail_with(std::string("cannot open the address: ") + (error ? error->message : "unknown error"));
          g_clear_error(&error);
        }
      },
      held);
}

// ---- Updater ---------------------------------------------------------------

// Starts `body` in the shell's group. A body that did not start is dropped
// with its responder, which answers for it.
template <typename Body>
void start_background(ShellState& shell, Body body) {
  // std::function needs a copyable target, while a body may hold things that can only be moved;
  // the shared pointer makes the wrapper copyable and keeps a single body.
  auto started = shell.background.spawn(std::function<void()>(
      [body = std::make_shared<Body>(std::move(body))] { (*body)(); }));
  if (!started.ok()) std::fprintf(stderr, "Quorvel: command failed: %s\n", started.error().c_str());
}

void update_check(ShellState& shell, const std::string& args_json, Responder responder) {
  auto args = read_args(args_json);
  std::chrono::milliseconds timeout{10'000};
  if (args.ok()) {
    if (const JsonValue* ms = args->find("timeoutMs"); ms != nullptr && ms->kind() == JsonKind::kUnsigned) {
      // Capped while still an unsigned number, so a huge value cannot overflow the duration:
      // 300000 becomes 120000 ms. A missing, negative or non-numeric value keeps the default of 10
      // seconds.
      timeout = std::chrono::milliseconds(std::min<std::uint64_t>(ms->unsigned_value(), 120'000));
    }
  }
  // Captures the updater and the responder but not `shell` or `args`, as the body runs after this
  // function has returned.
  start_background(shell, [updater = shell.updater, timeout, responder = std::move(responder)]() mutable {
    try {
      auto checked = updater->check(timeout);
      if (!checked.ok()) return responder.fail_with(checked.error());
      // No newer release is a success with null, which the page can tell apart from a failed
      // check.
      if (!checked->has_value()) return responder.succeed("null");
      responder.succeed(offer_json((*checked)->first, (*checked)->second));
    } catch (const std::exception& error) {
      responder.fail_with(std::string("update check failed: ") + error.what());
    }
  });
}

// Inserts `data_json` unescaped, so it must already be valid JSON. "Progress" with
// {"chunkLength":4096} gives {"event":"Progress","data":{"chunkLength":4096}}; empty data leaves
// the member out, as in {"event":"Finished"}.
std::string progress_event(std::string_view event, std::string_view data_json) {
  std::string out = "{\"event\":" + json_string(event);
  if (!data_json.empty()) out += ",\"data\":" + std::string(data_json);
  return out + "}";
}

// Requires the handle that update_check returned; the progress channel is optional, and without it
// the install runs silently.
void update_install(ShellState& shell, const std::string& args_json, Responder responder) {
  auto args = read_args(args_json);
  const JsonValue* rid = args.ok() ? args->find("rid") : nullptr;
  const JsonValue* channel = args.ok() ? args->find("progressChannel") : nullptr;
  if (rid == nullptr || rid->kind() != JsonKind::kUnsigned) {
    return responder.fail_with("shell:update_install needs the `rid` of a check");
  }
  std::string progress_channel = channel != nullptr && channel->is_string() ? channel->string_value() : "";
  start_background(shell, [updater = shell.updater, events = shell.events, handle = rid->unsigned_value(),
                           progress_channel = std::move(progress_channel),
                           responder = std::move(responder)]() mutable {
    try {
      // Its callbacks stay empty when no channel was named.
      UpdateProgress progress;
      if (!progress_channel.empty()) {
        // Capturing by reference is enough because install() blocks until the download is over,
        // while the lambda's own captures are still alive. An unknown length is sent as null.
        progress.started = [&](std::optional<std::uint64_t> length) {
          events->emit(progress_channel,
                       progress_event("Started", "{\"contentLength\":" +
                                                     (length ? std::to_string(*length) : std::string("null")) + "}"));
        };
        progress.progress = [&](std::uint64_t chunk) {
          events->emit(progress_channel, progress_event("Progress", "{\"chunkLength\":" + std::to_string(chunk) + "}"));
        };
        progress.finished = [&] { events->emit(progress_channel, progress_event("Finished", "")); };
      }
      auto installed = updater->install(handle, progress);
      if (!installed.ok()) return responder.fail_with(installed.error());
      responder.succeed("null");
    } catch (const std::exception& error) {
      responder.fail_with(std::string("update install failed: ") + error.what());
    }
  });
}

// Answers null even for a missing or outdated `rid`, so closing twice is harmless. It needs no
// thread, since Updater::close only takes a short lock.
void update_close(ShellState& shell, const std::string& args_json, Responder responder) {
  auto args = read_args(args_json);
  const JsonValue* rid = args.ok() ? args->find("rid") : nullptr;
  if (rid != nullptr && rid->kind() == JsonKind::kUnsigned) shell.updater->close(rid->unsigned_value());
  responder.succeed("null");
}

}  // namespace

void handle_shell_command(ShellState& shell, const std::string& name, const std::string& args_json,
                          Responder responder) {
  if (name == "shell:app_name") return responder.succeed(json_string(shell.config.identity.product_name));
  if (name == "shell:app_version") return responder.succeed(json_string(shell.config.identity.version));
  if (name == "shell:open_dialog") return open_dialog(shell, args_json, std::move(responder));
  if (name == "shell:open_url") return open_url(shell, args_json, std::move(responder));
  if (name == "shell:backend_ready") return answer_when_ready(shell, std::move(responder));
  if (name == "shell:restart") {
    // The answer must come before the request, because a restart replaces the process and nothing
    // could be sent afterwards.
    responder.succeed("null");
    return request_restart(shell);
  }
  if (name == "shell:update_check") return update_check(shell, args_json, std::move(responder));
  if (name == "shell:update_install") return update_install(shell, args_json, std::move(responder));
  if (name == "shell:update_close") return update_close(shell, args_json, std::move(responder));
  // Reached only by names that matched none of the above, since each branch returns; a new command
  // must be added before this line.
  responder.fail_with("Command " + name + " not found");
}

}  // namespace qv::shell
