// The runner cache: the searches obtain their model runner through the
// application's RunnerCache, which keeps every successfully loaded runner for
// its own life, so the slow loading of the encoder sessions happens once per
// profile, provider, model directory and dimension.
//
// Every call probes first (a few file-existence tests): a model that cannot
// run gets an UnavailableEmbeddingRunner that is never cached, so a profile
// whose files have gone is reported as such even though its runner stays
// cached, and gets that runner back once the files return.
//
// Invariants:
//   1. The cache only grows; an entry is replaced only by a concurrent store
//      of the same key (both loaders got a working runner; the later store
//      stays). A replaced handle stays valid for whoever holds it.
//   2. The cache mutex is held only for one look-up or one store: never while
//      a runner loads and never while a runner's own mutex is held.
//   3. A poisoned cache mutex only disables the cache for that call.
//
// Thread safety: any thread may call RunnerCache::get. Each SharedRunner
// has its own mutex, which its users hold for one encode call; different
// runners never block each other.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/records/model_profile.h"
#include "core/records/model_runtime_status.h"
#include "core/sync.h"
#include "embedding/embedding_runner.h"
#include "media/decode_budget.h"

namespace qv::embedding {

inline constexpr const char* kModelRunnerLockPoisoned = "model runner lock was poisoned";

// One runner behind its own mutex, shared by every holder of the handle.
class SharedRunner {
 public:
  explicit SharedRunner(std::unique_ptr<EmbeddingRunner> runner)
      : mutex_(kModelRunnerLockPoisoned), runner_(std::move(runner)) {}
  SharedRunner(const SharedRunner&) = delete;
  SharedRunner& operator=(const SharedRunner&) = delete;

  // Take this around each use of runner(): lock() to wait for a busy runner
  // (image search), try_lock() to give up at once (text search). A runner
  // whose previous user failed mid-call answers "model runner lock was
  // poisoned".
  PoisonableMutex& mutex() { return mutex_; }
  // Requires: mutex() held by the caller.
  EmbeddingRunner& runner() { return *runner_; }

 private:
  PoisonableMutex mutex_;
  const std::unique_ptr<EmbeddingRunner> runner_;  // never null; guarded by mutex_ for use
};

using SharedRunnerHandle = std::shared_ptr<SharedRunner>;

struct SharedRunnerAnswer {
  ModelRuntimeStatus status;  // describes `runner`: available exactly when it can encode
  SharedRunnerHandle runner;  // never null
};

// "{profile id}:{provider id}:{model assets dir}:{embedding dim, 0 when absent}".
std::string runner_cache_key(const ModelRuntimeStatus& status);

// A map from cache keys to loaded runners. The application owns one; tests
// make their own.
class RunnerCache {
 public:
  // The runners it loads reserve their image decodes' memory in
  // `decode_budget` (none: not bounded).
  explicit RunnerCache(std::shared_ptr<media::DecodeBudget> decode_budget = nullptr)
      : mutex_("model runner cache lock was poisoned"), decode_budget_(std::move(decode_budget)) {}
  RunnerCache(const RunnerCache&) = delete;
  RunnerCache& operator=(const RunnerCache&) = delete;

  // Probe, look up, else load and (when the load worked) store; the arguments
  // are those of probe_model_runtime (models_dir is the catalogue's
  // modelsDir). Never fails:
  // a model that cannot run, or a load that failed, comes back as an
  // unavailable runner with the status that says why, never cached.
  SharedRunnerAnswer get(const std::vector<ModelProfile>& profiles, const std::string& profile_id,
                         const std::string& runtime_provider_id, const std::string& models_dir);

  // Number of cached runners (for tests and diagnostics); 0 when poisoned.
  std::size_t size();

  // Test hook: marks the cache mutex as left by a failed holder.
  void TEST_poison() { mutex_.mark_poisoned(); }

 private:
  PoisonableMutex mutex_;
  std::map<std::string, SharedRunnerHandle> runners_;  // guarded by mutex_
  const std::shared_ptr<media::DecodeBudget> decode_budget_;
};

}  // namespace qv::embedding
