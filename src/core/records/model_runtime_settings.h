// The user's model selection: the default profile and the runtime provider.
// Loaded from and saved to the catalogue's settings (catalogue/settings.h),
// held by the application state, and the answer of the settings command.
#pragma once

#include <string>

#include "core/json_writer.h"

namespace qv {

struct ModelRuntimeSettings {
  std::string selected_default_profile_id;
  std::string selected_runtime_provider_id;

  bool operator==(const ModelRuntimeSettings&) const = default;
};

// {"selectedDefaultProfileId","selectedRuntimeProviderId"}
void write_json(JsonWriter& out, const ModelRuntimeSettings& settings);

}  // namespace qv
