// The folder watcher's bookkeeping in the catalogue: the periodic rescan that
// queues every reachable library, and the watch events of the changes it saw.
// Both write `library_watch_events` rows (a log the program never reads back)
// and fill the watcher's RescanSchedule. Run on the watcher thread; each
// catalogue call opens its own connection.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "catalogue/watch_events.h"
#include "core/result.h"
#include "indexing/rescan_schedule.h"

namespace qv::indexing {

// Every listed library that is not missing and whose root is a folder gets a
// "periodic_rescan" watch event with status "pending" (a failed write is
// ignored) and is queued in `schedule` at `now` unless pending already.
// Failure: the text of reading the library list; nothing is queued then.
Status queue_periodic_rescans(const std::filesystem::path& catalogue_path, RescanSchedule& schedule,
                              WatchClock::time_point now);

// Records one "pending" watch event per change, all in one transaction (a
// failed write is ignored: the rescan matters more than the log), and marks
// each changed library in `schedule` at `now`.
void record_library_changes(const std::filesystem::path& catalogue_path,
                            const std::vector<catalogue::WatchEventRecord>& changes, RescanSchedule& schedule,
                            WatchClock::time_point now);

}  // namespace qv::indexing
