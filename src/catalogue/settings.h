// The settings store on the catalogue's `settings` table and the model
// selection kept in it. The seed writes the defaults; the application core
// loads the selection at set-up and saves it from the settings command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/connection.h"
#include "core/records/model_runtime_settings.h"
#include "core/result.h"

namespace qv::catalogue {

inline constexpr const char* kSelectedDefaultProfileKey = "selected_default_profile_id";
inline constexpr const char* kSelectedRuntimeProviderKey = "selected_runtime_provider_id";

// Inserts (key, value, now) unless the key exists; a stored value is never
// overwritten by a default.
Status insert_default_setting(Connection& conn, std::string_view key, std::string_view value);

// The stored value, exactly as written; absent when the key has no row.
Result<std::optional<std::string>> get_setting(Connection& conn, std::string_view key);

// Inserts or replaces the value (and `updated_at`) of `key`; values are stored
// as given, unchecked.
Status set_setting(Connection& conn, std::string_view key, std::string_view value);

// Opens a plain connection and reads the selection; an absent row gives the
// default ("siglip2_base", "cpu"), a stored empty text stays empty.
Result<ModelRuntimeSettings> load_model_runtime_settings(const std::filesystem::path& catalogue_path);
// The same on an open connection.
Result<ModelRuntimeSettings> load_model_runtime_settings(Connection& conn);

// Opens a plain connection and writes the profile id, then the provider id,
// each in its own implicit transaction (a failure of the second leaves the
// first written). Requires: the caller validated both ids.
Status save_model_runtime_settings(const std::filesystem::path& catalogue_path,
                                   const ModelRuntimeSettings& settings);
// The same on an open connection.
Status save_model_runtime_settings(Connection& conn, const ModelRuntimeSettings& settings);

}  // namespace qv::catalogue
