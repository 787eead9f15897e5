// ModelRuntimeStatus: whether a model profile can run now and, when it cannot,
// why. The runtime probe fills it, the runner loader and the download read it,
// and the front end receives it through `write_json`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"

namespace qv {

struct ModelRuntimeStatus {
  std::string selected_profile_id;            // the profile the status describes
  std::string model_name;                     // that profile's model name, or "unknown"
  std::string runtime_provider_id;            // the provider asked for
  std::string model_assets_dir;               // the profile's model directory as text
  bool available = false;                     // true only when the model can run now
  std::string status;                         // "ready", "not_configured", "model_files_missing", ...
  std::string reason;                         // a sentence for the user
  std::optional<std::uint32_t> embedding_dim; // absent when the profile leaves it open
  std::vector<std::string> required_files;    // file names, in their fixed order
  std::vector<std::string> missing_files;     // the required names not present

  bool operator==(const ModelRuntimeStatus&) const = default;
};

// Writes the compact object with the keys selectedProfileId, modelName,
// runtimeProviderId, modelAssetsDir, available, status, reason, embeddingDim,
// requiredFiles, missingFiles, in this order.
void write_json(JsonWriter& out, const ModelRuntimeStatus& status);
std::string to_json(const ModelRuntimeStatus& status);

}  // namespace qv
