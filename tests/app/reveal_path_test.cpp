// Revealing paths through the command host: a private session bus
// (dbus-daemon) with a fake file manager owning org.freedesktop.FileManager1,
// and, with none on the bus, the default folder handler of a private desktop
// set-up. The host runs as a child process so its bus and handler lookups see
// only the environment the test gives it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <optional>
#include <mutex>
#include <thread>

#include "model_download/scoped_env.h"
#include "core/unique_fd.h"
#include "platform/fd_io.h"
#include "platform/process_spawn.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using platform::LineReader;
using platform::spawn_with_pipes;

// Bounds the two polling loops below: the wait for the handler's output file and the wait for the
// handler's process to disappear.
constexpr auto kRevealDeadline = std::chrono::seconds(20);

// GDBus checks incoming calls against this description before passing them on, so on_call can
// unpack its parameters as a string array and a string without testing the type first.
const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

// A session bus of the test's own, and a fake file manager on it that records
// each call as "Method uri".
class PrivateBus {
 public:
  // With --nofork the daemon stays the direct child that the destructor kills. It prints its
  // address on stdout once it is set up, so the blocking read of one line yields the address and
  // also serves as the wait for readiness.
  explicit PrivateBus(const fs::path& dir) {
    auto daemon = spawn_with_pipes({"/usr/bin/dbus-daemon",
                                    {"--session", "--nofork", "--print-address=1",
                                     "--address=unix:path=" + (dir / "bus").string()}});
    if (!daemon.ok()) {
      ADD_FAILURE() << daemon.error();
      return;
    }
    daemon_.emplace(std::move(daemon).value());
    // The pipe's read end moves into a member so that it stays open after the constructor; the
    // local LineReader only borrows the descriptor.
    output_ = daemon_->take_stdout_pipe();
    LineReader reader(output_.get());
    auto line = reader.next_line();
    if (line.ok() && line->has_value()) address_ = **line;
    EXPECT_FALSE(address_.empty());
  }

  // The file manager goes first, so that its thread closes its connection while the daemon is
  // still there.
  ~PrivateBus() {
    stop_file_manager();
    if (daemon_) (void)daemon_->kill();
  }

  const std::string& address() const { return address_; }

  // Runs the fake file manager on a thread with its own main context and returns once the request
  // for the bus name is decided. A host started afterwards therefore finds an owner.
  void start_file_manager() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> owned;
    auto owned_future = owned.get_future();
    thread_ = std::thread([this, &owned] {
      // GDBus delivers calls for an object in the context that was the thread default when the
      // object was registered. Without this push they would go to the global default context,
      // which nothing here iterates, and on_call would not run.
      g_main_context_push_thread_default(context_);
      GError* error = nullptr;
      connection_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (connection_ == nullptr) {
        g_error_free(error);
        owned.set_value(false);
        return;
      }
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&PrivateBus::on_call, nullptr, nullptr, {}};
      // The object is registered before the name is requested, so a client that sees the name
      // owned also finds the object behind it.
      g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // Flag 4 tells the bus not to queue the request if the name is taken, and reply 1 means this
      // connection is the primary owner. A missing reply leaves result at 0, which counts as not
      // owned.
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint32 result = 0;
      if (reply != nullptr) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
      }
      owned.set_value(result == 1);
      g_main_loop_run(loop_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      g_main_context_pop_thread_default(context_);
    });
    EXPECT_TRUE(owned_future.get());
  }

  // Does nothing if no thread was started or it was already joined, so the destructor can call it
  // in tests without a file manager. The join must come before the unrefs, because the thread uses
  // the loop and context until it ends.
  void stop_file_manager() {
    if (!thread_.joinable()) return;
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Hands out a copy made under the lock, since on_call appends from the file manager's thread.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Adds one entry per URI, so one call with two URIs gives two entries. They are stored before
  // the reply is sent, so a caller that waited for the reply can rely on them being in calls().
  // The "&s" strings are borrowed from the parameters and must not be freed; only the iterator is.
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<PrivateBus*>(self_ptr);
    GVariantIter* uris = nullptr;
    const char* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const char* uri = nullptr;
    {
      std::lock_guard lock(self->mutex_);
      while (g_variant_iter_next(uris, "&s", &uri)) self->calls_.push_back(std::string(method) + " " + uri);
    }
    g_variant_iter_free(uris);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  std::optional<platform::ChildProcess> daemon_;
  UniqueFd output_;
  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Gives the escaped form that clients send: a file named "chair one.jpg" ends in
// "chair%20one.jpg".
std::string uri_of(const fs::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string text(uri);
  g_free(uri);
  g_object_unref(file);
  return text;
}

// One command host session: a line in, its answer line out.
class Host {
 public:
  explicit Host(const fs::path& data) {
    auto child = spawn_with_pipes({QV_COMMAND_HOST_PATH, {data.string()}});
    if (!child.ok()) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_.emplace(std::move(child).value());
    output_ = child_->take_stdout_pipe();
    reader_.emplace(output_.get());
  }

  // Every request uses id 1, which is unambiguous because each call waits for its answer before
  // the next is sent. Output lines with another beginning are skipped, and end of output or a read
  // error gives "(no answer)". The path goes into the JSON unescaped, so it must hold no quotes or
  // backslashes.
  std::string reveal(const fs::path& path) {
    std::string line = std::string(R"({"id":1,"cmd":"app_reveal_path","args":{"path":")") + path.string() + "\"}}\n";
    EXPECT_TRUE(platform::write_to_pipe(child_->stdin_pipe().get(), line).ok());
    for (;;) {
      auto answer = reader_->next_line();
      if (!answer.ok() || !answer->has_value()) return "(no answer)";
      if ((*answer)->rfind(R"({"id":1)", 0) == 0) return **answer;
    }
  }

  pid_t pid() const { return child_->pid(); }

 private:
  std::optional<platform::ChildProcess> child_;
  UniqueFd output_;
  std::optional<LineReader> reader_;
};

class RevealPath : public ::testing::Test {
 protected:
  // XDG_DATA_DIRS names a folder that is not created, which keeps the machine's installed desktop
  // entries out of the handler lookup.
  RevealPath()
      : bus_(dir_.path()),
        bus_env_("DBUS_SESSION_BUS_ADDRESS", bus_.address()),
        data_home_("XDG_DATA_HOME", (dir_.path() / "share").string()),
        data_dirs_("XDG_DATA_DIRS", (dir_.path() / "no-share").string()),
        config_home_("XDG_CONFIG_HOME", (dir_.path() / "config").string()) {
    fs::create_directories(folder_);
    testing::write_file(file_, "jpeg");
    // A folder handler of the test's own, recording what it was given.
    fs::create_directories(dir_.path() / "share" / "applications");
    fs::create_directories(dir_.path() / "config");
    // The script writes its arguments one per line, then its pid, to a temporary file and renames
    // that to opened_. The rename makes the finished file appear in one step, so handler_lines()
    // cannot read half of it.
    testing::write_file(handler_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (dir_.path() / "opened.tmp").string() +
                                      "\necho $$ >> " + (dir_.path() / "opened.tmp").string() + "\nmv " +
                                      (dir_.path() / "opened.tmp").string() + " " + opened_.string() + "\n");
    fs::permissions(handler_, fs::perms::owner_all);
    testing::write_file(dir_.path() / "share" / "applications" / "test-folders.desktop",
                        "[Desktop Entry]\nType=Application\nName=Folders\nExec=" + handler_.string() +
                            " %U\nMimeType=inode/directory;\n");
    testing::write_file(dir_.path() / "config" / "mimeapps.list",
                        "[Default Applications]\ninode/directory=test-folders.desktop\n");
  }

  // What the folder handler was given (its last line is its pid), waiting
  // until it wrote it.
  std::vector<std::string> handler_lines() {
    // If the deadline passes, the file cannot be opened and the result is empty, which fails the
    // caller's size check.
    auto deadline = std::chrono::steady_clock::now() + kRevealDeadline;
    while (!fs::exists(opened_) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::vector<std::string> lines;
    std::ifstream in(opened_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Declaration order matters: the bus puts its socket in dir_, and bus_env_ needs the address the
  // bus has already read.
  testing::TempDir dir_;
  PrivateBus bus_;
  testing::ScopedEnv bus_env_;
  testing::ScopedEnv data_home_;
  testing::ScopedEnv data_dirs_;
  testing::ScopedEnv config_home_;
  fs::path folder_ = dir_.path() / "photos";
  fs::path file_ = folder_ / "chair one.jpg";
  fs::path handler_ = dir_.path() / "open-folder";
  fs::path opened_ = dir_.path() / "opened.txt";
};

TEST_F(RevealPath, AsksTheFileManagerOnTheSessionBus) {
  bus_.start_file_manager();
  Host host(dir_.path() / "data");
  EXPECT_EQ(host.reveal(file_), R"({"id":1,"ok":")" + file_.string() + "\"}");
  EXPECT_EQ(host.reveal(folder_), R"({"id":1,"ok":")" + folder_.string() + "\"}");
  // The missing file must add no bus call: the list below holds exactly the two earlier ones.
  EXPECT_EQ(host.reveal(folder_ / "missing.jpg"), R"({"id":1,"err":"file does not exist"})");
  EXPECT_EQ(bus_.calls(), (std::vector<std::string>{"ShowItems " + uri_of(file_), "ShowFolders " + uri_of(folder_)}));
  EXPECT_FALSE(fs::exists(opened_));
}

TEST_F(RevealPath, WithoutAFileManagerOpensTheParentFolderAndLeavesNoZombie) {
  Host host(dir_.path() / "data");
  EXPECT_EQ(host.reveal(file_), R"({"id":1,"ok":")" + file_.string() + "\"}");
  auto lines = handler_lines();
  // One folder and the pid make two lines. The check is fatal because lines[1] is used below.
  ASSERT_EQ(lines.size(), 2u);
  // The folder, never the file itself.
  EXPECT_TRUE(lines[0] == uri_of(folder_) || lines[0] == folder_.string()) << lines[0];
  // The handler has ended and nobody is left to reap it: it is gone, not a
  // zombie child of the host.
  const fs::path proc = fs::path("/proc") / lines[1];
  auto deadline = std::chrono::steady_clock::now() + kRevealDeadline;
  bool zombie = false;
  // The handler writes its pid before it runs mv, so it may still be alive for a moment here;
  // hence the polling. A zombie keeps its /proc entry, so the loop then runs to the deadline and
  // the failure message tells the two cases apart.
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat(proc / "stat");
    std::string pid, name, state;
    // The stat line starts like "123 (open-folder) S". Splitting at spaces works because the
    // script's name has none.
    if (!(stat >> pid >> name >> state)) break;  // gone
    zombie = state == "Z";
    std::this_thread::yield();
  }
  EXPECT_FALSE(fs::exists(proc)) << (zombie ? "left as a zombie" : "still running");
}

}  // namespace
}  // namespace qv::app
