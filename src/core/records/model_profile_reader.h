// The strict reader of `ModelProfile` JSON. The embedding worker reads the
// `modelProfiles` of its initialisation message with it; failure texts are
// those of the JSON decoder (core/json_decode.h), which the worker passes on.
//
// Rules:
//   1. Keys are the eleven of the writer (model_profile.h), matched exactly
//      and case-sensitively; any other key is skipped with its value.
//   2. A key given twice: "duplicate field `k`".
//   3. The first of the ten fields other than `embeddingDim` not seen, in
//      declaration order: "missing field `k`". `embeddingDim` absent or null
//      gives a profile without a dimension.
//   4. Types: strings; `modalities` an array of strings; `enabledByDefault` a
//      boolean; `embeddingDim` an integer 0..2^32-1. Else "invalid type: ...".
//   5. An array of exactly eleven values in declaration order is a profile
//      too; any other length: "invalid length n, expected struct ModelProfile
//      with 11 elements".
//   6. In a list, the first failing element ends the read with its text.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/json_value.h"
#include "core/records/model_profile.h"
#include "core/result.h"

namespace qv {

enum class ModelProfileField {
  kId,
  kProviderType,
  kModelName,
  kModelVersion,
  kDisplayName,
  kRole,
  kModalities,
  kEnabledByDefault,
  kEmbeddingDim,
  kLicenseSummary,
  kStatus,
};

// The field a JSON key names (exact, case-sensitive bytes), or none.
std::optional<ModelProfileField> match_model_profile_field(std::string_view key);

// One profile from an object or an eleven-element array.
Result<ModelProfile> deserialize_model_profile(const JsonValue& value);

// A list of profiles, element by element.
Result<std::vector<ModelProfile>> deserialize_model_profiles(const JsonValue& value);

}  // namespace qv
