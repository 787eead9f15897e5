// What the folder watcher and the periodic rescan need from the catalogue:
// a log of the changes they saw (one `library_watch_events` row per library,
// path and kind of change; written, never read back by the program), and a
// sample of a library's current files with their partial hashes, by which
// the watcher recognises a library root that was moved elsewhere.
//
// Thread rule: each call opens its own plain connection on the caller's
// thread (the watcher's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/connection.h"
#include "catalogue/statement.h"
#include "core/result.h"

namespace qv::catalogue {

inline constexpr const char* kPeriodicRescanEventKind = "periodic_rescan";
inline constexpr const char* kPendingWatchEventStatus = "pending";

// Upserts the event "watch-" + hash(library id, path, kind): a new row gets
// the status and created_at now; an existing one gets the status, created_at
// now, and processed_at and error cleared. A library id without a
// `libraries` row fails with SQLite's "FOREIGN KEY constraint failed".
Status record_watch_event(const std::filesystem::path& catalogue_path, std::string_view library_id,
                          std::string_view path, std::string_view event_kind, std::string_view status);
// The same on an open connection.
Status record_watch_event(Connection& conn, std::string_view library_id, std::string_view path,
                          std::string_view event_kind, std::string_view status);

// One change to record.
struct WatchEventRecord {
  std::string library_id;
  std::string path;
  std::string event_kind;

  bool operator==(const WatchEventRecord&) const = default;
};

// Records every event as record_watch_event does, all with `status`, in one
// write transaction: a burst of changes costs one commit, not one each. An
// event that cannot be recorded (its library is gone) is passed over and the
// others are kept; fails only when the catalogue cannot be opened or the
// transaction cannot begin or commit (then nothing is recorded).
Status record_watch_events(const std::filesystem::path& catalogue_path, const std::vector<WatchEventRecord>& events,
                           std::string_view status);

// One file of a rescan sample.
struct RescanPath {
  std::string path;
  std::optional<std::string> partial_hash;  // absent when null

  bool operator==(const RescanPath&) const = default;
};

// Reads column 0 as text and column 1 as optional text.
Result<RescanPath> map_rescan_path_row(Row& row);

// The library's current locations whose asset is neither "deleted" nor
// "removed", newest asset `last_seen_at` first. The limit is bounded: below 0
// gives 32, 0 gives 1, above 64 gives 64.
Result<std::vector<RescanPath>> list_rescan_paths(const std::filesystem::path& catalogue_path,
                                                  std::string_view library_id, std::int64_t limit);
// The same on an open connection.
Result<std::vector<RescanPath>> list_rescan_paths(Connection& conn, std::string_view library_id, std::int64_t limit);

}  // namespace qv::catalogue
