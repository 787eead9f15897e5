// See run_shell.h. The window, the two schemes, the bridge and the automation
// hook-up; the shell's own operations are in shell_commands.cpp.
#include "shell/run_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/program_entry.h"
#include "core/json_reader.h"
#include "core/os_error.h"
#include "shell/bridge_message.h"
#include "shell/bridge_script.h"
#include "shell/embedded_files.h"
#include "shell/image_scope.h"
#include "shell/main_thread.h"
#include "shell/page_lookup.h"
#include "shell/shell_state.h"
#include "shell/single_instance.h"

namespace qv::shell {
namespace {


// ---- Scheme answers --------------------------------------------------------

void finish_with(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status,
                 std::string_view mime, const std::vector<std::pair<std::string, std::string>>& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  const std::string type(mime);
  // Navigation reads the content type, fetch() reads the header: set both.
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(soup_headers, "Content-Type", type.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_with_text(WebKitURISchemeRequest* request, int status, const std::string& text,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish_with(request, stream, static_cast<gint64>(text.size()), status, "text/plain; charset=utf-8", headers);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = find_page_file(embedded_page_files(), raw_path != nullptr ? raw_path : "/");
  if (file == nullptr) return finish_with_text(request, 404, "not found", {});
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(),
                                                              static_cast<gssize>(file->bytes.size()), nullptr);
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy", shell->config.content_security_policy},
      {"X-Content-Type-Options", "nosniff"},
  };
  finish_with(request, stream, static_cast<gint64>(file->bytes.size()), 200, mime_type_for_path(file->path), headers);
}

constexpr const char* kImageRefused = "not found";

void on_image_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Access-Control-Allow-Origin", shell->origin},
      {"X-Content-Type-Options", "nosniff"},
  };
  // The path straight from the address, still encoded: decoding it here lets
  // an encoded "/" or ".." be refused rather than silently reshaped.
  // Every refusal gets one answer that names nothing: a page script must not
  // learn from the status or the text which files exist outside the scope.
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = shell->config.image_scheme + "://localhost";
  if (uri.compare(0, prefix.size(), prefix) != 0 || uri.size() == prefix.size() || uri[prefix.size()] != '/') {
    return finish_with_text(request, 404, kImageRefused, headers);
  }
  std::string encoded = uri.substr(prefix.size());
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  auto path = decode_image_url_path(encoded);
  if (!path.ok()) return finish_with_text(request, 404, kImageRefused, headers);
  auto file = shell->scope.read(*path);
  if (!file.ok()) return finish_with_text(request, 404, kImageRefused, headers);
  const std::size_t size = file->bytes.size();
  GBytes* bytes = g_bytes_new(file->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish_with(request, stream, static_cast<gint64>(size), 200, mime_type_for_path(file->real_path), headers);
}

// ---- Bridge ----------------------------------------------------------------

// One page call waiting for its answer. Created and destroyed on the main
// thread only (WebKit's objects are not thread-safe).
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

struct ReplyTask {
  std::unique_ptr<PendingReply> pending;
  Result<std::string> answer;
};

gboolean deliver_reply(gpointer data) {
  auto* task = static_cast<ReplyTask*>(data);
  std::string envelope;
  if (task->answer.ok()) {
    JsonReadOptions options;
    options.positions = JsonPositions::kOmit;
    envelope = parse_json(*task->answer, options).ok() ? success_envelope(*task->answer)
                                                        : failure_envelope("command answered invalid JSON");
  } else {
    envelope = failure_envelope(task->answer.error());
  }
  JSCValue* value = jsc_value_new_from_json(task->pending->context, envelope.c_str());
  webkit_script_message_reply_return_value(task->pending->reply, value);
  g_object_unref(value);
  return G_SOURCE_REMOVE;
}

Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
  // The pending reply travels by raw pointer into exactly one task, which the
  // main loop runs and frees: WebKit's objects are never released elsewhere.
  return Responder([pending](Result<std::string> answer) {
    auto* task = new ReplyTask{std::unique_ptr<PendingReply>(pending), std::move(answer)};
    post_to_main_thread(deliver_reply, task, [](gpointer data) { delete static_cast<ReplyTask*>(data); });
  });
}

bool from_own_page(ShellState& shell) {
  const char* uri = webkit_web_view_get_uri(shell.view);
  return uri != nullptr && is_below_origin(uri, shell.origin);
}

void dispatch_command(ShellState& shell, std::string command, std::string args_json, Responder responder) {
  try {
    shell.handler.handle(std::move(command), std::move(args_json), std::move(responder));
  } catch (const std::exception& error) {
    // The responder (if the handler did not keep it) has answered by now;
    // a command's failure must not end the program.
    std::fprintf(stderr, "Quorvel: command failed: %s\n", error.what());
  }
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  Responder responder = make_responder(reply, jsc_value_get_context(value));
  if (!from_own_page(*shell)) {
    responder.fail_with("the shell answers only its own page");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    responder.fail_with("invalid bridge message: not a string");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto message = parse_bridge_message(text != nullptr ? text : "");
  g_free(text);
  if (!message.ok()) {
    responder.fail_with(message.error());
    return TRUE;
  }
  if (message->command.starts_with("shell:")) {
    try {
      handle_shell_command(*shell, message->command, message->args_json, std::move(responder));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Quorvel: command failed: %s\n", error.what());
    }
  } else if (!shell->setup_done) {
    // No command runs before the set-up has ended; the page meanwhile shows
    // its opening state.
    shell->held_commands.push_back({std::move(message->command), std::move(message->args_json), std::move(responder)});
  } else {
    dispatch_command(*shell, std::move(message->command), std::move(message->args_json), std::move(responder));
  }
  return TRUE;
}

// ---- Start-up set-up -------------------------------------------------------
// The set-up runs on a thread of its own while the window already shows the
// page, so a large catalogue's preparation never leaves the window blank.

[[noreturn]] void end_with_failed_setup(const std::string& cause) {
  std::fprintf(stderr, "Quorvel: start-up set-up failed: %s\n", cause.c_str());
  std::fflush(stderr);
  std::_Exit(kFatalExitStatus);
}

gboolean begin_restart(gpointer data) {
  auto* state = static_cast<ShellState*>(data);
  if (!state->setup_done) {
    // The stop hook would shut the application down under the running
    // set-up: the restart begins once the set-up has ended.
    state->restart_after_setup = true;
    return G_SOURCE_REMOVE;
  }
  state->restart_after_setup = false;
  if (state->hooks.before_restart) state->hooks.before_restart();
  if (state->window != nullptr) gtk_widget_destroy(state->window);
  return G_SOURCE_REMOVE;
}

gboolean on_setup_finished(gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  shell->setup_done = true;
  std::vector<HeldCommand> held = std::move(shell->held_commands);
  shell->held_commands.clear();
  for (HeldCommand& command : held) {
    dispatch_command(*shell, std::move(command.command), std::move(command.args_json), std::move(command.responder));
  }
  std::vector<Responder> waiters = std::move(shell->ready_waiters);
  shell->ready_waiters.clear();
  for (Responder& waiter : waiters) waiter.succeed("null");
  if (shell->restart_after_setup) begin_restart(shell);
  return G_SOURCE_REMOVE;
}

void start_setup(ShellState& shell) {
  if (!shell.hooks.setup) {
    shell.setup_end.mark();
    return;
  }
  shell.setup_done = false;
  // The thread may reach `shell`: run_shell waits for the set-up's end
  // before it returns.
  auto spawned = shell.background.spawn([&shell] {
    Status ready;
    try {
      ready = shell.hooks.setup();
    } catch (const std::exception& error) {
      ready = fail(error.what());
    }
    if (!ready.ok()) end_with_failed_setup(ready.error());
    post_to_main_thread(on_setup_finished, &shell, nullptr);
    shell.setup_end.mark();
  });
  if (!spawned.ok()) end_with_failed_setup(spawned.error());
}

// ---- Navigation ------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && is_below_origin(uri, shell->origin)) {
    webkit_policy_decision_use(decision);
  } else {
    std::fprintf(stderr, "Quorvel: navigation refused: %s\n", uri != nullptr ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// ---- Drag and drop ---------------------------------------------------------
// Handlers run before WebKit's own and return FALSE, so the page still gets
// its DOM drag events.

void emit_all(ShellState& shell, const std::vector<PageEvent>& events) {
  for (const PageEvent& event : events) shell.events->emit(event.channel, event.payload_json);
}

void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint, gpointer user) {
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;
  std::vector<std::string> list;
  for (gchar** uri = uris; *uri != nullptr; ++uri) list.emplace_back(*uri);
  g_strfreev(uris);
  auto* shell = static_cast<ShellState*>(user);
  emit_all(*shell, shell->drag.data(local_paths_from_uris(list), x, y));
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer user) {
  auto* shell = static_cast<ShellState*>(user);
  emit_all(*shell, shell->drag.motion(x, y));
  return FALSE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer user) {
  auto* shell = static_cast<ShellState*>(user);
  shell->drag.leave();
  // GTK sends a leave before every drop: decide once the drop had its turn.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* state = static_cast<ShellState*>(data);
        emit_all(*state, state->drag.settle());
        return G_SOURCE_REMOVE;
      },
      shell);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer user) {
  auto* shell = static_cast<ShellState*>(user);
  emit_all(*shell, shell->drag.drop(x, y));
  return FALSE;
}

// ---- Automation ------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<ShellState*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->config.identity.product_name.c_str());
  webkit_application_info_set_version(info, QV_APP_VERSION_MAJOR, QV_APP_VERSION_MINOR, QV_APP_VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), shell);
}

// ---- Window ----------------------------------------------------------------

void set_window_icon(GtkWindow* window) {
  const auto icon = embedded_window_icon();
  if (icon.size() != static_cast<std::size_t>(kIconSize * kIconSize * 4)) return;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                               kIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

WebKitWebContext* make_context(ShellState& shell) {
  // Local storage and caches under the app's data folder, so they survive
  // restarts and never land in folders named after the binary.
  const std::string data = (shell.options.data_dir / "webview" / "data").string();
  const std::string cache = (shell.options.data_dir / "webview" / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const std::string& scheme : {shell.config.page_scheme, shell.config.image_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  webkit_web_context_register_uri_scheme(context, shell.config.page_scheme.c_str(), on_page_request, &shell,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context, shell.config.image_scheme.c_str(), on_image_request, &shell,
                                         nullptr);
  if (shell.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }
  return context;
}

WebKitWebView* make_view(ShellState& shell) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string allowed = user_script_pattern(shell.origin);
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeHandlerName).c_str(),
                   G_CALLBACK(on_bridge_message), &shell);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // The page copies a path after asking the back end for it, so the write
  // comes after an await, outside the click that asked for it, and WebKit
  // refuses clipboard writes without a user gesture. Only the embedded page
  // ever runs in this view (navigation elsewhere is refused).
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", shell.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), &shell);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &shell);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), &shell);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &shell);
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     auto* state = static_cast<ShellState*>(data);
                     if (state->window != nullptr) gtk_widget_destroy(state->window);
                   }),
                   &shell);
  return view;
}

void make_window(ShellState& shell) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), shell.config.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), shell.config.window.width, shell.config.window.height);
  GdkGeometry hints{};
  hints.min_width = shell.config.window.min_width;
  hints.min_height = shell.config.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_widget_set_name(window, shell.config.window.label.c_str());
  set_window_icon(GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* state = static_cast<ShellState*>(data);
                     state->window = nullptr;
                     state->events->attach(nullptr);
                     gtk_main_quit();
                   }),
                   &shell);
  shell.window = window;
}

std::filesystem::path own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

bool has_argument(const std::vector<std::string>& arguments, std::string_view wanted) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == wanted) return true;
  }
  return false;
}

[[noreturn]] void re_execute(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "Quorvel: restart failed: %s\n", os_error_text(errno).c_str());
  std::_Exit(kFatalExitStatus);
}

}  // namespace

void request_restart(ShellState& shell) {
  if (shell.restart_requested) return;
  shell.restart_requested = true;
  // After the answer has gone out: leave the loop from an idle callback.
  g_idle_add(begin_restart, &shell);
}

void answer_when_ready(ShellState& shell, Responder responder) {
  if (shell.setup_done) return responder.succeed("null");
  shell.ready_waiters.push_back(std::move(responder));
}

int run_shell(const ShellConfig& config, const ShellOptions& options, CommandHandler& handler,
              std::shared_ptr<PageEvents> events, ShellHooks hooks) {
  // A second start hands over its arguments (which the running instance
  // ignores) and ends before it builds anything.
  char* cwd = ::getcwd(nullptr, 0);
  SecondStart start{options.arguments, cwd != nullptr ? cwd : ""};
  std::free(cwd);
  auto guard = InstanceGuard::claim(options.data_dir, start, [](SecondStart) {
    // The running instance leaves its window as it is: nothing is shown,
    // raised, opened or recorded.
  });
  if (!guard.ok()) {
    std::fprintf(stderr, "Quorvel: single-instance guard failed: %s\n", guard.error().c_str());
    return kFatalExitStatus;
  }
  if (*guard == nullptr) return 0;

  UpdaterOptions updater_options;
  updater_options.settings = config.updater;
  updater_options.current_version = config.identity.version;
  updater_options.install_path = own_executable();

  ShellState shell(config, options, handler, events, std::move(hooks), std::move(updater_options));
  shell.automation = has_argument(options.arguments, kAutomationSwitch);
  const bool development = has_argument(options.arguments, kDevServerSwitch);
  shell.origin = app_origin(config, development);

  g_set_prgname(config.identity.package_name.c_str());
  g_set_application_name(config.identity.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Quorvel: cannot open the display\n");
    return kFatalExitStatus;
  }
  shell.context = make_context(shell);
  shell.view = make_view(shell);
  make_window(shell);
  gtk_widget_show_all(shell.window);
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));
  events->attach(shell.view);

  const std::string start_uri = start_address(config, development);
  webkit_web_view_load_uri(shell.view, start_uri.c_str());
  start_setup(shell);
  gtk_main();

  events->attach(nullptr);
  shell.background.close();
  // A window closed during the set-up: the caller shuts the application down
  // once this returns, so the set-up ends first (a failure still ends the
  // process as above). A restart that had not begun yet is dropped: the
  // close came after it.
  shell.setup_end.wait();
  if (shell.restart_after_setup) shell.restart_requested = false;
  (void)shell.background.join_within(kBackgroundJoinWait);
  g_object_unref(shell.context);
  if (shell.restart_requested) {
    guard->reset();  // the new program takes the lock
    re_execute(options.arguments);
  }
  return 0;
}

}  // namespace qv::shell
