// Watcher deadlines and pending rescans; see rescan_schedule.h.
#include "indexing/rescan_schedule.h"

#include <algorithm>

#include "core/path_helpers.h"

namespace qv::indexing {

// One timestamp per library id holds all the pending state, and being due is worked out from it on
// demand. Taking the due libraries removes them, so a rescan that could not start has to be
// entered again.
RescanSchedule::RescanSchedule(WatchClock::time_point started)
    : next_root_check_(started), next_periodic_rescan_(started + kPeriodicRescanInterval) {}

void RescanSchedule::mark_changed(const std::string& library_id, WatchClock::time_point now) {
  pending_[library_id] = now;
}

void RescanSchedule::queue_periodic(const std::string& library_id, WatchClock::time_point now) {
  // emplace does nothing when the id is already present, which keeps the earlier time.
  pending_.emplace(library_id, now);
}

std::vector<std::string> RescanSchedule::take_due(WatchClock::time_point now) {
  std::vector<std::string> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // A library changed at 10.0 s and again at 11.5 s is due at 13.5 s, not at 12.0 s.
    if (now - it->second >= kRescanQuietTime) {
      due.push_back(it->first);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

std::optional<WatchClock::duration> RescanSchedule::time_until_due(WatchClock::time_point now) const {
  std::optional<WatchClock::duration> first;
  for (const auto& [library_id, since] : pending_) {
    // Pending since 10.0 s, a library has 0.8 s left at 11.2 s; at 13.0 s the difference is -1 s
    // and is raised to zero.
    const WatchClock::duration left = std::max(WatchClock::duration::zero(), since + kRescanQuietTime - now);
    if (!first || left < *first) first = left;
  }
  return first;
}

void RescanSchedule::start_due_rescans(WatchClock::time_point now,
                                       const std::function<bool(const std::string&)>& start_rescan) {
  // The loop runs over a separate list, so putting an id back does not make it come round again in
  // this call.
  for (const std::string& library_id : take_due(now)) {
    if (!start_rescan(library_id)) mark_changed(library_id, now);
  }
}

std::optional<std::vector<LibraryChange>> changes_by_library(const std::vector<std::filesystem::path>& paths,
                                                             const std::vector<SourceFolder>& libraries) {
  std::vector<LibraryChange> changes;
  bool any_visible = false;
  for (const auto& path : paths) {
    if (has_hidden_component(path)) continue;
    any_visible = true;
    const std::string text = path_string(path);
    for (const auto& library : libraries) {
      if (path_is_within(text, library.path)) changes.push_back({library.id, text});
    }
  }
  // An empty `paths` also ends here, whereas a visible path outside every library gives an empty
  // list.
  if (!any_visible) return std::nullopt;
  return changes;
}

}  // namespace qv::indexing
