// JSON writers of the model catalogue records; see model_profile.h.
#include "core/records/model_profile.h"

#include "core/records/json_text.h"

namespace qv {

// Writes the three model catalogue records as JSON, each writer opening and closing its own
// object. The profile keys match the key table in model_profile_reader.cpp in spelling and order,
// so a change to one needs the same change in the other.
void write_json(JsonWriter& out, const ModelProfile& profile) {
  out.begin_object()
      .field("id", profile.id)
      .field("providerType", profile.provider_type)
      .field("modelName", profile.model_name)
      .field("modelVersion", profile.model_version)
      .field("displayName", profile.display_name)
      .field("role", profile.role)
      .key("modalities");
  // The list needs its own call, which interrupts the chain; the object stays open and the
  // remaining fields continue in it below.
  write_json_array(out, profile.modalities);
  out.field("enabledByDefault", profile.enabled_by_default)
      .field("embeddingDim", profile.embedding_dim)
      .field("licenseSummary", profile.license_summary)
      .field("status", profile.status)
      .end_object();
}

void write_json(JsonWriter& out, const ScenarioRoute& route) {
  out.begin_object()
      .field("scenario", route.scenario)
      .field("label", route.label)
      .field("primaryProfile", route.primary_profile)
      .field("fallbackProfile", route.fallback_profile)
      .field("enabled", route.enabled)
      .end_object();
}

void write_json(JsonWriter& out, const RuntimeProvider& provider) {
  out.begin_object()
      .field("id", provider.id)
      .field("label", provider.label)
      .field("available", provider.available)
      .end_object();
}

}  // namespace qv
