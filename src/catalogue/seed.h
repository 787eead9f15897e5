// Seeding at every start-up: the built-in model catalogue (core/model_catalogue.h)
// written into `model_providers`, `model_profiles` and `model_routes`, and the
// two model-selection settings given their defaults unless already set.
// Called only by open_catalogue (startup.h), on its start-up connection.
#pragma once

#include <string>
#include <string_view>

#include "catalogue/connection.h"
#include "core/result.h"

namespace qv::catalogue {

// The display name of a provider type: "Cloud API", "Local ONNX",
// "Local Torch", "Local ONNX / Torch Spike", else "Model Provider".
std::string provider_display_name(std::string_view provider_type);

// Upserts one provider row and one profile row per built-in profile (provider
// first), then the routes whose primary (and fallback, when present) are
// built-in profile ids, then the default settings. No transaction: the first
// failing statement ends the seed with its text and the rows before it stay.
// Deletes nothing.
Status seed_model_catalogue(Connection& conn);

}  // namespace qv::catalogue
