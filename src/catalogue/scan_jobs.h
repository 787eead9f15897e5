// The scan-job queue: one `index_jobs` row per library ("scan-" + library id,
// job type "scan_library") that records whether the library waits for, is
// under, finished or failed its scan. Used by the indexing-start, rescan,
// pause and resume commands, by start-up recovery and by the scan pass.
//
//   queue_library_scans        any status -> queued (new rows made queued)
//   scan pass                  queued -> running -> completed | error
//   pause_scan_jobs            running -> paused
//   resume_scan_jobs           paused -> running
//   requeue_interrupted_...    running -> queued (start-up; paused stays paused)
//   list_libraries_with_...    (start-up: the queued ones are scanned)
//
// A job's `attempts` is 0 when made and never changed here; `priority` is the
// library's 0-based position in the list last queued. The row goes when its
// library is removed or purged (library_purge.h).
//
// Thread rule: every operation opens its own plain connection; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/connection.h"
#include "core/records/library_state.h"
#include "core/result.h"

namespace qv::catalogue {

inline constexpr const char* kScanJobType = "scan_library";

// Upserts a queued scan job for every selected folder of `folders` (reads `id`
// and `selected`), with the folder's 0-based position in the whole list as its
// priority (unselected folders keep their position but get no job). An
// existing job is queued again with its error and start/finish times cleared;
// it keeps `attempts` and `created_at`. One transaction: all or nothing.
Status queue_library_scans(const std::filesystem::path& catalogue_path, const std::vector<SourceFolder>& folders);
// The same on an open connection.
Status queue_library_scans(Connection& conn, const std::vector<SourceFolder>& folders);

// What update_scan_job_status writes. The scan pass uses three forms:
// {"running", none, started}, {"completed", none, finished} and
// {"error", message, finished}.
struct ScanJobUpdate {
  std::string status;
  std::optional<std::string> error;  // stored as given; null when absent
  bool mark_started = false;         // started_at = its value if set, else now
  bool mark_finished = false;        // finished_at = now
};

// Writes `update` to the library's scan job and sets `updated_at`. A library
// without a scan job is not an error: nothing changes.
Status update_scan_job_status(const std::filesystem::path& catalogue_path, std::string_view library_id,
                              const ScanJobUpdate& update);
// The same on an open connection.
Status update_scan_job_status(Connection& conn, std::string_view library_id, const ScanJobUpdate& update);

// running -> paused for every scan job; returns how many changed.
Result<std::uint64_t> pause_scan_jobs(const std::filesystem::path& catalogue_path);
// The same on an open connection.
Result<std::uint64_t> pause_scan_jobs(Connection& conn);
// paused -> running for every scan job; returns how many changed.
Result<std::uint64_t> resume_scan_jobs(const std::filesystem::path& catalogue_path);
// The same on an open connection.
Result<std::uint64_t> resume_scan_jobs(Connection& conn);
// running -> queued with no start time, for jobs a previous run left running.
Result<std::uint64_t> requeue_interrupted_scan_jobs(const std::filesystem::path& catalogue_path);
// The same on an open connection.
Result<std::uint64_t> requeue_interrupted_scan_jobs(Connection& conn);

// The active libraries whose scan job waits (queued: re-queued after an
// interruption, or queued by a pass that ended before it reached them), in
// job priority order: the work start-up resumes.
Result<std::vector<std::string>> list_libraries_with_queued_scans(const std::filesystem::path& catalogue_path);
// The same on an open connection.
Result<std::vector<std::string>> list_libraries_with_queued_scans(Connection& conn);

}  // namespace qv::catalogue
