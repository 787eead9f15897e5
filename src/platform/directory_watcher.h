// Recursive change notifications for folder trees over inotify: the folder
// watcher's view of the library roots. Used by the folder watcher thread and
// the library root check.
//
// inotify watches single directories, so a root is watched by one watch per
// folder below it. Folders created (or moved in) later are watched as they
// appear; folders moved away or deleted lose their watches.
//
// What is watched and reported:
//   - Every folder below a root, except symbolic links (a link never leads
//     the watch out of its root; the root itself may be a link) and folders
//     whose name begins with "." (the scan never walks them and the watcher
//     drops their changes anyway, so they would only spend watches).
//   - The mask leaves out IN_ACCESS, IN_OPEN and IN_CLOSE_NOWRITE: the
//     program's own reads (scans, thumbnails, embeddings) must not look like
//     changes. IN_MODIFY is left out too: it fires on every write() while a
//     large file is copied in; IN_CLOSE_WRITE marks the end of the write.
//   - A folder is watched only once its creation was read, so what lands in
//     a new folder (or its new subfolders) before that is never reported by
//     inotify. A created folder is therefore listed after its watch is added
//     and each entry met there (hidden ones aside) is reported as created,
//     after the folder's own creation. An entry may so be reported twice,
//     and a file found already complete gets no Access(Close(Write)).
//   - Folders excluded by exclude_folders (the program's own data folder,
//     whose catalogue and thumbnail writes would otherwise read as changes
//     of a library that holds it, without end) are not watched, nor anything
//     below them. They are known by device and inode, so any spelling of
//     their path, relative or through a link, counts.
//   - A full kernel queue (IN_Q_OVERFLOW) loses changes, so it is reported as
//     a change of every root, and the roots are walked again for folders
//     whose creation was lost with it.
//   - Running out of watches (ENOSPC, the per-user inotify watch limit) is
//     reported once per watcher: the periodic rescans cover what cannot be
//     watched, and a report on every retry would flood the user.
//
// Kinds of change, as FileChange::kind (the folder watcher records them):
//
//   | inotify event                  | kind                   |
//   |--------------------------------|------------------------|
//   | IN_CREATE                      | Create(File)/(Folder)  |
//   | IN_DELETE, a root's DELETE_SELF| Remove(File)/(Folder)  |
//   | IN_MOVED_FROM                  | Modify(Name(From))     |
//   | IN_MOVED_TO                    | Modify(Name(To))       |
//   | a root's IN_MOVE_SELF          | Modify(Name(Any))      |
//   | IN_CLOSE_WRITE                 | Access(Close(Write))   |
//   | IN_ATTRIB                      | Modify(Metadata)       |
//   | IN_Q_OVERFLOW                  | Other                  |
//
// Invariants:
//   1. A watch descriptor is known (dirs_) exactly while some root uses it;
//      the last root to let go of a folder removes its watch.
//   2. Nested roots share the watches of their common folders; a change there
//      is one notification whose `paths` hold each distinct path once.
//   3. The sink is never called with mutex_ held.
//
// Thread rule: add_root, remove_root, is_watching and stop may be called from
// any thread (the folder watcher thread in the program). The sink is called on
// the reader thread, and on the caller's thread by add_root when it reports
// the watch limit; it must be safe to call from both (a Channel send is).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace qv::platform {

// One change below one or more watched roots.
struct FileChange {
  std::string kind;                          // see the table above
  std::vector<std::filesystem::path> paths;  // the changed entries (the roots themselves on overflow)
  std::vector<std::string> roots;            // the roots (texts as added) that the paths lie in

  bool operator==(const FileChange&) const = default;
};

// A failure of the watcher itself (watch limit reached, reading failed).
struct WatchFailure {
  std::string message;

  bool operator==(const WatchFailure&) const = default;
};

using WatchNotification = std::variant<FileChange, WatchFailure>;
using WatchSink = std::function<void(WatchNotification)>;

// The inotify calls the watcher makes, replaceable so that tests can run out
// of instances or watches without touching the machine-wide limits.
struct InotifyCalls {
  std::function<int(int flags)> init;
  std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch;

  static InotifyCalls system();
};

class DirectoryWatcher {
 public:
  // Creates the inotify instance and starts the reader thread. Failure:
  // "failed to create file watcher: " and the system's text.
  static Result<std::unique_ptr<DirectoryWatcher>> start(WatchSink sink,
                                                         InotifyCalls calls = InotifyCalls::system());

  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;
  // Stops and joins the reader thread.
  ~DirectoryWatcher();

  // Watches the folder `root` (links followed) and every folder below it.
  // Succeeds when the root folder itself is watched (folders below it that
  // cannot be watched are passed over); adding a root that is being watched
  // already does nothing. Failure: "failed to watch <root>: " and the
  // system's text, or the watch-limit text.
  // `stop_asked` (when given) is asked before each folder below the root: a
  // large tree takes long to walk, and an owner that is going need not wait
  // for it. Once it answers true the walk ends, the watches it added are
  // taken away again (the root is not left watched in part) and the call
  // fails with "watching <root> was stopped".
  Status add_root(std::string_view root, const std::function<bool()>& stop_asked = {});

  // Folders never to watch below any root (see above); replaces the earlier
  // set. A folder that cannot be read is passed over. Roots added before are
  // not walked again: call it before add_root.
  void exclude_folders(const std::vector<std::filesystem::path>& folders);

  // Stops watching `root`; folders shared with another root stay watched for
  // it. Unknown roots are ignored.
  void remove_root(std::string_view root);

  // True while `root` was added and its own folder is still watched: false
  // once the folder was deleted or moved away, so that the caller can add it
  // again when it comes back.
  bool is_watching(std::string_view root) const;

  // Ends the reader thread and waits for it; no sink call follows. Idempotent.
  void stop();

 private:
  // One watched folder: its path under each root that reaches it.
  struct WatchedDir {
    std::map<std::string, std::filesystem::path> path_by_root;
    // (device, inode) of the folder, read when it was the top of an add;
    // (0, 0) when not known.
    std::pair<std::uint64_t, std::uint64_t> identity{0, 0};
  };

  DirectoryWatcher(WatchSink sink, InotifyCalls calls, UniqueFd inotify_fd, UniqueFd stop_fd);

  void read_loop();
  // Requires: mutex_ held. Each appends what the sink must hear to `out`.
  void handle_event(int wd, std::uint32_t mask, std::string_view name, std::vector<WatchNotification>& out);
  void handle_overflow(std::vector<WatchNotification>& out);
  // Watches `top` (following a link only when `follow_top`) and the folders
  // below it for `root`. False when `top` itself could not be watched; then
  // `error` holds the system's text. With `found`, appends the kind
  // ("Create(File)"/"Create(Folder)") and path of every entry met in the
  // folders it watched, each listed after its folder's watch was added.
  // With `stop`, asks it before each folder below `top` and ends the walk
  // (answering true, `stop->stopped` set) once it answers true.
  struct WalkStop {
    const std::function<bool()>* asked = nullptr;
    bool stopped = false;
  };
  bool add_tree(const std::string& root, const std::filesystem::path& top, bool follow_top, int* top_wd,
                std::string* error, std::vector<WatchNotification>& out,
                std::vector<std::pair<std::string, std::filesystem::path>>* found = nullptr,
                WalkStop* stop = nullptr);
  // Lets `root` go of every folder at or below `top`.
  void detach_tree(const std::string& root, const std::filesystem::path& top);
  void note_watch_limit(const std::filesystem::path& where, std::vector<WatchNotification>& out);
  void deliver(std::vector<WatchNotification>& notifications);

  // Fixed after construction.
  const WatchSink sink_;
  const InotifyCalls calls_;
  const UniqueFd inotify_fd_;
  const UniqueFd stop_fd_;  // an eventfd; readable once stop() was asked

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::unordered_map<int, WatchedDir> dirs_;
  std::map<std::string, int> root_wd_;  // root text -> watch of its own folder, -1 once gone
  std::set<std::pair<std::uint64_t, std::uint64_t>> excluded_;  // (device, inode) of excluded folders
  bool limit_reported_ = false;

  std::mutex stop_mutex_;  // serialises stop()
  std::thread reader_;
};

}  // namespace qv::platform
