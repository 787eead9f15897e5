// The strict ModelProfile reader; see model_profile_reader.h.
#include "core/records/model_profile_reader.h"

#include <array>

#include "core/json_decode.h"

namespace qv {
namespace {

// Reads model profiles back from parsed JSON. One handler per field is registered with a record
// reader, which then runs over the value and fills a local profile; failures come back through the
// Result. The key table, indexed by the field enum, serves both the registration and the key
// lookup, so table and enum must keep the same order.
constexpr std::size_t kFieldCount = 11;

// Keys in declaration order; the index is the ModelProfileField value.
constexpr std::array<std::string_view, kFieldCount> kKeys = {
    "id",         "providerType",     "modelName",    "modelVersion",   "displayName", "role",
    "modalities", "enabledByDefault", "embeddingDim", "licenseSummary", "status",
};

constexpr std::string_view key_of(ModelProfileField field) { return kKeys[static_cast<std::size_t>(field)]; }

}  // namespace

// Compares exactly, including case: "modelName" matches at index 2, while "modelname" finds
// nothing and gives nullopt.
std::optional<ModelProfileField> match_model_profile_field(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<ModelProfileField>(i);
  }
  return std::nullopt;
}

Result<ModelProfile> deserialize_model_profile(const JsonValue& value) {
  using F = ModelProfileField;
  ModelProfile profile;
  json::RecordReader reader("ModelProfile");
  auto text = [&reader](F field, std::string& target) {
    // The handler keeps a reference to a member of the local profile and gets its value only once
    // read is called, so the profile must outlive that call.
    reader.required(key_of(field), [&target](const JsonValue& v) { return json::assign(target, json::as_string(v)); });
  };
  text(F::kId, profile.id);
  text(F::kProviderType, profile.provider_type);
  text(F::kModelName, profile.model_name);
  text(F::kModelVersion, profile.model_version);
  text(F::kDisplayName, profile.display_name);
  text(F::kRole, profile.role);
  reader.required(key_of(F::kModalities), [&profile](const JsonValue& v) {
    return json::assign(profile.modalities, json::as_string_list(v));
  });
  reader.required(key_of(F::kEnabledByDefault), [&profile](const JsonValue& v) {
    return json::assign(profile.enabled_by_default, json::as_bool(v));
  });
  // The one field registered as optional; the profile starts with it empty.
  reader.optional(key_of(F::kEmbeddingDim), [&profile](const JsonValue& v) {
    return json::assign(profile.embedding_dim, json::as_optional(v, json::as_u32));
  });
  text(F::kLicenseSummary, profile.license_summary);
  text(F::kStatus, profile.status);

  // The array form names the eleven expected values for a long array as well
  // as for a short one.
  if (value.is_array() && value.elements().size() > kFieldCount) {
    // Has to come before the read to give long arrays this message: 12 elements return here, while
    // 11 or fewer go on to the reader.
    return json::invalid_length(value.elements().size(), reader.expected() + " with 11 elements",
                                value.position());
  }
  QV_TRY_STATUS(reader.read(value));
  return profile;
}

Result<std::vector<ModelProfile>> deserialize_model_profiles(const JsonValue& value) {
  // Each element takes the single-profile path, so the length check above applies to it as well.
  return json::as_list(value, [](const JsonValue& element) { return deserialize_model_profile(element); });
}

}  // namespace qv
