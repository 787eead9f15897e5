// The built-in model catalogue compiled into the program: seven model
// profiles, seven scenario routes and four runtime providers, plus the initial
// application state built from them. The catalogue seed, the embedding engine,
// the worker's initialisation message and the application state all read these.
//
// Thread rule: pure functions sharing no state; each call returns fresh lists.
#pragma once

#include <string>
#include <vector>

#include "core/records/app_state_data.h"
#include "core/records/model_profile.h"

namespace qv {

inline constexpr const char* kDefaultProfileId = "siglip2_base";
inline constexpr const char* kDefaultRuntimeProviderId = "cpu";

// The seven profiles in catalogue order ("siglip2_base" first; the runtime
// probe falls back to the first one).
std::vector<ModelProfile> builtin_model_profiles();

// The seven scenario routes in catalogue order. "cloud_rerank" carries marker
// words, not profile ids.
std::vector<ScenarioRoute> builtin_scenario_routes();

// "cpu" (the only available one), "directml", "cuda", "coreml".
std::vector<RuntimeProvider> builtin_runtime_providers();

// {"text", "image"}.
std::vector<std::string> text_and_image_modalities();

// No folders, the default summary, the three built-in lists, selection
// "siglip2_base" / "cpu", low power off.
AppStateData default_app_state();

}  // namespace qv
