// The readiness probe that judges the files' contents; see model_readiness.h.
#include "embedding/model_readiness.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "embedding/runner_loading.h"
#include "model_files/load_record.h"
#include "model_files/runtime_status.h"

namespace qv::embedding {
namespace {

namespace fs = std::filesystem;

// load_and_record compares the loader's status with this text, and judged hands it to
// runtime_load_failure_status, so it must equal the status a failed load reports. If the two
// drifted apart, failed loads would return early and never be recorded.
constexpr const char* kRuntimeLoadFailed = "runtime_load_failed";

// Turns a record into an answer without loading anything. A good record passes on the current
// probe's status unchanged; a bad one combines that probe with the failure text kept from the
// earlier load.
ModelRuntimeStatus judged(const ModelRuntimeStatus& probed, const model_files::LoadRecord& record) {
  if (record.loads) return probed;
  return model_files::runtime_load_failure_status(probed, kRuntimeLoadFailed, record.failure);
}

}  // namespace

// Loads the files of `profile_id` and records the outcome under `stamps`,
// unless a file changed while it loaded (the outcome then belongs to no one
// set of files and is not kept). Requires mutex_.
ModelRuntimeStatus ModelLoadChecks::load_and_record(const std::vector<ModelProfile>& profiles,
                                                    const std::string& profile_id, const std::string& models_dir,
                                                    const ModelRuntimeStatus& probed,
                                                    const std::vector<model_files::ModelFileStamp>& stamps) {
  LoadedRunner loaded = load_embedding_runner(profiles, profile_id, probed.runtime_provider_id, models_dir);
  // Only the status is wanted, so this function gives up its hold on the runner before it stamps
  // and writes.
  loaded.second.reset();
  const ModelRuntimeStatus& outcome = loaded.first;
  // Only a load that got to the files' contents says something about them.
  if (!outcome.available && outcome.status != kRuntimeLoadFailed) return outcome;
  const fs::path model_dir(probed.model_assets_dir);
  // The stamps were taken before the load, so equality here means the files stayed the same
  // throughout. A file that vanished gives no stamps, which also compares unequal, and the next
  // probe loads again.
  if (model_files::stamp_model_files(model_dir, probed.required_files) == stamps) {
    model_files::LoadRecord record{stamps, outcome.available, outcome.available ? std::string() : outcome.reason};
    (void)model_files::write_load_record(model_dir, record);
    // Kept whatever the write returned. The move has to come after the write, which still reads
    // the record.
    remembered_[probed.model_assets_dir] = std::move(record);
  }
  return outcome.available ? probed : outcome;
}

ModelRuntimeStatus ModelLoadChecks::probe(const std::vector<ModelProfile>& profiles, const std::string& profile_id,
                                          const std::string& runtime_provider_id, const std::string& models_dir) {
  ModelRuntimeStatus probed = model_files::probe_model_runtime(profiles, profile_id, runtime_provider_id, models_dir);
  // Returning before the lock lets a probe of a missing model answer without waiting for another
  // model's load.
  if (!probed.available) return probed;
  const fs::path model_dir(probed.model_assets_dir);

  // Taken before the stamps are read, so a probe that waited stamps the files afterwards and can
  // match what the finished check remembered.
  std::lock_guard lock(mutex_);
  auto stamps = model_files::stamp_model_files(model_dir, probed.required_files);
  // A file went away since the probe: it says so now.
  if (!stamps) return model_files::probe_model_runtime(profiles, profile_id, runtime_provider_id, models_dir);
  // A stale entry for the same directory fails the stamp comparison and stays until a later record
  // overwrites it.
  if (auto known = remembered_.find(probed.model_assets_dir);
      known != remembered_.end() && known->second.files == *stamps) {
    return judged(probed, known->second);
  }
  if (auto stored = model_files::read_load_record(model_dir); stored && stored->files == *stamps) {
    // The answer is built first because the next statement moves the record, failure text
    // included, into the map.
    ModelRuntimeStatus answer = judged(probed, *stored);
    remembered_[probed.model_assets_dir] = std::move(*stored);
    return answer;
  }
  return load_and_record(profiles, probed.selected_profile_id, models_dir, probed, *stamps);
}

ModelRuntimeStatus ModelLoadChecks::check_now(const ModelProfile& profile, const std::string& models_dir) {
  const std::vector<ModelProfile> profiles{profile};
  ModelRuntimeStatus probed = model_files::probe_model_runtime(profiles, profile.id, "cpu", models_dir);
  if (!probed.available) return probed;
  std::lock_guard lock(mutex_);
  // Stamping must come before the load, since load_and_record compares these stamps with the files
  // as they are afterwards.
  auto stamps = model_files::stamp_model_files(fs::path(probed.model_assets_dir), probed.required_files);
  if (!stamps) return model_files::probe_model_runtime(profiles, profile.id, "cpu", models_dir);
  return load_and_record(profiles, profile.id, models_dir, probed, *stamps);
}

ModelRuntimeStatus probe_model_readiness(const std::vector<ModelProfile>& profiles, const std::string& profile_id,
                                         const std::string& runtime_provider_id, const std::string& models_dir) {
  // The mutex belongs to this call alone, so concurrent callers do not wait for each other and may
  // each load the same model.
  ModelLoadChecks checks;
  return checks.probe(profiles, profile_id, runtime_provider_id, models_dir);
}

}  // namespace qv::embedding
