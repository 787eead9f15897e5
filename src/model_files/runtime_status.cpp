/*
 * Works out one status for a requested profile and provider by a chain of tests in which the first
 * failure decides the reason. Profile fields and file lists are filled in before the verdict, so
 * an unavailable status still tells which model and files it concerns. A later load failure is
 * laid over such a status by runtime_load_failure_status.
 */
#include "model_files/runtime_status.h"

#include <algorithm>

#include "model_files/model_directories.h"

namespace qv::model_files {

ModelRuntimeStatus probe_model_runtime(const std::vector<ModelProfile>& profiles, const std::string& profile_id,
                                       const std::string& runtime_provider_id, const std::string& models_dir) {
  ModelRuntimeStatus status;
  status.runtime_provider_id = runtime_provider_id;
  // Must come first: the fallback below calls profiles.front(), which needs a non-empty list.
  if (profiles.empty()) {
    status.selected_profile_id = profile_id;
    status.model_name = "unknown";
    status.model_assets_dir = models_dir;
    status.available = false;
    status.status = "not_configured";
    status.reason = kNotConfiguredReason;
    return status;
  }
  auto found = std::find_if(profiles.begin(), profiles.end(),
                            [&](const ModelProfile& profile) { return profile.id == profile_id; });
  // After a fallback, selected_profile_id holds the first profile's id rather than the requested
  // one, so callers can tell the two cases apart by comparing them.
  const ModelProfile& profile = found != profiles.end() ? *found : profiles.front();

  ModelFilesStatus files = model_files_status(std::filesystem::path(models_dir), profile);
  status.selected_profile_id = profile.id;
  status.model_name = profile.model_name;
  status.embedding_dim = profile.embedding_dim;
  status.model_assets_dir = std::move(files.model_assets_dir);
  status.required_files = std::move(files.required_files);
  status.missing_files = std::move(files.missing_files);

  // A profile that requires no files passes this test at once and depends on the provider alone.
  if (!status.missing_files.empty()) {
    status.status = "model_files_missing";
    status.reason = kModelFilesMissingReason;
  } else if (runtime_provider_id != "cpu") {
    status.status = "provider_unavailable";
    status.reason = kProviderUnavailableReason;
  } else {
    status.available = true;
    status.status = "ready";
    status.reason = kRuntimeReadyReason;
  }
  return status;
}

ModelRuntimeStatus runtime_load_failure_status(const ModelRuntimeStatus& status, const std::string& status_word,
                                               const std::string& reason) {
  // The copy keeps the profile fields and file lists; just the verdict changes.
  ModelRuntimeStatus out = status;
  out.available = false;
  out.status = status_word;
  out.reason = reason;
  return out;
}

}  // namespace qv::model_files
