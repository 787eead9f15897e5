// The cache of loaded runners (runner_cache.h).
#include "embedding/runner_cache.h"

#include "model_files/runtime_status.h"
#include "embedding/runner_loading.h"
#include "embedding/unavailable_runner.h"

namespace qv::embedding {

std::string runner_cache_key(const ModelRuntimeStatus& status) {
  return status.selected_profile_id + ":" + status.runtime_provider_id + ":" + status.model_assets_dir + ":" +
         std::to_string(status.embedding_dim.value_or(0));
}

SharedRunnerAnswer RunnerCache::get(const std::vector<ModelProfile>& profiles, const std::string& profile_id,
                                    const std::string& runtime_provider_id, const std::string& models_dir) {
  // Probed before the look-up because the key is built from the probe's answer, not from the
  // arguments.
  ModelRuntimeStatus probed = model_files::probe_model_runtime(profiles, profile_id, runtime_provider_id, models_dir);
  if (!probed.available) {
    // The runner is built from `probed` before the next line moves it into the answer; the other
    // way round it would get a moved-from status.
    auto runner = std::make_shared<SharedRunner>(std::make_unique<UnavailableEmbeddingRunner>(probed));
    return {std::move(probed), std::move(runner)};
  }

  const std::string key = runner_cache_key(probed);
  // The guard lives only as long as this if statement, so the mutex is free again before the load
  // below. A poisoned mutex skips the look-up and the call goes on to load.
  if (auto guard = mutex_.lock(); guard.ok()) {
    if (auto it = runners_.find(key); it != runners_.end()) return {std::move(probed), it->second};
  }

  // Loading takes long: the cache is not locked meanwhile, so two threads
  // that miss together both load, and both get a working runner.
  auto [status, loaded] = load_embedding_runner(profiles, profile_id, runtime_provider_id, models_dir, decode_budget_);
  auto runner = std::make_shared<SharedRunner>(std::move(loaded));
  // A load can fail although the probe passed; its runner is handed out but not stored, so the
  // next call tries again.
  if (status.available) {
    if (auto guard = mutex_.lock(); guard.ok()) runners_[key] = runner;
  }
  return {std::move(status), std::move(runner)};
}

std::size_t RunnerCache::size() {
  auto guard = mutex_.lock();
  return guard.ok() ? runners_.size() : 0;
}

}  // namespace qv::embedding
