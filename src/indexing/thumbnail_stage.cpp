// The thumbnail stage; see thumbnail_stage.h.
#include "indexing/thumbnail_stage.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "catalogue/connection.h"
#include "catalogue/embedding_records.h"
#include "catalogue/list_limit.h"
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

// Holds a stage round's claims: each asset's until its outcome is stored (or
// left out), the rest until the round returns. A claim held past its store
// would hide an asset that a rescan made a candidate again from the stages
// that start meanwhile.
class ClaimGuard {
 public:
  ClaimGuard(const fs::path& folder, const std::vector<ThumbnailCandidate>& listed) : folder_(folder.string()) {
    std::vector<std::string> keys;
    candidates_ = StageClaims::process_wide().claim(folder_, listed, keys);
    keys_.insert(keys.begin(), keys.end());
  }
  ~ClaimGuard() { StageClaims::process_wide().release({keys_.begin(), keys_.end()}); }
  ClaimGuard(const ClaimGuard&) = delete;
  ClaimGuard& operator=(const ClaimGuard&) = delete;

  const std::vector<ThumbnailCandidate>& candidates() const { return candidates_; }

  void release(const std::vector<std::string>& asset_ids) {
    std::vector<std::string> keys;
    for (const std::string& id : asset_ids) {
      auto held = keys_.find(folder_ + '\n' + id);
      if (held == keys_.end()) continue;
      keys.push_back(*held);
      keys_.erase(held);
    }
    StageClaims::process_wide().release(keys);
  }

 private:
  std::string folder_;
  std::set<std::string> keys_;
  std::vector<ThumbnailCandidate> candidates_;
};

// Each candidate's signature as it stands before any worker reads a file.
Result<std::map<std::string, catalogue::ReadSignature>> read_signatures(
    const fs::path& catalogue_path, const std::vector<ThumbnailCandidate>& candidates) {
  std::map<std::string, catalogue::ReadSignature> signatures;
  if (candidates.empty()) return signatures;
  QV_TRY(catalogue::Connection conn, catalogue::open_connection(catalogue_path));
  for (const ThumbnailCandidate& candidate : candidates) {
    QV_TRY(catalogue::ReadSignature signature, catalogue::read_asset_signature(conn, candidate.asset_id));
    signatures.emplace(candidate.asset_id, std::move(signature));
  }
  return signatures;
}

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
        result.ready = ReadyThumbnail{candidate.asset_id, path_string(thumbnail), made->width, made->height,
                                     std::nullopt};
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
      spawn_in(threads, [report_failure, inputs = std::move(inputs)] { thumbnail_stage_thread(report_failure, inputs); });
  // The system's refusal is told without its cause.
  if (!spawned.ok() && spawned.error().starts_with(kFailedToSpawnThread)) return fail(kFailedToSpawnThread);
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

namespace {

// One listing of candidates made to its end; adds to `counts` (and sets its
// listing_full), adds failed assets to `failed_before`, and returns how many
// outcomes were left out because a rescan replaced their content.
Result<std::size_t> run_stage_round(const ThumbnailStageSettings& settings, state::EventSink& events,
                                    ThumbnailCounts& counts, std::uint64_t& last_reported,
                                    std::set<std::string>& failed_before) {
  const std::int64_t limit = catalogue::bound_list_limit(settings.candidate_limit, catalogue::kWorkListLimit);
  QV_TRY(auto listed, catalogue::list_assets_missing_thumbnail(settings.catalogue_path, limit));
  counts.listing_full = listed.size() >= static_cast<std::size_t>(limit);
  std::erase_if(listed, [&](const ThumbnailCandidate& candidate) { return failed_before.contains(candidate.asset_id); });
  ClaimGuard claims(settings.thumbnails_dir, listed);
  const std::vector<ThumbnailCandidate>& candidates = claims.candidates();
  if (candidates.empty()) return std::size_t{0};
  QV_TRY(auto signatures, read_signatures(settings.catalogue_path, candidates));
  auto signature_of = [&](const std::string& asset_id) -> std::optional<catalogue::ReadSignature> {
    auto found = signatures.find(asset_id);
    if (found == signatures.end()) return std::nullopt;
    return found->second;
  };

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
  std::vector<std::string> batch_ids;
  ready.reserve(kThumbnailBatchSize);
  failed.reserve(kThumbnailBatchSize);
  std::size_t dropped_total = 0;
  auto store = [&]() -> Status {
    const std::size_t outcomes = ready.size() + failed.size();
    std::vector<std::string> failed_ids;
    for (const FailedThumbnail& outcome : failed) failed_ids.push_back(outcome.asset_id);
    QV_TRY(DroppedThumbnails dropped, store_thumbnail_results(settings.catalogue_path, ready, failed));
    // A failure left out was on content that is gone; the new content is
    // tried like any other candidate.
    for (std::string& id : failed_ids) {
      if (std::find(dropped.failed_ids.begin(), dropped.failed_ids.end(), id) == dropped.failed_ids.end()) {
        failed_before.insert(std::move(id));
      }
    }
    counts.completed -= dropped.ready;
    counts.failed -= dropped.failed;
    dropped_total += dropped.ready + dropped.failed;
    claims.release(batch_ids);
    batch_ids.clear();
    if (outcomes > 0 && settings.on_batch_stored) settings.on_batch_stored(outcomes);
    return {};
  };
  while (auto result = channel.receive()) {
    batch_ids.push_back(result->asset_id);
    if (result->ready) {
      result->ready->read_signature = signature_of(result->asset_id);
      ready.push_back(std::move(*result->ready));
      ++counts.completed;
    } else {
      auto signature = signature_of(result->asset_id);
      failed.push_back(FailedThumbnail{std::move(result->asset_id), std::move(result->error), std::move(signature)});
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
    if (done >= last_reported + kThumbnailProgressEvery) {
      emit_thumbnail_progress(events, counts);
      last_reported = done;
    }
  }
  join_workers();
  for (const std::atomic<bool>& flag : panicked) {
    if (flag.load()) return fail(kThumbnailWorkerPanicked);
  }
  QV_TRY_STATUS(store());
  return dropped_total;
}

}  // namespace

Result<ThumbnailCounts> run_thumbnail_stage(const ThumbnailStageSettings& settings, state::EventSink& events) {
  std::set<std::string> failed_before;
  return run_thumbnail_stage(settings, events, failed_before);
}

Result<ThumbnailCounts> run_thumbnail_stage(const ThumbnailStageSettings& settings, state::EventSink& events,
                                            std::set<std::string>& failed_before) {
  std::error_code created;
  fs::create_directories(settings.thumbnails_dir, created);
  if (created) return fail(os_error_text(created));
  ThumbnailCounts counts;
  std::uint64_t last_reported = 0;
  // An outcome left out belongs to an asset whose file was rewritten and
  // rescanned while this stage held it; the stage that pass started may have
  // passed it over, so this one lists again and makes the new content. Each
  // further round needs another such rewrite.
  for (;;) {
    QV_TRY(std::size_t dropped, run_stage_round(settings, events, counts, last_reported, failed_before));
    if (dropped == 0 || (settings.should_stop && settings.should_stop())) break;
  }
  emit_thumbnail_progress(events, counts);
  return counts;
}

void thumbnail_stage_thread(bool report_failure, const ThumbnailStageInputs& inputs) noexcept {
  try {
    // Thumbnails that failed in this chain; a follow-on stage does not try
    // them again (an unsupported HEIC/HEIF stays a candidate and would
    // otherwise fill every listing).
    std::set<std::string> failed_before;
    for (;;) {
      auto outcome = run_thumbnail_stage(inputs.settings, *inputs.events, failed_before);
      if (!outcome.ok() && report_failure) {
        state::emit_event(*inputs.events, JobErrorEvent{kThumbnailJobId, std::nullopt, outcome.error()});
      }
      // Through the state's kept reading: the page asks for the initial
      // state when it hears "scan_completed", and nothing may have been
      // committed in between.
      auto reloaded = inputs.app_state->refresh_library_state(inputs.settings.catalogue_path, inputs.priority_strategy);
      if (!reloaded.ok()) return;
      state::emit_event(*inputs.events, ScanCompletedEvent{std::move(reloaded).value()});
      // A full listing may have left candidates behind; go on while each
      // stage stores something, so that a stage that could make nothing new
      // (everything listed failed before or is held by another stage) ends
      // the chain.
      if (!outcome.ok() || !outcome->listing_full || outcome->completed + outcome->failed == 0) return;
      if (inputs.settings.should_stop && inputs.settings.should_stop()) return;
    }
  } catch (const std::exception& error) {
    inputs.report(std::string("thumbnail stage ended: ") + error.what());
  } catch (...) {
    inputs.report("thumbnail stage ended by an unknown exception");
  }
}

Status spawn_thumbnail_stage(ThumbnailStageInputs inputs) { return spawn_stage(true, std::move(inputs)); }

Status spawn_rescan_thumbnail_stage(ThumbnailStageInputs inputs) { return spawn_stage(false, std::move(inputs)); }

}  // namespace qv::indexing
