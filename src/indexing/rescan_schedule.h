// When the folder watcher acts: the deadlines of its root check and periodic
// rescan, and the pending rescans that turn bursts of changes into one rescan
// per library once the library has been quiet for 2 seconds. The watcher
// thread owns one RescanSchedule and passes in the time of its (injectable)
// monotonic clock, so the rules run in tests without waiting.
//
// Pending times:
//   - a change or a root-check result sets the library's time to now,
//     replacing an earlier one, so a library that keeps changing waits;
//   - a periodic rescan queues a library at now unless it is pending
//     already (its earlier time stays, so its rescan is not pushed back);
//   - a library is due once its time is 2 s old; a due library whose rescan
//     could not start (a scan pass is running) is put back at now.
//
// Not thread-safe: used by the watcher thread alone.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/records/library_state.h"

namespace qv::indexing {

using WatchClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kRootCheckInterval{15};
inline constexpr std::chrono::seconds kPeriodicRescanInterval{600};
inline constexpr std::chrono::milliseconds kNotificationWait{300};
inline constexpr std::chrono::seconds kRescanQuietTime{2};

class RescanSchedule {
 public:
  // The first root check is due at once, the first periodic rescan
  // 600 s after `started`.
  explicit RescanSchedule(WatchClock::time_point started);

  bool root_check_due(WatchClock::time_point now) const { return now >= next_root_check_; }
  // Counts the next interval from the end of the check.
  void root_check_done(WatchClock::time_point now) { next_root_check_ = now + kRootCheckInterval; }
  bool periodic_rescan_due(WatchClock::time_point now) const { return now >= next_periodic_rescan_; }
  void periodic_rescan_done(WatchClock::time_point now) { next_periodic_rescan_ = now + kPeriodicRescanInterval; }

  // The library changed (or its root check asks for a rescan) at `now`.
  void mark_changed(const std::string& library_id, WatchClock::time_point now);
  // The periodic rescan wants the library; an existing time is kept.
  void queue_periodic(const std::string& library_id, WatchClock::time_point now);

  // Removes and answers the libraries quiet for 2 s or more at `now`, by id.
  std::vector<std::string> take_due(WatchClock::time_point now);

  // Takes the due libraries and asks `start_rescan` for each; one it answers
  // false for (a pass is running) is pending again from `now`.
  void start_due_rescans(WatchClock::time_point now, const std::function<bool(const std::string&)>& start_rescan);

  // How long until the first pending library is due at `now` (zero when one
  // is due already); nullopt when none is pending. The loop waits no longer
  // than this, so a rescan starts when it is due, not up to a wait later.
  std::optional<WatchClock::duration> time_until_due(WatchClock::time_point now) const;

  bool is_pending(const std::string& library_id) const { return pending_.count(library_id) != 0; }
  std::size_t pending_count() const { return pending_.size(); }

 private:
  WatchClock::time_point next_root_check_;
  WatchClock::time_point next_periodic_rescan_;
  std::map<std::string, WatchClock::time_point> pending_;
};

// One changed path of a library, as the watch event records it.
struct LibraryChange {
  std::string library_id;
  std::string path;  // the changed path as text

  bool operator==(const LibraryChange&) const = default;
};

// The libraries a change notification concerns: paths with a hidden component
// are dropped; each other path counts for every library (in list order) whose
// root is the path or holds it, so a path inside nested roots counts for each.
// nullopt when every path was hidden (the watcher then skips its due rescans
// for that round).
std::optional<std::vector<LibraryChange>> changes_by_library(const std::vector<std::filesystem::path>& paths,
                                                             const std::vector<SourceFolder>& libraries);

}  // namespace qv::indexing
