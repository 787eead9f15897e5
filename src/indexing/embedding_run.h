// The embedding run: gives every visible asset an image embedding of the
// selected model profile. start_embedding_run (embedding_run_start.h) claims
// the EmbeddingControl and starts embedding_run_thread on a thread of its own;
// the run thread then
//   1. brings running jobs idle for 120 s or more back to the queue,
//   2. lists the assets still without a ready embedding of the profile,
//   3. probes the model, its files' contents included (not available: ends
//      with the probe's status; embedding/model_readiness.h),
//   4. queues one job per candidate in the priority strategy's order (none
//      left while candidates exist: "retry_exhausted"), large images last,
//   5. starts 1 to 8 worker threads (embedding_worker.h) over a shared queue,
//   6. collects their outcomes: vectors appended to the vector store and then
//      the catalogue rows written, 8 at a time; failures recorded one by one;
//      progress sent after every asset; pause and cancel observed through the
//      control's should_stop,
//   7. stops and joins its workers, stores what is left, and returns the
//      summary, which the thread announces after it has released the control.
//
// Outcomes (EmbeddingRunSummary.status): "not_configured" (no profile), the
// probe's own word ("model_files_missing", "provider_unavailable",
// "runtime_load_failed" for files that are there but do not load),
// "retry_exhausted", "completed", "completed_with_errors", "cancelled"
// (reason "Embedding job was cancelled."), "error" (the run itself failed: a
// catalogue or vector store failure, a batch or failure that cannot be
// written; its text is the reason and goes out first as a "job_error" with job
// id "embedding"). A run that ends on an error first puts every running
// embedding job back to the queue, so none stays claimed.
//
// A busy catalogue (another connection writing past the busy time-out) is a
// wait, not a failure: every catalogue write of the run and its workers is
// retried with bounded back-off (catalogue/busy_retry.h).
//
// Consistency of what is stored: a batch's vectors are appended before its
// catalogue rows are written, so the catalogue never calls an asset embedded
// whose vector is not in the store; vectors whose rows failed are embedded
// again by a later run, and the record appended last wins.
//
// Workers are never left behind: they run in a thread group of the run's own,
// and on every way out, failures included, the run sets the stop flag and
// waits for its workers within a bound; a worker still busy after the bound
// has its worker process killed (its pending request then fails at once), and
// one that has still not ended after a second bound is reported and left to
// end on its own (it takes no further job and holds only shared state). A failed run first closes the results channel and kills the worker
// processes, since nothing they still produce would be stored.
//
// Thread rule: run_embedding_pass and embedding_run_thread run on the run
// thread; everything they share with the workers lives in
// EmbeddingRunShared. They reach the control only through should_stop and
// finish_run, never while holding another lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records/embedding_run_summary.h"
#include "core/line_reporter.h"
#include "core/records/model_profile.h"
#include "core/result.h"
#include "embedding/model_readiness.h"
#include "vectors/vector_store.h"
#include "worker/worker_client.h"
#include "indexing/embedding_work.h"
#include "indexing/embedding_worker.h"
#include "indexing/run_controls.h"
#include "indexing/search_activity.h"
#include "media/decode_budget.h"
#include "platform/processors.h"
#include "state/event_sink.h"

namespace qv::indexing {

inline constexpr const char* kEmbeddingCancelledReason = "Embedding job was cancelled.";
inline constexpr const char* kRetryExhaustedReason = "Embedding retry limit has been reached for pending candidates.";
inline constexpr std::size_t kEmbeddingBatchSize = 8;
inline constexpr std::size_t kMaxEmbeddingWorkers = 8;

// What the run needs beyond its parameters: the application's shared objects
// and the knobs tests turn.
struct EmbeddingRunServices {
  std::shared_ptr<state::EventSink> events;
  std::shared_ptr<vectors::VectorStore> vector_store;  // its root is the vector store folder
  std::shared_ptr<SearchActivity> search_activity;
  platform::ProcessorCount processor_count;  // unset: platform::available_processors
  // How worker processes are started (tests name a scripted executable).
  worker::EmbeddingWorkerOptions worker_options;
  std::chrono::milliseconds encode_time_limit = kEmbeddingEncodeTimeLimit;
  std::chrono::milliseconds receive_wait{250};
  // Each of the two bounds of stopping the workers (see the file comment).
  std::chrono::milliseconds worker_join_limit{std::chrono::seconds(10)};
  std::uint64_t stale_job_seconds = 120;
  // The process's decode memory budget, which the workers' proxies reserve
  // in; none: not bounded.
  std::shared_ptr<media::DecodeBudget> decode_budget;
  // The process's model load checks (embedding/model_readiness.h), which the
  // run's probe of step 3 shares with the model commands.
  std::shared_ptr<embedding::ModelLoadChecks> model_checks = std::make_shared<embedding::ModelLoadChecks>();
  // Where the run's own failures that reach nobody go (workers left running,
  // jobs that could not be queued again), and the worker clients' notes
  // unless worker_options names a sink of its own.
  LineReporter report = report_to_stderr;
};

// The copies start_embedding_run hands the run thread.
struct EmbeddingRunParams {
  std::filesystem::path catalogue_path;
  std::vector<ModelProfile> profiles;
  std::string selected_profile_id;
  std::string runtime_provider_id;
  std::string models_dir;
  std::string priority_strategy;
  std::optional<std::int64_t> candidate_limit;  // absent: the catalogue's 5000
  std::shared_ptr<EmbeddingControl> control;
  std::uint64_t run_id = 0;
};

// 1 when the count is unknown; else the count minus a reserve (1 below 6
// processors, 2 from 6), at least 1, at most 8 and at most `jobs`.
std::size_t embedding_worker_count(std::optional<unsigned> processors, std::size_t jobs);

// Each of `workers` workers' share of the processor: the threads one worker's
// sessions run their operators on, processors / workers and at least 1;
// nullopt (the runtime's default threading) when the count is unknown.
std::optional<unsigned> embedding_worker_threads(std::optional<unsigned> processors, std::size_t workers);

// The parent of the vector store folder (the folder itself without a parent)
// joined with "embedding-proxies".
std::filesystem::path embedding_proxies_dir(const std::filesystem::path& vector_store_dir);

// Sends "embedding_progress" with searchable = completed and the selected
// profile id. A failure to send is ignored.
void emit_embedding_progress(state::EventSink& events, const std::string& selected_profile_id,
                             std::uint64_t attempted, std::uint64_t completed, std::uint64_t failed,
                             std::uint64_t skipped);

// Appends the batch's vectors, then writes its rows and completed jobs in one
// transaction, then deletes its proxy files. Returns how many were stored and
// empties the batch; on failure the batch stays as it was.
Result<std::size_t> flush_embedding_batch(const std::filesystem::path& catalogue_path, vectors::VectorStore& store,
                                          std::vector<EmbeddedWork>& batch);

// The whole run up to its summary (the file comment's steps 1 to 7), or the
// text of the run's own failure.
Result<EmbeddingRunSummary> run_embedding_pass(const EmbeddingRunParams& params, const EmbeddingRunServices& services);

// The run thread's body: the pass, then finish_run, then the announcement
// ("embedding_completed", after a "job_error" when the run failed). Never
// throws.
void embedding_run_thread(const EmbeddingRunParams& params, const EmbeddingRunServices& services) noexcept;

}  // namespace qv::indexing
