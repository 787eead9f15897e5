// The folder scan: brings the catalogue's picture of the selected libraries
// in line with their folders on disk. For each selected library, in order:
//
//   root not a folder -> "folder_unreadable" error item, job "error",
//                        record status "error"; nothing else changes
//   job "running" -> walk the root, collecting every supported file
//   (folder_walk.h; progress every 250 files; pauses wait here, with no
//   catalogue lock held) -> one short transaction that writes the whole
//   library: locations not current, every file matched and upserted, the
//   keyword rows, the unlocated assets marked missing, a "read_error" item
//   when entries could not be read -> final progress -> job "completed", or
//   "error" with "scan completed with read errors"
//
// Matching a file to an asset: the library's location with exactly its path,
// else an asset of the library with the same signature, file name (ignoring
// ASCII case) and extension (a moved file keeps its id), else a new id
// (ids.h). A file found at its old path with another signature loses its
// thumbnail and embeddings rows and its embedding jobs, so both are made
// again: the asset is queued like a new one, whatever its old jobs' state.
//
// Each library's outcome is all or nothing: any catalogue failure rolls its
// transaction back and ends the pass with SQLite's text; libraries written
// before stay written and the failing library's job stays "running".
//
// Thread rule: runs on the scan pass thread; opens its own connections.
#pragma once

#include <cstdint>
#include <filesystem>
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

// What one pass needs besides the libraries.
struct ScanContext {
  std::filesystem::path catalogue_path;
  state::EventSink& events;
  IndexingControl& control;
  std::uint64_t file_limit = kScanFileLimit;  // tests lower it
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
