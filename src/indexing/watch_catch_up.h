// Whether a library root watched anew needs a rescan. A scan sees a folder as
// it is while the scan walks it; afterwards only the root's watch reports
// changes. When the watch came after the library's walk had begun (the
// folder was gone and came back between two root checks, or a scan walked a
// folder chosen without the watcher being asked to check the roots), what
// changed in between was seen by neither, and the library is rescanned. A
// watch that was in place before the library's last walk began, or a library
// no walk of this process has reached yet, needs nothing. Walks do not begin
// while a root check is asked for or running (IndexingControl::
// begin_library_walk), so the folder just chosen that the page's start of
// indexing scans, and every library at the watcher's first root check, are
// watched before they are walked.
//
//   watch added for (library, root):
//     last_scan_run(library) > run generation when root's previous watch was removed
//       -> rescan                                      (0 when it had none)
//
// The generation at a removal keeps a library that left the library set and
// is chosen again from counting its scan from before: it is a new library to
// the page, scanned when the page starts indexing.
//
// Not thread-safe: the folder watcher's root check alone uses it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "indexing/run_controls.h"

namespace qv::indexing {

class WatchCatchUp {
 public:
  explicit WatchCatchUp(std::shared_ptr<IndexingControl> control) : control_(std::move(control)) {}

  // The watch of `root`, the root of `library_id`, has just been added (or
  // added again): whether the library needs a rescan. A poisoned control
  // answers false; the watcher's next rescan start fails on it anyway.
  bool watch_added(const std::string& library_id, const std::string& root);

  // The watch of `root` was removed (its library left the list or its folder
  // is gone).
  void watch_removed(const std::string& root);

 private:
  std::shared_ptr<IndexingControl> control_;
  std::map<std::string, std::uint64_t> removed_at_run_;  // root text -> run generation at the removal
};

}  // namespace qv::indexing
