// The periodic check of every library root: a root that came back makes its
// library active again, a root that vanished is looked for elsewhere
// (root_relocation.h) and its library pointed at the new folder or marked
// missing, and the folder watcher's watches follow the library list. Called by
// the folder watcher thread every 15 seconds.
//
//   root is a folder:     missing --mark_library_found--> active   (rescan)
//   root is not a folder: any --relocate_library--> active at the new root (rescan)
//                         otherwise --mark_library_missing--> missing
//
// Watches: after the statuses, every listed library whose root is a folder is
// watched and every other watch removed. A watch that could not be added, or
// whose folder went away and came back between two checks, is added at the
// next check. A library whose watch this check added (or added again) after a
// scan of it had begun is handed back for a rescan as well (watch_catch_up.h);
// one that no scan has reached yet is not: the first check at start, and the
// check a folder choice asks for, only watch.
//
// Thread rule: runs on the watcher thread, which alone uses the watcher's
// root set; each catalogue call opens its own connection. Never fails: a
// catalogue failure leaves the library as it was (see check_library_roots).
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "indexing/watch_catch_up.h"
#include "platform/directory_watcher.h"

namespace qv::indexing {

struct RootCheckOutcome {
  // Found again or relocated, in library-list order, then those whose watch
  // was added after a scan of them had begun (RootCheckContext::catch_up).
  std::vector<std::string> rescan_library_ids;
  bool changed = false;  // some library's status or root changed
  // The check ended early because its owner asked it to stop (see
  // RootCheckContext::stop_asked).
  bool stopped = false;

  bool operator==(const RootCheckOutcome&) const = default;
};

// What the check reads and keeps between runs.
struct RootCheckContext {
  std::filesystem::path catalogue_path;
  // Not owned. Null when no watcher could be created: roots are still checked
  // and relocated, and nothing is watched.
  platform::DirectoryWatcher* watcher = nullptr;
  std::set<std::string>* watched_roots = nullptr;    // root texts with a watch; not owned; required with a watcher
  std::vector<std::filesystem::path> user_folders;   // searched for moved roots (platform/user_folders.h)
  // Asked before each library and before each folder a new watch walks (a
  // root of many folders takes long): once it answers true the check ends
  // there with `stopped` set. Each library's catalogue change is whole, and a
  // root whose walk was cut off is not counted as watched, so the next check
  // (of this watcher or the next) finds everything as before.
  std::function<bool()> stop_asked;
  // Told of every watch added and removed; decides which added ones need a
  // rescan. Not owned. Null: none does.
  WatchCatchUp* catch_up = nullptr;
};

// One check of every library listed by list_source_folders:
//   - list unreadable: nothing happens (no ids, not changed, watches kept);
//   - mark_library_found / mark_library_missing / relocate_library failing:
//     the library is not rescanned and does not count as changed (a failed
//     relocation marks it missing instead);
//   - after a change the list is read again for the watches; when that read
//     fails, no root is wanted and every watch is removed until the next check.
RootCheckOutcome check_library_roots(const RootCheckContext& context);

}  // namespace qv::indexing
