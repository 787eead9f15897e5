// Periodic rescans and recorded watch events; see periodic_rescans.h.
#include "indexing/periodic_rescans.h"

#include <sys/stat.h>

#include "catalogue/busy_retry.h"
#include "catalogue/source_folders.h"
#include "catalogue/watch_events.h"

namespace qv::indexing {

// Each rescan cause is logged in the catalogue and then entered in the schedule, and the schedule
// step does not depend on the log write. The periodic path keeps a library's earlier pending time,
// while the change path restarts its quiet time.
Status queue_periodic_rescans(const std::filesystem::path& catalogue_path, RescanSchedule& schedule,
                              WatchClock::time_point now) {
  QV_TRY(auto libraries, catalogue::list_source_folders(catalogue_path));
  for (const auto& library : libraries) {
    struct stat info;
    if (library.status == "missing") continue;
    // The stored status is only as fresh as its last update, so the folder is looked at again
    // here.
    if (::stat(library.path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    (void)catalogue::retry_while_busy([&] {
      return catalogue::record_watch_event(catalogue_path, library.id, library.path,
                                           catalogue::kPeriodicRescanEventKind, catalogue::kPendingWatchEventStatus);
    });
    schedule.queue_periodic(library.id, now);
  }
  return {};
}

void record_library_changes(const std::filesystem::path& catalogue_path,
                            const std::vector<catalogue::WatchEventRecord>& changes, RescanSchedule& schedule,
                            WatchClock::time_point now) {
  (void)catalogue::retry_while_busy(
      [&] { return catalogue::record_watch_events(catalogue_path, changes, catalogue::kPendingWatchEventStatus); });
  // All changes share one `now`, so 500 changed files in one library leave a single pending entry.
  for (const auto& change : changes) schedule.mark_changed(change.library_id, now);
}

}  // namespace qv::indexing
