/*
 * Shows a path in the desktop's file manager. The path is checked and made absolute, then the
 * session bus is asked to show it; if that brings no answer, the default handler for folders is
 * launched instead. Each step blocks the caller, and the timeout bounds only the bus method call.
 * GLib objects, strings and errors are held by owning pointers, so early returns release them.
 */
#include "platform/file_manager.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <memory>

namespace qv::platform {
namespace {

// unique_ptr skips its deleter for null, so these deleters need no null check of their own.
struct GFree {
  void operator()(void* p) const { g_free(p); }
};
struct GUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

using GText = std::unique_ptr<char, GFree>;

// The file: URI of an absolute path; empty when it cannot be made.
std::string file_uri(const std::string& path) {
  std::unique_ptr<GFile, GUnref> file(g_file_new_for_path(path.c_str()));
  GText uri(g_file_get_uri(file.get()));
  return uri ? std::string(uri.get()) : std::string();
}

// Asks the file manager over the session bus; true when it answered.
bool ask_file_manager(const char* method, const std::string& uri, std::chrono::milliseconds timeout) {
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, GUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!bus) return false;
  const char* uris[] = {uri.c_str(), nullptr};
  // The first error now belongs to `error`, and GLib expects an empty error slot at the start of a
  // call.
  raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      method, g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()),
      nullptr, &raw);
  error.reset(raw);
  // Null covers an error reply and a timeout as well as a missing service; the reason is dropped,
  // since the caller only needs to know whether to fall back.
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

Status reveal_in_file_manager(const std::string& path, std::chrono::milliseconds timeout) {
  struct stat info {};
  // Validating by length also rejects an embedded NUL, so c_str() below stands for the whole path.
  // stat follows links: a link to a folder counts as a folder, and a dangling link as missing.
  if (path.empty() || !g_utf8_validate(path.c_str(), static_cast<gssize>(path.size()), nullptr) ||
      ::stat(path.c_str(), &info) != 0) {
    return fail(kRevealFileMissing);
  }
  std::unique_ptr<GFile, GUnref> file(g_file_new_for_path(path.c_str()));
  GText absolute(g_file_get_path(file.get()));
  if (!absolute) return fail(kRevealFileMissing);
  const bool is_folder = S_ISDIR(info.st_mode);
  const std::string target(absolute.get());
  if (ask_file_manager(is_folder ? "ShowFolders" : "ShowItems", file_uri(target), timeout)) return {};

  // No file manager on the bus: the folder goes to the default handler for
  // folders - for a file, its parent folder, so the file itself is never run.
  std::string folder = target;
  if (!is_folder) {
    // For "/data/a/b.jpg" this gives "/data/a".
    std::unique_ptr<GFile, GUnref> parent(g_file_get_parent(file.get()));
    if (!parent) return fail(kRevealFileMissing);
    GText parent_path(g_file_get_path(parent.get()));
    folder = parent_path ? parent_path.get() : "/";
  }
  GError* raw = nullptr;
  std::unique_ptr<GAppInfo, GUnref> handler(g_app_info_get_default_for_type("inode/directory", FALSE));
  if (!handler) return fail("no application is registered to open folders");
  std::unique_ptr<GFile, GUnref> folder_file(g_file_new_for_path(folder.c_str()));
  // A one-element list on the stack; the launch only borrows it, and folder_file keeps owning the
  // object.
  GList files{folder_file.get(), nullptr, nullptr};
  gboolean launched = g_app_info_launch(handler.get(), &files, nullptr, &raw);
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!launched) return fail(error ? error->message : "failed to open the folder");
  return {};
}

}  // namespace qv::platform
