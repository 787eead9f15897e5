// The settings store; see settings.h.
#include "catalogue/settings.h"

#include "catalogue/query.h"
#include "core/model_catalogue.h"

namespace qv::catalogue {

// On a conflict `updated_at` stays too, and the returned status does not tell whether a row was
// inserted.
Status insert_default_setting(Connection& conn, std::string_view key, std::string_view value) {
  QV_TRY_STATUS(execute(conn,
                        "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, datetime('now')) "
                        "ON CONFLICT(key) DO NOTHING",
                        {key, value}));
  return {};
}

// ON CONFLICT(key) in the writers needs `key` to be unique, so at most one row can match here.
Result<std::optional<std::string>> get_setting(Connection& conn, std::string_view key) {
  return query_optional_value<std::string>(conn, "SELECT value FROM settings WHERE key = ?1", {key});
}

Status set_setting(Connection& conn, std::string_view key, std::string_view value) {
  QV_TRY_STATUS(execute(conn,
                        "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, datetime('now')) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')",
                        {key, value}));
  return {};
}

// Each default stands in on its own and is not written back: a stored profile "x" with no provider
// row gives ("x", "cpu"). A failed read is returned as an error, not hidden behind a default.
Result<ModelRuntimeSettings> load_model_runtime_settings(Connection& conn) {
  QV_TRY(auto profile_id, get_setting(conn, kSelectedDefaultProfileKey));
  QV_TRY(auto provider_id, get_setting(conn, kSelectedRuntimeProviderKey));
  return ModelRuntimeSettings{profile_id.value_or(kDefaultProfileId),
                              provider_id.value_or(kDefaultRuntimeProviderId)};
}

Result<ModelRuntimeSettings> load_model_runtime_settings(const std::filesystem::path& catalogue_path) {
  // A catalogue that cannot be opened ends the call here with the error, so callers do not mistake
  // it for one without stored settings.
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return load_model_runtime_settings(conn);
}

// The two writes share no transaction of their own. A caller that needs both or neither must
// already have one open on `conn`.
Status save_model_runtime_settings(Connection& conn, const ModelRuntimeSettings& settings) {
  QV_TRY_STATUS(set_setting(conn, kSelectedDefaultProfileKey, settings.selected_default_profile_id));
  return set_setting(conn, kSelectedRuntimeProviderKey, settings.selected_runtime_provider_id);
}

Status save_model_runtime_settings(const std::filesystem::path& catalogue_path, const ModelRuntimeSettings& settings) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return save_model_runtime_settings(conn, settings);
}

}  // namespace qv::catalogue
