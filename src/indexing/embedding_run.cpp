// The embedding run; see embedding_run.h.
#include "indexing/embedding_run.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include "catalogue/busy_retry.h"
#include "catalogue/embedding_job_queue.h"
#include "catalogue/embedding_jobs.h"
#include "catalogue/embedding_records.h"
#include "catalogue/work_lists.h"
#include "core/thread_group.h"
#include "model_files/runtime_status.h"
#include "embedding/proxies.h"

namespace qv::indexing {
namespace {

// Runs one embedding pass from the queue to the summary. run_embedding_pass prepares the jobs,
// starts workers over one EmbeddingRunShared and lets RunCollector receive their results on the
// run thread, which stores them through flush_embedding_batch. Once workers are started, the paths
// out of the pass go through stop_workers, and the last batch is flushed only after that.
// embedding_run_thread wraps the pass, releases the control and then announces the outcome,
// whether summary or error.
constexpr std::uint32_t kRetryLimit = 3;

// Takes the status first and the counters last, unlike the struct, so that the early ends of a run
// can leave the counters at 0.
EmbeddingRunSummary summary_of(std::string status, std::optional<std::string> reason,
                               std::optional<std::string> profile_id, std::uint64_t attempted = 0,
                               std::uint64_t completed = 0, std::uint64_t failed = 0, std::uint64_t skipped = 0) {
  return EmbeddingRunSummary{attempted, completed, failed, skipped, std::move(profile_id), std::move(status),
                             std::move(reason)};
}

// Jobs not yet attempted, reported as skipped: 10 jobs with 4 attempted give 6. The comparison
// keeps the unsigned subtraction from wrapping when attempted reaches or passes the job count.
std::uint64_t remaining(std::size_t jobs, std::uint64_t attempted) {
  return attempted >= jobs ? 0 : static_cast<std::uint64_t>(jobs) - attempted;
}

// Stops the workers on every way out of the run: stop flag, a bounded wait,
// then the worker processes killed and a second bounded wait; what is still
// running after that is left to end on its own (the group lets it go when the
// run ends). `abandon` (a failed run): the results channel is closed and the
// processes are killed at once.
void stop_workers(EmbeddingRunShared& shared, ThreadGroup& threads, std::chrono::milliseconds limit, bool abandon,
                  const LineReporter& report) {
  shared.stop.store(true);
  if (abandon) {
    shared.results.close();
    shared.processes.kill_all();
  }
  // join_within gives the number of threads still running. Each call has its own limit, so with
  // the default of 10 s this function can wait about 20 s in all.
  if (threads.join_within(limit) == 0) return;
  shared.processes.kill_all();
  const std::size_t left = threads.join_within(limit);
  if (left == 0) return;
  report("embedding run: " + std::to_string(left) + " worker thread(s) did not stop in time and were left to end");
}

// Turns worker results into stored batches, recorded failures and counters. It is used by the run
// thread alone, so its members need no lock. The order is collect, then a last flush for a batch
// below the full size, then finish_summary, which counts only what has been stored.
class RunCollector {
 public:
  RunCollector(const EmbeddingRunParams& params, const EmbeddingRunServices& services, const ModelProfile& profile,
               std::size_t jobs)
      : params_(params), services_(services), profile_(profile), jobs_(jobs) {}

  // Collects until every worker has ended. A failure is the run's.
  Status collect(EmbeddingRunShared& shared, std::size_t workers) {
    std::size_t active = workers;
    while (active > 0) {
      // Asked once per turn, so while the queue of results is quiet a stop is noticed after at
      // most one receive_wait (250 ms by default). The stop doesn't leave the loop: results are
      // still taken in until each worker has sent WorkerDone, so work that was finished meanwhile
      // is kept.
      auto stop = params_.control->should_stop(params_.run_id);
      if (!stop.ok()) return std::move(stop).take_error();
      if (*stop) {
        stop_requested_ = true;
        shared.stop.store(true);
      }
      Received<EmbeddingWorkResult> next = shared.results.receive_for(services_.receive_wait);
      if (next.outcome == ReceiveOutcome::timed_out) continue;
      if (next.outcome == ReceiveOutcome::closed) break;
      EmbeddingWorkResult& result = *next.value;
      // The end of a worker is no asset: it lowers active but skips the counters and the progress
      // event below.
      if (std::holds_alternative<WorkerDone>(result)) {
        --active;
        continue;
      }
      // The failure is written to the catalogue before it is counted. If it can't be written,
      // collect returns that error and the whole run fails.
      if (auto* failed = std::get_if<FailedWork>(&result)) {
        QV_TRY_STATUS(record_failure(*failed));
        ++failed_;
      } else {
        batch_.push_back(std::move(std::get<EmbeddedWork>(result)));
        // Flushing comes before the progress event, so a batch that can't be stored ends the run
        // without being announced as progress.
        if (batch_.size() >= kEmbeddingBatchSize) QV_TRY_STATUS(flush());
      }
      ++attempted_;
      // Completed includes vectors still waiting in batch_: 16 stored and 3 waiting show 19. A
      // flush that holds back replaced files can lower the figure, so attempted may exceed
      // completed plus failed.
      emit_embedding_progress(*services_.events, params_.selected_profile_id, attempted_,
                              stored_ + batch_.size(), failed_, remaining(jobs_, attempted_));
    }
    return {};
  }

  // Adds the number of rows stored, which may be less than the batch size. On failure batch_ keeps
  // its contents and stored_ is unchanged.
  Status flush() {
    QV_TRY(std::size_t stored, flush_embedding_batch(params_.catalogue_path, *services_.vector_store, batch_));
    stored_ += stored;
    return {};
  }

  EmbeddingRunSummary finish_summary() const {
    emit_embedding_progress(*services_.events, params_.selected_profile_id, attempted_, stored_, failed_,
                            remaining(jobs_, attempted_));
    // A stop outranks failures: a run with 2 failed assets that was also stopped reports
    // "cancelled", with the failures visible only in the counter.
    std::string status = stop_requested_ ? "cancelled" : (failed_ > 0 ? "completed_with_errors" : "completed");
    std::optional<std::string> reason;
    if (stop_requested_) reason = kEmbeddingCancelledReason;
    return summary_of(std::move(status), std::move(reason), profile_.id, attempted_, stored_, failed_,
                      remaining(jobs_, attempted_));
  }

 private:
  // Two separate catalogue writes, each with its own busy retry: first the error record, then the
  // job's failed state. If the second fails, the first stays written, and the error travels up
  // through collect.
  Status record_failure(const FailedWork& failed) {
    const catalogue::EmbeddingKey key{failed.job.asset_id, profile_.id, profile_.model_version, kImageModality};
    QV_TRY_STATUS(catalogue::retry_while_busy([&] {
      return catalogue::record_embedding_error(
          params_.catalogue_path, catalogue::EmbeddingFailure{key, profile_.provider_type, profile_.model_name,
                                                              failed.error});
    }));
    QV_TRY_STATUS(catalogue::retry_while_busy(
        [&] { return catalogue::fail_embedding_job(params_.catalogue_path, key, failed.error); }));
    return {};
  }

  // References to the caller's objects, so the params, services and profile must outlive the
  // collector.
  const EmbeddingRunParams& params_;
  const EmbeddingRunServices& services_;
  const ModelProfile& profile_;
  const std::size_t jobs_;
  std::vector<EmbeddedWork> batch_;
  std::uint64_t attempted_ = 0;
  std::uint64_t stored_ = 0;
  std::uint64_t failed_ = 0;
  bool stop_requested_ = false;
};

}  // namespace

// Examples: 4 processors give 3 workers, 5 and 6 both give 4, and 16 give 14, cut to 8. With 3
// jobs, each of these gives 3. With 0 or 1 processors the count stays 1, because subtracting is
// only done when something is left above the reserve; 0 jobs also give 1.
std::size_t embedding_worker_count(std::optional<unsigned> processors, std::size_t jobs) {
  std::size_t count = 1;
  if (processors) {
    const unsigned reserve = *processors < 6 ? 1 : 2;
    if (*processors > reserve) count = std::min<std::size_t>(*processors - reserve, kMaxEmbeddingWorkers);
  }
  return std::max<std::size_t>(1, std::min(count, jobs));
}

// Integer division, rounded down: 16 processors over 8 workers give 2 threads each, 6 over 4 give
// 1. The inner max avoids dividing by zero workers, the outer one keeps a worker from getting 0
// threads.
std::optional<unsigned> embedding_worker_threads(std::optional<unsigned> processors, std::size_t workers) {
  if (!processors) return std::nullopt;
  const std::size_t share = *processors / std::max<std::size_t>(1, workers);
  return static_cast<unsigned>(std::max<std::size_t>(1, share));
}

// For example /data/vectors gives /data/embedding-proxies, beside the store, while the bare
// relative path vectors gives vectors/embedding-proxies, inside it.
std::filesystem::path embedding_proxies_dir(const std::filesystem::path& vector_store_dir) {
  const std::filesystem::path parent = vector_store_dir.parent_path();
  return (parent.empty() ? vector_store_dir : parent) / "embedding-proxies";
}

void emit_embedding_progress(state::EventSink& events, const std::string& selected_profile_id,
                             std::uint64_t attempted, std::uint64_t completed, std::uint64_t failed,
                             std::uint64_t skipped) {
  state::emit_event(events, EmbeddingProgressEvent{attempted, completed, failed, skipped, completed,
                                                   selected_profile_id});
}

// Works in a fixed order: check content, append vectors, write rows, delete proxies, clear the
// batch. With 8 entries of which 1 was replaced, 8 rows are checked, 7 vectors and 7 rows are
// written, 8 entries are dropped and 7 is returned.
Result<std::size_t> flush_embedding_batch(const std::filesystem::path& catalogue_path, vectors::VectorStore& store,
                                          std::vector<EmbeddedWork>& batch) {
  if (batch.empty()) return std::size_t{0};
  std::vector<catalogue::CompletedEmbedding> all_rows;
  all_rows.reserve(batch.size());
  for (const EmbeddedWork& work : batch) all_rows.push_back(work.completed);
  // A file rewritten and rescanned while its job ran: its vector is of the
  // old content and must not reach the store; its job is queued again.
  QV_TRY(std::vector<bool> current, catalogue::retry_while_busy([&] {
           return catalogue::hold_back_replaced_content(catalogue_path, all_rows);
         }));
  std::vector<vectors::VectorRecord> records;
  std::vector<catalogue::CompletedEmbedding> rows;
  records.reserve(batch.size());
  rows.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // The flags are matched to the batch by position, so all_rows must keep the batch's order.
    // records and rows skip the same entries and stay aligned with each other.
    if (!current[i]) continue;
    // Copied rather than moved, because the batch must still be whole if a later step fails.
    records.push_back(batch[i].vector_record);
    rows.push_back(batch[i].completed);
  }
  // When every entry was held back there is nothing to append, but the steps below still run, so
  // the proxies are deleted and the batch is emptied.
  if (!records.empty()) {
    auto appended = store.append(records);
    if (!appended.ok()) return std::move(appended).take_error();
  }
  // A failure here doesn't take back the vectors appended above. They stay in the store without
  // rows until a later run embeds those assets again.
  Status written = catalogue::retry_while_busy([&] { return catalogue::store_embeddings(catalogue_path, rows); });
  if (!written.ok()) return std::move(written).take_error();
  // Goes over the whole batch, held-back entries included, as their proxies show the old content.
  // A file that can't be deleted doesn't fail the batch, whose rows are already written.
  for (const EmbeddedWork& work : batch) {
    if (!work.proxy_path) continue;
    std::error_code ignored;
    std::filesystem::remove(*work.proxy_path, ignored);
  }
  const std::size_t stored = rows.size();
  batch.clear();
  return stored;
}

Result<EmbeddingRunSummary> run_embedding_pass(const EmbeddingRunParams& params,
                                               const EmbeddingRunServices& services) {
  if (params.profiles.empty()) {
    return summary_of("not_configured", std::string(model_files::kNotConfiguredReason), std::nullopt);
  }
  auto chosen = std::find_if(params.profiles.begin(), params.profiles.end(),
                             [&](const ModelProfile& p) { return p.id == params.selected_profile_id; });
  // An unknown selected id falls back to the first profile. From here on profile.id is what the
  // queue, workers and summary use, while progress events carry params.selected_profile_id.
  const ModelProfile profile = chosen != params.profiles.end() ? *chosen : params.profiles.front();

  // Has to come before the queueing below, so that jobs left running by an earlier run can be
  // handed out again in this one.
  QV_TRY_STATUS(catalogue::retry_while_busy(
      [&] { return catalogue::requeue_stale_embedding_jobs(params.catalogue_path, services.stale_job_seconds); }));
  QV_TRY(auto candidates, catalogue::list_assets_missing_embedding(
                              params.catalogue_path, catalogue::MissingEmbeddingQuery{profile.id, profile.model_version,
                                                                                      kImageModality,
                                                                                      params.candidate_limit}));
  const ModelRuntimeStatus runtime =
      services.model_checks->probe(params.profiles, profile.id, params.runtime_provider_id, params.models_dir);
  // Ends before any job is queued by this run; the candidates are reported as skipped.
  if (!runtime.available) {
    return summary_of(runtime.status, runtime.reason, profile.id, 0, 0, 0, candidates.size());
  }
  const catalogue::EmbeddingQueueRequest queue_request{profile.id,         profile.model_version,
                                                       kImageModality,     params.priority_strategy,
                                                       params.candidate_limit, kRetryLimit};
  QV_TRY(auto jobs, catalogue::retry_while_busy(
                        [&] { return catalogue::queue_embedding_jobs(params.catalogue_path, queue_request); }));
  // Assets lack an embedding, yet the queue handed out no job under kRetryLimit. Without this case
  // the run would go on to report "completed" although nothing was done for them.
  if (!candidates.empty() && jobs.empty()) {
    return summary_of("retry_exhausted", std::string(kRetryExhaustedReason), profile.id, 0, 0, 0, candidates.size());
  }
  embedding::sort_embedding_jobs_large_last(jobs);
  const std::filesystem::path proxies_dir = embedding_proxies_dir(services.vector_store->root());
  if (jobs.empty()) return summary_of("completed", std::nullopt, profile.id);

  const std::optional<unsigned> processors =
      services.processor_count ? services.processor_count() : platform::available_processors();
  // Taken before jobs is moved into the shared state, since the worker count and the collector
  // both need it afterwards.
  const std::size_t job_count = jobs.size();
  const std::size_t worker_count = embedding_worker_count(processors, job_count);

  // Shared ownership, because a worker that outlasts both join limits still uses this state after
  // the pass has returned.
  auto shared = std::make_shared<EmbeddingRunShared>(std::move(jobs));
  // The run's own group: its workers are the run's to stop and join, within
  // the bounds of stop_workers, before the run thread ends.
  ThreadGroup threads;
  const worker::EmbeddingWorkerConfig worker_config{params.profiles, profile.id, params.runtime_provider_id,
                                                    params.models_dir};
  // Every worker left with the runtime's default pool would run a thread per
  // core, spinning between operators: the workers would fight over the
  // cores and index at half the rate.
  worker::EmbeddingWorkerOptions worker_options = services.worker_options;
  if (!worker_options.intra_op_threads) {
    worker_options.intra_op_threads = embedding_worker_threads(processors, worker_count);
  }
  if (!worker_options.note_sink) {
    // Captures a copy of the reporter, so the sink doesn't depend on services staying alive.
    worker_options.note_sink = [report = services.report](const std::string& note) { report(note); };
  }
  for (std::size_t i = 0; i < worker_count; ++i) {
    // The inputs are held by value or shared pointer inside the thread's own closure, so a worker
    // doesn't refer to locals of this function.
    Status started = threads.spawn([inputs = EmbeddingWorkerInputs{i, shared, services.search_activity,
                                                                   params.catalogue_path, profile,
                                                                   params.runtime_provider_id, worker_config,
                                                                   worker_options, proxies_dir,
                                                                   services.encode_time_limit,
                                                                   services.decode_budget}] {
      run_embedding_worker(inputs);
    });
    if (!started.ok()) {
      // Workers with lower indexes may already be running, so a failed start must stop them too.
      // Nobody has collected their results, hence the abandon.
      stop_workers(*shared, threads, services.worker_join_limit, /*abandon=*/true, services.report);
      return std::move(started).take_error();
    }
  }

  RunCollector collector(params, services, profile, job_count);
  Status collected;
  // An exception from collecting becomes an ordinary failure, so that the workers are still
  // stopped below instead of being skipped by the unwinding.
  try {
    collected = collector.collect(*shared, worker_count);
  } catch (const std::exception& error) {
    collected = fail(std::string("embedding run failed: ") + error.what());
  }
  if (!collected.ok()) {
    stop_workers(*shared, threads, services.worker_join_limit, /*abandon=*/true, services.report);
    return std::move(collected).take_error();
  }
  stop_workers(*shared, threads, services.worker_join_limit, /*abandon=*/false, services.report);
  shared->results.close();
  // Up to 7 vectors may still wait after collect, as it flushes only full batches. The summary
  // must follow, or they would be missing from its completed count.
  QV_TRY_STATUS(collector.flush());
  return collector.finish_summary();
}

void embedding_run_thread(const EmbeddingRunParams& params, const EmbeddingRunServices& services) noexcept {
  // Preset to a failure, so an exception of unknown type, swallowed below, still leaves an error
  // to announce.
  Result<EmbeddingRunSummary> outcome = fail("embedding run failed");
  try {
    outcome = run_embedding_pass(params, services);
  } catch (const std::exception& error) {
    outcome = fail(std::string("embedding run failed: ") + error.what());
  } catch (...) {
  }
  // Released before the announcement, so a start that follows the event
  // finds the control free.
  (void)params.control->finish_run(params.run_id);
  if (outcome.ok()) {
    state::emit_event(*services.events, EmbeddingCompletedEvent{std::move(outcome).value()});
    return;
  }
  // From here the run has failed. The text is copied once and serves both the job error and the
  // summary's reason.
  const std::string error = outcome.error();
  // The run's workers have stopped: no job of it is still being worked on,
  // so none may stay claimed; the next run takes them up.
  auto released = catalogue::retry_while_busy(
      [&] { return catalogue::requeue_interrupted_embedding_jobs(params.catalogue_path); });
  // A failed requeue is only reported, so it neither replaces the run's own error nor holds back
  // the two events.
  if (!released.ok()) services.report("embedding run: its jobs could not be queued again: " + released.error());
  state::emit_event(*services.events, JobErrorEvent{kEmbeddingJobId, std::nullopt, error});
  // The counters are fixed at 0 attempted, 0 completed and 1 failed: they stand for the failed
  // run, even if earlier batches were stored.
  state::emit_event(*services.events,
                    EmbeddingCompletedEvent{summary_of("error", error, params.selected_profile_id, 0, 0, 1, 0)});
}

}  // namespace qv::indexing
