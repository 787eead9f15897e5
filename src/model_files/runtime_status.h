// Whether the selected model can run now, and why not: the answer the front
// end shows, the embedding run checks before it starts, the runner loader
// starts from and the model download reports from. Built from the profile
// list, the model files on disk and the requested runtime provider.
//
// Thread safety: pure apart from a few existence tests on the file system;
// any thread may call these at any time.
#pragma once

#include <string>
#include <vector>

#include "core/records/model_profile.h"
#include "core/records/model_runtime_status.h"

namespace qv::model_files {

inline constexpr const char* kRuntimeReadyReason = "ONNX Runtime CPU runner is available.";
inline constexpr const char* kNotConfiguredReason = "No model profile is configured.";
inline constexpr const char* kModelFilesMissingReason = "Model files are not installed for this profile.";
inline constexpr const char* kProviderUnavailableReason = "Only the CPU ONNX Runtime provider is wired in this build.";

// The status of `profile_id` (or, when no profile has that id, of the first
// profile) under `runtime_provider_id`. Never fails: the file test comes
// before the provider test, so missing files win over an unknown provider.
ModelRuntimeStatus probe_model_runtime(const std::vector<ModelProfile>& profiles, const std::string& profile_id,
                                       const std::string& runtime_provider_id, const std::string& models_dir);

// A copy of `status` marked unavailable with the given status word and reason.
ModelRuntimeStatus runtime_load_failure_status(const ModelRuntimeStatus& status, const std::string& status_word,
                                               const std::string& reason);

}  // namespace qv::model_files
