// Rescans of roots watched anew; see watch_catch_up.h.
#include "indexing/watch_catch_up.h"

namespace qv::indexing {

bool WatchCatchUp::watch_added(const std::string& library_id, const std::string& root) {
  auto last = control_->last_scan_run(library_id);
  if (!last.ok() || *last == 0) return false;
  const auto removed = removed_at_run_.find(root);
  // With 4 recorded at the removal, a last walk in run 4 gives false and one in run 5 gives true.
  return removed == removed_at_run_.end() || *last > removed->second;
}

void WatchCatchUp::watch_removed(const std::string& root) {
  auto snapshot = control_->snapshot();
  // A failed snapshot records 0, so any walk counts as later, as for a root never removed.
  removed_at_run_[root] = snapshot.ok() ? snapshot->generation : 0;
}

}  // namespace qv::indexing
