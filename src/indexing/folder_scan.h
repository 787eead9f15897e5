// The folder scan: brings the catalogue's picture of the selected libraries
// in line with their folders on disk. For each selected library, in order:
//
//   root not a folder -> "folder_unreadable" error item, job "error",
//                        record status "error"; nothing else changes
//   [a root check of the folder watcher asked for or under way: wait for
//   it, so the walk goes into watched folders] -> job "running" -> walk the
//   root, collecting every supported file
//   (folder_walk.h; progress every 250 files; pauses wait here, with no
//   catalogue lock held) -> the library's writes in short committed pieces:
//   every file matched and upserted with its keyword rows, in walk order;
//   then the locations not seen made not current, the unlocated assets
//   marked missing, a "read_error" item when entries could not be read, an
//   "invalid_name" item per folder holding names that are not valid UTF-8, a
//   "folder_too_deep" item per folder whose path is too long to open -> final
//   progress -> job "completed", or "error" with "scan completed with read
//   errors" (else kInvalidNamesJobMessage, else kTooDeepJobMessage)
//
// Matching a file to an asset: the library's location with exactly its path,
// else an asset of the library with the same signature, file name (ignoring
// ASCII case) and extension (a moved file keeps its id), else a new id
// (ids.h). A file found at its old path with another signature loses its
// thumbnail and embeddings rows and its embedding jobs, so both are made
// again: the asset is queued like a new one, whatever its old jobs' state.
// A file found just as its rows record it (current at its path, same
// signature, name, extension and type, status "discovered") writes nothing,
// so a rescan of an unchanged library writes almost nothing: its rows keep
// their last_seen_at, and the library's scan job says when it was scanned.
//
// Between pieces a reader sees each file either as before the scan or as
// after it, never half-written: files written so far are current with their
// new rows; files not yet reached, and files gone from disk, keep their old
// rows (a moved file is current at both paths) until the last piece. A
// catalogue failure rolls back the open piece and ends the pass with
// SQLite's text; the pieces and libraries written before stay written, the
// failing library's job stays "running", and its next scan completes it
// (what was written is found again by path, so it converges to the same
// rows). A busy catalogue is waited out (busy_retry.h), not a failure.
//
// Thread rule: runs on the scan pass thread; opens its own connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/library_state.h"
#include "core/result.h"
#include "indexing/run_controls.h"
#include "state/event_sink.h"

namespace qv::indexing {

inline constexpr std::uint64_t kScanFileLimit = 50'000;
inline constexpr std::uint64_t kScanProgressEvery = 250;
inline constexpr const char* kReadErrorsJobMessage = "scan completed with read errors";
inline constexpr const char* kInvalidNamesJobMessage = "scan skipped names that are not valid UTF-8";
inline constexpr const char* kTooDeepJobMessage = "scan skipped folders nested too deep";
// How long a piece of a library's writes goes on recording files before it
// writes its batch and commits (the write lock is held for about this plus
// one batch write).
inline constexpr std::chrono::milliseconds kScanPieceBudget{100};
// The most files one piece records: writing them is most of a piece's hold,
// and the recording time alone does not show it.
inline constexpr std::size_t kScanFilesPerPiece = 1024;
// Between pieces the scan pauses only while another connection of the
// process waits for a lock (lock_waits.h). A writer in another process is
// not seen, so at least this often the scan leaves the lock free for as long
// as a waiting writer's busy wait sleeps at most: such a writer gets in
// within about this, well inside its busy time-out, at a cost of a tenth of
// a long scan's time at most.
inline constexpr std::chrono::milliseconds kScanQuietPauseEvery{1000};

// What one pass needs besides the libraries.
struct ScanContext {
  std::filesystem::path catalogue_path;
  state::EventSink& events;
  IndexingControl& control;
  std::uint64_t file_limit = kScanFileLimit;  // tests lower it
  // The run this pass belongs to, noted as each library's walk begins
  // (IndexingControl::begin_library_walk); 0 notes nothing.
  std::uint64_t run_id = 0;
  std::chrono::milliseconds piece_budget = kScanPieceBudget;  // tests set 0: one file per piece
  // Called after each committed write transaction of the scan with how long
  // it held the write lock (benchmarks report the longest); may be empty.
  std::function<void(std::chrono::steady_clock::duration)> on_write_held = {};
  std::chrono::milliseconds quiet_pause_every = kScanQuietPauseEvery;  // tests set it
  // Called with each pause the scan makes between two pieces of a library's
  // writes to let other writers in; may be empty.
  std::function<void(std::chrono::steady_clock::duration)> on_paused = {};
  // The clock the pauses between pieces are decided on: a pause is due while
  // a lock waiter's sleep (lock_waits.h, on the steady clock) ends later than
  // it says. Tests hold it at a moment they saw a waiter asleep.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // False leaves the outcome's counters at their defaults, for a caller that
  // reads them itself right after (the scan pass thread): the counters read
  // the whole library, and once per pass is enough.
  bool read_counters = true;
  // Folders no walk goes into (the program's data folder, which a library
  // may hold): WalkOptions::excluded_folders.
  std::vector<std::string> excluded_folders = {};
};

// Scans the selected libraries of `libraries` (unselected ones are copied
// unchanged) and returns the records with `discovered`, `sizeLabel` and
// `status` rewritten for the scanned ones, and the counters read afterwards
// with the pass's own error count added to `errors`. Fails with the text of
// the first catalogue failure or of a poisoned control.
Result<LibraryState> scan_libraries(const ScanContext& context, const std::vector<SourceFolder>& libraries,
                                    const std::string& priority_strategy);

// Writes the library's scan job ("scan-" + id): "running" (started once),
// "completed", or "error" with `message` ("scan failed" when none); other
// words change nothing. A failed update is announced as "job_error" with the
// job id and the pass goes on.
void record_scan_job_status(const std::filesystem::path& catalogue_path, state::EventSink& events,
                            std::string_view library_id, std::string_view status,
                            std::optional<std::string> message = std::nullopt);

// Sends "scan_progress" on "indexing://progress".
void emit_scan_progress(state::EventSink& events, std::string_view library_id, std::uint64_t discovered,
                        std::uint64_t total_discovered);

}  // namespace qv::indexing
