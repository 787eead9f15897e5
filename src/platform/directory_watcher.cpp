// Recursive inotify watches and their reader thread; see directory_watcher.h.
#include "platform/directory_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>

#include "core/os_error.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

constexpr const char* kWatchLimitText = "the inotify watch limit is reached (fs.inotify.max_user_watches)";

// The folder a root text names, without trailing separators ("/" stays "/").
fs::path root_folder(const std::string& root) {
  std::string text = root;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// True when `path` is `top` or lies below it, compared component by component.
bool is_at_or_below(const fs::path& path, const fs::path& top) {
  auto p = path.begin();
  for (auto t = top.begin(); t != top.end(); ++t, ++p) {
    if (p == path.end() || *p != *t) return false;
  }
  return true;
}

std::string change_kind(std::uint32_t mask) {
  const bool folder = (mask & IN_ISDIR) != 0;
  if (mask & IN_CREATE) return folder ? "Create(Folder)" : "Create(File)";
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return folder || (mask & IN_DELETE_SELF) ? "Remove(Folder)" : "Remove(File)";
  if (mask & IN_MOVED_FROM) return "Modify(Name(From))";
  if (mask & IN_MOVED_TO) return "Modify(Name(To))";
  if (mask & IN_MOVE_SELF) return "Modify(Name(Any))";
  if (mask & IN_CLOSE_WRITE) return "Access(Close(Write))";
  if (mask & IN_ATTRIB) return "Modify(Metadata)";
  return "Other";
}

// The (device, inode) of the folder `path` names (links followed); (0, 0)
// when it cannot be read.
std::pair<std::uint64_t, std::uint64_t> folder_identity(const fs::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return {0, 0};
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

void add_unique(std::vector<fs::path>& paths, fs::path path) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
}

}  // namespace

InotifyCalls InotifyCalls::system() {
  return InotifyCalls{
      [](int flags) { return ::inotify_init1(flags); },
      [](int fd, const char* path, std::uint32_t mask) { return ::inotify_add_watch(fd, path, mask); },
  };
}

Result<std::unique_ptr<DirectoryWatcher>> DirectoryWatcher::start(WatchSink sink, InotifyCalls calls) {
  const int inotify = calls.init(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return fail("failed to create file watcher: " + os_error_text(errno));
  UniqueFd inotify_fd(inotify);
  UniqueFd stop_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!stop_fd.valid()) return fail("failed to create file watcher: " + os_error_text(errno));

  std::unique_ptr<DirectoryWatcher> watcher(
      new DirectoryWatcher(std::move(sink), std::move(calls), std::move(inotify_fd), std::move(stop_fd)));
  try {
    watcher->reader_ = std::thread([raw = watcher.get()] { raw->read_loop(); });
  } catch (const std::system_error& error) {
    return fail(std::string("failed to create file watcher: failed to spawn thread: ") + error.what());
  }
  return watcher;
}

DirectoryWatcher::DirectoryWatcher(WatchSink sink, InotifyCalls calls, UniqueFd inotify_fd, UniqueFd stop_fd)
    : sink_(std::move(sink)),
      calls_(std::move(calls)),
      inotify_fd_(std::move(inotify_fd)),
      stop_fd_(std::move(stop_fd)) {}

DirectoryWatcher::~DirectoryWatcher() { stop(); }

void DirectoryWatcher::stop() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  if (!reader_.joinable()) return;
  const std::uint64_t one = 1;
  // An eventfd write of 1 only fails when the counter would overflow, and
  // then it is readable already.
  while (::write(stop_fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  reader_.join();
}

Status DirectoryWatcher::add_root(std::string_view root_text, const std::function<bool()>& stop_asked) {
  const std::string root(root_text);
  std::vector<WatchNotification> out;
  Status status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = root_wd_.find(root);
    if (known != root_wd_.end() && known->second >= 0) return status;
    if (known != root_wd_.end()) {
      // Leftovers of a root whose folder went away: start afresh.
      detach_tree(root, fs::path());
      root_wd_.erase(known);
    }
    int top_wd = -1;
    std::string error;
    WalkStop stop{stop_asked ? &stop_asked : nullptr};
    if (add_tree(root, root_folder(root), /*follow_top=*/true, &top_wd, &error, out, nullptr, &stop)) {
      if (stop.stopped) {
        // A root watched in part would pass for watched and never be walked
        // again: what the walk added goes.
        detach_tree(root, fs::path());
        status = fail("watching " + root + " was stopped");
      } else {
        root_wd_[root] = top_wd;
      }
    } else {
      status = fail("failed to watch " + root + ": " + error);
    }
  }
  deliver(out);
  return status;
}

void DirectoryWatcher::exclude_folders(const std::vector<fs::path>& folders) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> excluded;
  for (const auto& folder : folders) {
    struct stat info;
    if (folder.empty() || ::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    excluded.emplace(static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  excluded_ = std::move(excluded);
}

void DirectoryWatcher::remove_root(std::string_view root_text) {
  const std::string root(root_text);
  std::lock_guard<std::mutex> lock(mutex_);
  if (root_wd_.erase(root) == 0) return;
  detach_tree(root, fs::path());
}

bool DirectoryWatcher::is_watching(std::string_view root_text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = root_wd_.find(std::string(root_text));
  return found != root_wd_.end() && found->second >= 0;
}

bool DirectoryWatcher::add_tree(const std::string& root, const fs::path& top, bool follow_top, int* top_wd,
                                std::string* error, std::vector<WatchNotification>& out,
                                std::vector<std::pair<std::string, fs::path>>* found, WalkStop* stop) {
  std::vector<fs::path> stack{top};
  // Watches met in this walk: a folder reached twice (a bind mount inside its
  // own tree) is not walked again.
  std::unordered_set<int> walked;
  bool at_top = true;
  while (!stack.empty()) {
    if (!at_top && stop != nullptr && stop->asked != nullptr && (*stop->asked)()) {
      stop->stopped = true;
      return true;
    }
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    if (!at_top && !excluded_.empty()) {
      struct stat info;
      if (::lstat(dir.c_str(), &info) == 0 &&
          excluded_.count({static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)}) != 0) {
        continue;
      }
    }
    const std::uint32_t mask = kEventMask | (at_top && follow_top ? 0 : IN_DONT_FOLLOW);
    const int wd = calls_.add_watch(inotify_fd_.get(), dir.c_str(), mask);
    if (wd < 0) {
      const int failure = errno;
      if (failure == ENOSPC) note_watch_limit(dir, out);
      if (at_top) {
        if (top_wd != nullptr) *top_wd = -1;
        if (error != nullptr) *error = failure == ENOSPC ? kWatchLimitText : os_error_text(failure);
        return false;
      }
      if (failure == ENOSPC) return true;  // no further watch can be had now
      continue;  // vanished, unreadable or replaced by a link meanwhile
    }
    if (at_top && top_wd != nullptr) *top_wd = wd;
    WatchedDir& watched = dirs_[wd];
    if (at_top && watched.identity == std::pair<std::uint64_t, std::uint64_t>{0, 0}) {
      watched.identity = folder_identity(dir);
    }
    at_top = false;
    watched.path_by_root[root] = dir;
    if (!walked.insert(wd).second) continue;

    std::error_code ec;
    fs::directory_iterator entries(dir, ec);
    for (const fs::directory_iterator end; !ec && entries != end; entries.increment(ec)) {
      const fs::path& child = entries->path();
      const std::string name = child.filename().string();
      if (!name.empty() && name.front() == '.') continue;
      std::error_code status_error;
      const bool folder = entries->symlink_status(status_error).type() == fs::file_type::directory;
      if (folder) stack.push_back(child);
      // The folder's watch is added only now, so whatever is in it may have
      // arrived unseen: report it as the creation inotify could not.
      if (found != nullptr) found->emplace_back(folder ? "Create(Folder)" : "Create(File)", child);
    }
  }
  return true;
}

void DirectoryWatcher::detach_tree(const std::string& root, const fs::path& top) {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    auto& by_root = it->second.path_by_root;
    auto entry = by_root.find(root);
    if (entry != by_root.end() && (top.empty() || is_at_or_below(entry->second, top))) {
      by_root.erase(entry);
      if (by_root.empty()) {
        // The IN_IGNORED that follows finds the descriptor unknown and is dropped.
        ::inotify_rm_watch(inotify_fd_.get(), it->first);
        it = dirs_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

void DirectoryWatcher::note_watch_limit(const fs::path& where, std::vector<WatchNotification>& out) {
  if (limit_reported_) return;
  limit_reported_ = true;
  out.push_back(WatchFailure{"failed to watch " + where.string() + ": " + kWatchLimitText});
}

void DirectoryWatcher::handle_overflow(std::vector<WatchNotification>& out) {
  FileChange change{"Other", {}, {}};
  // Creations, moves and deletions of folders may be among the lost events,
  // so every live root is watched afresh.
  for (auto& [root, wd] : root_wd_) {
    if (wd < 0) continue;
    detach_tree(root, fs::path());
    const fs::path top = root_folder(root);
    std::string error;
    add_tree(root, top, /*follow_top=*/true, &wd, &error, out);
    add_unique(change.paths, top);
    change.roots.push_back(root);
  }
  if (!change.paths.empty()) out.emplace_back(std::move(change));
}

void DirectoryWatcher::handle_event(int wd, std::uint32_t mask, std::string_view name,
                                    std::vector<WatchNotification>& out) {
  if (mask & IN_Q_OVERFLOW) {
    handle_overflow(out);
    return;
  }
  auto found = dirs_.find(wd);
  if (found == dirs_.end()) return;
  if (mask & IN_IGNORED) {
    for (auto& [root, root_wd] : root_wd_) {
      if (root_wd == wd) root_wd = -1;
    }
    dirs_.erase(found);
    return;
  }
  // A copy: watches may be added and removed below.
  const std::map<std::string, fs::path> places = found->second.path_by_root;
  FileChange change{change_kind(mask), {}, {}};

  if (name.empty()) {
    // Events on a folder itself: below a root its parent reports the same
    // change by name, so only a root's own folder is reported here.
    if (!(mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB))) return;
    const auto identity = found->second.identity;
    for (auto& [root, root_wd] : root_wd_) {
      if (root_wd != wd) continue;
      add_unique(change.paths, root_folder(root));
      change.roots.push_back(root);
      // A move read late may find the folder watched already under the name
      // it moved to (the root check watched the renamed root meanwhile, and
      // inotify answers an existing watch for the same folder), or back
      // where it was: a root whose path names the watched folder keeps its
      // watches.
      if ((mask & IN_MOVE_SELF) &&
          (identity == std::pair<std::uint64_t, std::uint64_t>{0, 0} || folder_identity(root_folder(root)) != identity)) {
        // The watches would follow the folder to its new place and report
        // paths that no longer exist; the root is watched again if it returns.
        detach_tree(root, fs::path());
        root_wd = -1;
      }
    }
    if (!change.paths.empty()) out.emplace_back(std::move(change));
    return;
  }

  const bool folder = (mask & IN_ISDIR) != 0;
  // Entries found in a new folder, one change per entry for all the roots
  // that reach it, in the order the walk met them.
  std::vector<FileChange> found_changes;
  std::map<std::pair<std::string, fs::path>, std::size_t> found_index;
  for (const auto& [root, dir] : places) {
    fs::path path = dir / std::string(name);
    if (folder && (mask & IN_MOVED_FROM)) detach_tree(root, path);
    if (folder && (mask & (IN_CREATE | IN_MOVED_TO)) && name.front() != '.') {
      // A folder moved in brings entries that exist already and is reported
      // as a whole; a created one may have been filled before it was watched.
      std::vector<std::pair<std::string, fs::path>> found;
      add_tree(root, path, /*follow_top=*/false, nullptr, nullptr, out, (mask & IN_CREATE) ? &found : nullptr);
      for (auto& [kind, entry] : found) {
        auto [slot, fresh] = found_index.try_emplace({kind, entry}, found_changes.size());
        if (fresh) found_changes.push_back(FileChange{kind, {entry}, {}});
        found_changes[slot->second].roots.push_back(root);
      }
    }
    add_unique(change.paths, std::move(path));
    change.roots.push_back(root);
  }
  out.emplace_back(std::move(change));
  for (auto& found_change : found_changes) out.emplace_back(std::move(found_change));
}

void DirectoryWatcher::deliver(std::vector<WatchNotification>& notifications) {
  for (auto& notification : notifications) {
    try {
      sink_(std::move(notification));
    } catch (...) {
      // The sink belongs to the caller; its failure must not end the reader.
    }
  }
  notifications.clear();
}

void DirectoryWatcher::read_loop() {
  std::vector<WatchNotification> out;
  try {
    alignas(struct inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        out.push_back(WatchFailure{"failed to read file changes: " + os_error_text(errno)});
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents & (POLLERR | POLLNVAL)) {
        out.push_back(WatchFailure{"failed to read file changes: the notification descriptor failed"});
        break;
      }
      // Drain everything queued, so the kernel queue empties while the
      // consumer is busy elsewhere.
      for (;;) {
        const ssize_t got = ::read(inotify_fd_.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got <= 0) {
          out.push_back(WatchFailure{"failed to read file changes: " +
                                     (got < 0 ? os_error_text(errno) : std::string("end of input"))});
          deliver(out);
          return;
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          for (std::size_t offset = 0; offset + sizeof(struct inotify_event) <= static_cast<std::size_t>(got);) {
            struct inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const char* name_start = buffer + offset + sizeof event;
            const std::string_view name(name_start, event.len == 0 ? 0 : ::strnlen(name_start, event.len));
            handle_event(event.wd, event.mask, name, out);
            offset += sizeof event + event.len;
          }
        }
        deliver(out);
      }
    }
  } catch (...) {
    out.push_back(WatchFailure{"failed to read file changes: unexpected failure in the reader"});
  }
  deliver(out);
}

}  // namespace qv::platform
