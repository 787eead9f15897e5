// Seeding the model tables and default settings; see seed.h.
#include "catalogue/seed.h"

#include <algorithm>

#include "catalogue/query.h"
#include "catalogue/settings.h"
#include "core/json_writer.h"
#include "core/model_catalogue.h"

namespace qv::catalogue {
namespace {

// Gives the text stored in the `modalities` column, keeping the list's order: image then text
// becomes ["image","text"], and an empty list gives an empty array rather than an empty text.
std::string modalities_json(const std::vector<std::string>& modalities) {
  JsonWriter out;
  out.begin_array();
  for (const auto& modality : modalities) out.value(modality);
  out.end_array();
  return out.take();
}

// The type is bound once and used as both `id` and `provider_type`, so a provider's id is its type
// text, the same text upsert_profile stores as `provider_id`. Profiles that share a type meet the
// same row again and take the conflict branch. That branch leaves `status`, `config_json` and
// `created_at` as stored.
Status upsert_provider(Connection& conn, const std::string& provider_type) {
  QV_TRY_STATUS(execute(conn,
                        "INSERT INTO model_providers "
                        "(id, provider_type, display_name, status, config_json, created_at, updated_at) "
                        "VALUES (?1, ?1, ?2, 'available', '{}', datetime('now'), datetime('now')) "
                        "ON CONFLICT(id) DO UPDATE SET provider_type = excluded.provider_type, "
                        "display_name = excluded.display_name, updated_at = datetime('now')",
                        {provider_type, provider_display_name(provider_type)}));
  return {};
}

// A conflict refreshes the descriptive columns and `status` but leaves out `is_downloaded`,
// `is_builtin`, `config_json` and `created_at`. A row whose `is_downloaded` has become 1 therefore
// keeps it at the next start, although the insert part says 0. Adding that column to the update
// list would reset it at every seeding.
Status upsert_profile(Connection& conn, const ModelProfile& profile) {
  QV_TRY_STATUS(execute(conn,
                        "INSERT INTO model_profiles "
                        "(id, provider_id, display_name, model_name, model_version, embedding_dim, modalities, "
                        "license_summary, is_downloaded, is_builtin, status, config_json, created_at, updated_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, 1, ?9, '{}', datetime('now'), datetime('now')) "
                        "ON CONFLICT(id) DO UPDATE SET provider_id = excluded.provider_id, "
                        "display_name = excluded.display_name, model_name = excluded.model_name, "
                        "model_version = excluded.model_version, embedding_dim = excluded.embedding_dim, "
                        "modalities = excluded.modalities, license_summary = excluded.license_summary, "
                        "status = excluded.status, updated_at = datetime('now')",
                        {profile.id, profile.provider_type, profile.display_name, profile.model_name,
                         profile.model_version, profile.embedding_dim, modalities_json(profile.modalities),
                         profile.license_summary, profile.status}));
  return {};
}

// One row per scenario. `enabled` is taken from the built-in route on each seeding, so a different
// value in the table does not last past the next start; `config_json` does.
Status upsert_route(Connection& conn, const ScenarioRoute& route) {
  QV_TRY_STATUS(execute(conn,
                        "INSERT INTO model_routes "
                        "(scenario, primary_profile_id, fallback_profile_id, enabled, config_json, updated_at) "
                        "VALUES (?1, ?2, ?3, ?4, '{}', datetime('now')) "
                        "ON CONFLICT(scenario) DO UPDATE SET primary_profile_id = excluded.primary_profile_id, "
                        "fallback_profile_id = excluded.fallback_profile_id, enabled = excluded.enabled, "
                        "updated_at = datetime('now')",
                        {route.scenario, route.primary_profile, route.fallback_profile, route.enabled}));
  return {};
}

}  // namespace

// Compares whole texts with case, so "local_onnx" does not catch the longer type that begins with
// it and the order of the tests does not matter. An unknown type still gets a usable name, so
// seeding does not fail on it.
std::string provider_display_name(std::string_view provider_type) {
  if (provider_type == "cloud_api") return "Cloud API";
  if (provider_type == "local_onnx") return "Local ONNX";
  if (provider_type == "local_torch") return "Local Torch";
  if (provider_type == "local_onnx_or_local_torch_spike") return "Local ONNX / Torch Spike";
  return "Model Provider";
}

Status seed_model_catalogue(Connection& conn) {
  const auto profiles = builtin_model_profiles();
  for (const auto& profile : profiles) {
    // A failure between these two statements leaves a provider without this profile, not a profile
    // whose `provider_id` names no row.
    QV_TRY_STATUS(upsert_provider(conn, profile.provider_type));
    QV_TRY_STATUS(upsert_profile(conn, profile));
  }

  // Routes are checked against the built-in list in memory, not the table,
  // so rows left by an older catalogue never make a route eligible.
  auto is_builtin = [&profiles](const std::string& id) {
    return std::any_of(profiles.begin(), profiles.end(), [&id](const ModelProfile& p) { return p.id == id; });
  };
  for (const auto& route : builtin_scenario_routes()) {
    // Skipping only omits the write: a row already stored for this scenario stays as it is,
    // neither removed nor disabled.
    if (!is_builtin(route.primary_profile)) continue;
    // A route without a fallback passes. One with an unknown fallback is dropped whole instead of
    // being written with its primary alone.
    if (route.fallback_profile && !is_builtin(*route.fallback_profile)) continue;
    QV_TRY_STATUS(upsert_route(conn, route));
  }

  QV_TRY_STATUS(insert_default_setting(conn, kSelectedDefaultProfileKey, kDefaultProfileId));
  return insert_default_setting(conn, kSelectedRuntimeProviderKey, kDefaultRuntimeProviderId);
}

}  // namespace qv::catalogue
