// The thumbnail stage; see thumbnail_stage.h.
#include "indexing/thumbnail_stage.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "catalogue/source_folders.h"
#include "catalogue/work_lists.h"
#include "core/os_error.h"
#include "core/path_helpers.h"
#include "indexing/result_channel.h"
#include "indexing/thumbnail_files.h"
#include "indexing/thumbnail_results.h"

namespace qv::indexing {
namespace {

namespace fs = std::filesystem;
using catalogue::ThumbnailCandidate;

// What a worker hands to the collector for one candidate.
struct ThumbnailResult {
  std::string asset_id;
  std::optional<ReadyThumbnail> ready;  // set on success
  std::string error;                    // the failure text otherwise
};

// The candidates the running stages of this process hold, by thumbnails
// folder and asset id. Overlapping stages (a user-started and a
// watcher-started one) would otherwise make the same thumbnails twice and
// race on their files.
class StageClaims {
 public:
  static StageClaims& process_wide() {
    static StageClaims claims;
    return claims;
  }

  // Claims every candidate nobody holds; returns those, in list order.
  std::vector<ThumbnailCandidate> claim(const std::string& folder, const std::vector<ThumbnailCandidate>& listed,
                                        std::vector<std::string>& keys) {
    std::vector<ThumbnailCandidate> mine;
    std::lock_guard lock(mutex_);
    for (const ThumbnailCandidate& candidate : listed) {
      std::string key = folder + '\n' + candidate.asset_id;
      if (!held_.insert(key).second) continue;
      keys.push_back(std::move(key));
      mine.push_back(candidate);
    }
    return mine;
  }

  void release(const std::vector<std::string>& keys) {
    std::lock_guard lock(mutex_);
    for (const std::string& key : keys) held_.erase(key);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> held_;  // guarded by mutex_
};

// Holds one stage's claims until the stage returns.
class ClaimGuard {
 public:
  ClaimGuard(const fs::path& folder, const std::vector<ThumbnailCandidate>& listed)
      : candidates_(StageClaims::process_wide().claim(folder.string(), listed, keys_)) {}
  ~ClaimGuard() { StageClaims::process_wide().release(keys_); }
  ClaimGuard(const ClaimGuard&) = delete;
  ClaimGuard& operator=(const ClaimGuard&) = delete;

  const std::vector<ThumbnailCandidate>& candidates() const { return candidates_; }

 private:
  std::vector<std::string> keys_;
  std::vector<ThumbnailCandidate> candidates_;
};

void emit_thumbnail_progress(state::EventSink& events, const ThumbnailCounts& counts) {
  state::emit_event(events, ThumbnailProgressEvent{counts.completed, counts.failed});
}

void run_thumbnail_worker(std::vector<ThumbnailCandidate> candidates, fs::path thumbnails_dir,
                          ResultChannel<ThumbnailResult>::Sender sender, std::atomic<bool>* panicked,
                          ThumbnailGenerator generate, std::function<bool()> should_stop) noexcept {
  try {
    for (ThumbnailCandidate& candidate : candidates) {
      if (should_stop && should_stop()) return;
      const fs::path thumbnail = thumbnail_path_for(thumbnails_dir, candidate.asset_id);
      auto made = generate(fs::path(candidate.path), thumbnail);
      ThumbnailResult result;
      result.asset_id = candidate.asset_id;
      if (made.ok()) {
        result.ready = ReadyThumbnail{candidate.asset_id, path_string(thumbnail), made->width, made->height};
      } else {
        result.error = made.error();
      }
      if (!sender.send(std::move(result))) return;  // the collector has given up
    }
  } catch (...) {
    panicked->store(true);
  }
}

Status spawn_stage(bool report_failure, ThumbnailStageInputs inputs) {
  if (!inputs.threads) return fail(kNoThreadGroup);
  const std::shared_ptr<ThreadGroup> threads = inputs.threads;
  if (!inputs.settings.should_stop) {
    // Weak: the stage must not keep its owner's group alive.
    inputs.settings.should_stop = [group = std::weak_ptr<ThreadGroup>(threads)] {
      auto alive = group.lock();
      return !alive || alive->closed();
    };
  }
  inputs.threads.reset();
  auto spawned =
      threads->spawn([report_failure, inputs = std::move(inputs)] { thumbnail_stage_thread(report_failure, inputs); });
  if (!spawned.ok() && spawned.error() != kShuttingDown) return fail(kFailedToSpawnThread);
  return spawned;
}

}  // namespace

std::size_t thumbnail_worker_count(std::optional<unsigned> cores, std::size_t candidates, bool low_power_mode) {
  const std::size_t known = cores.value_or(2);
  std::size_t count = 0;
  if (low_power_mode) {
    count = std::min({known, candidates, kLowPowerThumbnailWorkers});
  } else {
    count = std::min({std::max<std::size_t>(known, 2), candidates, kMaxThumbnailWorkers});
  }
  return std::max<std::size_t>(count, 1);
}

std::vector<std::vector<ThumbnailCandidate>> deal_candidates(const std::vector<ThumbnailCandidate>& candidates,
                                                             std::size_t workers) {
  std::vector<std::vector<ThumbnailCandidate>> lists(workers);
  for (std::size_t i = 0; i < candidates.size(); ++i) lists[i % workers].push_back(candidates[i]);
  return lists;
}

Result<ThumbnailCounts> run_thumbnail_stage(const ThumbnailStageSettings& settings, state::EventSink& events) {
  std::error_code created;
  fs::create_directories(settings.thumbnails_dir, created);
  if (created) return fail(os_error_text(created));
  QV_TRY(auto listed, catalogue::list_assets_missing_thumbnail(settings.catalogue_path, std::nullopt));
  const ClaimGuard claims(settings.thumbnails_dir, listed);
  const std::vector<ThumbnailCandidate>& candidates = claims.candidates();

  ThumbnailCounts counts;
  if (candidates.empty()) {
    emit_thumbnail_progress(events, counts);
    return counts;
  }
  const std::optional<unsigned> cores = settings.processors ? settings.processors() : std::nullopt;
  const std::size_t worker_count = thumbnail_worker_count(cores, candidates.size(), settings.low_power_mode);
  auto lists = deal_candidates(candidates, worker_count);
  const ThumbnailGenerator generate =
      settings.generate ? settings.generate
                        : ThumbnailGenerator([budget = settings.decode_budget](const fs::path& source,
                                                                               const fs::path& thumbnail) {
                            return generate_thumbnail(source, thumbnail, budget.get());
                          });

  ResultChannel<ThumbnailResult> channel;
  std::vector<std::atomic<bool>> panicked(worker_count);
  std::vector<std::thread> workers;
  auto join_workers = [&] {
    for (std::thread& worker : workers) worker.join();
  };
  try {
    for (std::size_t i = 0; i < worker_count; ++i) {
      workers.emplace_back(run_thumbnail_worker, std::move(lists[i]), settings.thumbnails_dir,
                           channel.make_sender(), &panicked[i], generate, settings.should_stop);
    }
  } catch (const std::system_error&) {
    channel.close_receiver();
    join_workers();
    return fail(kFailedToSpawnThread);
  }

  std::vector<ReadyThumbnail> ready;
  std::vector<FailedThumbnail> failed;
  ready.reserve(kThumbnailBatchSize);
  failed.reserve(kThumbnailBatchSize);
  auto store = [&]() -> Status {
    const std::size_t outcomes = ready.size() + failed.size();
    QV_TRY_STATUS(store_thumbnail_results(settings.catalogue_path, ready, failed));
    if (outcomes > 0 && settings.on_batch_stored) settings.on_batch_stored(outcomes);
    return {};
  };
  std::uint64_t last_reported = 0;
  while (auto result = channel.receive()) {
    if (result->ready) {
      ready.push_back(std::move(*result->ready));
      ++counts.completed;
    } else {
      failed.push_back(FailedThumbnail{std::move(result->asset_id), std::move(result->error)});
      ++counts.failed;
    }
    if (ready.size() + failed.size() >= kThumbnailBatchSize) {
      auto stored = store();
      if (!stored.ok()) {
        // Workers stop at their next send; wait for that rather than leave
        // threads running that outlive what they were given.
        channel.close_receiver();
        join_workers();
        return std::move(stored).take_error();
      }
    }
    const std::uint64_t done = counts.completed + counts.failed;
    if (done - last_reported >= kThumbnailProgressEvery) {
      emit_thumbnail_progress(events, counts);
      last_reported = done;
    }
  }
  join_workers();
  for (const std::atomic<bool>& flag : panicked) {
    if (flag.load()) return fail(kThumbnailWorkerPanicked);
  }
  QV_TRY_STATUS(store());
  emit_thumbnail_progress(events, counts);
  return counts;
}

void thumbnail_stage_thread(bool report_failure, const ThumbnailStageInputs& inputs) noexcept {
  try {
    auto outcome = run_thumbnail_stage(inputs.settings, *inputs.events);
    if (!outcome.ok() && report_failure) {
      state::emit_event(*inputs.events, JobErrorEvent{kThumbnailJobId, std::nullopt, outcome.error()});
    }
    auto reloaded = catalogue::load_library_state(inputs.settings.catalogue_path, inputs.priority_strategy);
    if (!reloaded.ok()) return;
    if (!inputs.app_state->store_library_state(*reloaded).ok()) return;
    state::emit_event(*inputs.events, ScanCompletedEvent{std::move(reloaded).value()});
  } catch (const std::exception& error) {
    std::fprintf(stderr, "thumbnail stage ended: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "thumbnail stage ended by an unknown exception\n");
  }
}

Status spawn_thumbnail_stage(ThumbnailStageInputs inputs) { return spawn_stage(true, std::move(inputs)); }

Status spawn_rescan_thumbnail_stage(ThumbnailStageInputs inputs) { return spawn_stage(false, std::move(inputs)); }

}  // namespace qv::indexing
