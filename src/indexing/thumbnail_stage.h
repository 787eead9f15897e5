// The thumbnail stage: after a scan pass (and when the user retries failed
// thumbnails) it makes the JPEG of every visible asset that has none yet,
// with a few worker threads, and records each outcome in the catalogue.
//
//   stage thread:  create the thumbnails folder -> list the candidates (at
//                  most 5,000, newest-seen first) -> worker count from the
//                  processor count -> deal candidates round robin -> start
//                  the workers -> collect outcomes: a batch write per 50,
//                  "thumbnail_progress" per 25 -> join the workers -> write
//                  the rest -> final "thumbnail_progress"
//   then (thumbnail_stage_thread): reload the library list and counters,
//                  store them in AppState and send "scan_completed"
//
// Worker count: cores = available processors (2 when unknown); low power:
// min(cores, candidates, 2); otherwise min(max(cores, 2), candidates, 6).
// Candidate i goes to worker i modulo the count; each worker owns its list.
//
// Stages may overlap (a user-started and a watcher-started one): a candidate
// that another running stage of this process holds for the same thumbnails
// folder is left to that stage, and every file is written under a temporary
// name and renamed (thumbnail_files.h). A stage holds each candidate until
// the batch with its outcome is stored. The stage has no pause or cancel.
//
// A listing takes at most 5,000 candidates. When a stage's last listing was
// full, the stage thread starts another stage (its own progress events and
// "scan_completed") as soon as the refresh is sent, until a listing is not
// full: a large new library gets all its thumbnails without waiting for a
// rescan. A follow-on stage leaves out the assets whose thumbnails failed in
// the stages before it (a HEIC/HEIF "unsupported thumbnail format" stays a
// candidate), and one starts only after a stage stored at least one outcome,
// so each removes something from the work and the chain ends.
//
// Each candidate's content signature is read before its file is; an outcome
// whose asset's signature has changed by the time its batch is stored (a
// rescan found the file rewritten) is not stored nor counted, and the stage
// then lists its candidates again and makes those, until a round leaves
// nothing out or the stage is asked to stop.
//
// Failures of the stage itself (folder, candidate list, a batch write, a
// worker that ended by an exception: "thumbnail worker panicked") end it; a
// user-started stage announces them as "job_error" "thumbnail", a
// watcher-started one drops them. One asset's failure is an error row.
// After a failed batch write the collector stops receiving; each worker
// stops at its next send and the stage waits for that before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/line_reporter.h"
#include "catalogue/work_candidates.h"
#include "core/result.h"
#include "core/thread_group.h"
#include "media/decode_budget.h"
#include "media/image.h"
#include "platform/processors.h"
#include "state/app_state.h"
#include "state/event_sink.h"

namespace qv::indexing {

inline constexpr std::size_t kThumbnailBatchSize = 50;
inline constexpr std::uint64_t kThumbnailProgressEvery = 25;
inline constexpr std::size_t kMaxThumbnailWorkers = 6;
inline constexpr std::size_t kLowPowerThumbnailWorkers = 2;
inline constexpr const char* kThumbnailWorkerPanicked = "thumbnail worker panicked";
inline constexpr const char* kFailedToSpawnThread = "failed to spawn thread";

struct ThumbnailCounts {
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  // The stage's last listing held as many candidates as a listing may: more
  // may wait beyond it.
  bool listing_full = false;

  bool operator==(const ThumbnailCounts&) const = default;
};

using ThumbnailGenerator =
    std::function<Result<media::ImageSize>(const std::filesystem::path& source, const std::filesystem::path& thumbnail)>;

struct ThumbnailStageSettings {
  std::filesystem::path catalogue_path;
  std::filesystem::path thumbnails_dir;
  bool low_power_mode = false;
  platform::ProcessorCount processors = platform::available_processors;
  // How many candidates one listing takes; absent: the catalogue's most
  // (5,000).
  std::optional<std::int64_t> candidate_limit;
  // generate_thumbnail (thumbnail_files.h) unless a test puts another in.
  ThumbnailGenerator generate;
  // The process's decode memory budget, which generate_thumbnail reserves
  // in; none: decodes are not bounded.
  std::shared_ptr<media::DecodeBudget> decode_budget;
  // Called on the stage thread after every successful batch write with the
  // number of outcomes written; may be empty. Lets tests see the batching.
  std::function<void(std::size_t)> on_batch_stored;
  // Asked by each worker before each candidate; true ends the worker, and
  // the stage stores what was made. Empty: never. A stage in a ThreadGroup
  // stops once the group is closed.
  std::function<bool()> should_stop;
};

// The worker count for `candidates` candidates (at least 1).
std::size_t thumbnail_worker_count(std::optional<unsigned> cores, std::size_t candidates, bool low_power_mode);

// Candidate i goes to list i modulo `workers`. Requires: workers >= 1.
std::vector<std::vector<catalogue::ThumbnailCandidate>> deal_candidates(
    const std::vector<catalogue::ThumbnailCandidate>& candidates, std::size_t workers);

// Runs one stage to its end on the calling thread (the workers on their own).
// With no candidate it sends one "thumbnail_progress" 0/0 and starts no
// worker.
Result<ThumbnailCounts> run_thumbnail_stage(const ThumbnailStageSettings& settings, state::EventSink& events);
// The same, leaving out the assets in `failed_before` (their thumbnails
// failed in an earlier stage of the same chain) and adding the ids of this
// stage's failures to it.
Result<ThumbnailCounts> run_thumbnail_stage(const ThumbnailStageSettings& settings, state::EventSink& events,
                                            std::set<std::string>& failed_before);

// What the stage thread needs; shared objects are kept alive by the thread.
struct ThumbnailStageInputs {
  std::shared_ptr<state::AppState> app_state;
  std::shared_ptr<state::EventSink> events;
  ThumbnailStageSettings settings;
  std::string priority_strategy;  // reported back in the refreshed counters
  // The owner's background threads: the stage starts in this group
  // (joinable) and stops early once it is closed. Required.
  std::shared_ptr<ThreadGroup> threads;
  // Where the stage thread's own failures go.
  LineReporter report = report_to_stderr;
};

// The stage thread's body: run_thumbnail_stage, then (when it failed and
// `report_failure`) "job_error" "thumbnail", then, whatever the outcome, the
// library list and counters reloaded, stored in AppState and sent as
// "scan_completed" (nothing is stored or sent when the reload fails). Then,
// when the stage succeeded with a full listing and stored an outcome and the
// stage is not asked to stop, the next stage of the chain the same way.
void thumbnail_stage_thread(bool report_failure, const ThumbnailStageInputs& inputs) noexcept;

// Starts thumbnail_stage_thread on a new thread of `inputs.threads`,
// reporting failures (after a user-started pass and the retry command) or
// not (after a watcher-started pass). Returns at once; fails with "failed to
// spawn thread" only when the system refuses the thread ("the application is
// shutting down" from a closed group; kNoThreadGroup without a group).
Status spawn_thumbnail_stage(ThumbnailStageInputs inputs);
Status spawn_rescan_thumbnail_stage(ThumbnailStageInputs inputs);

}  // namespace qv::indexing
