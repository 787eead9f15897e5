// The structured arguments of the commands (search filters and options, the
// options of adding libraries and of the factory reset, the model runtime and
// route updates) and their strict decoders. The dispatcher decodes each record
// argument with one of these and wraps a failure into its invalid-args text;
// the command bodies give the fields their meaning and their defaults.
//
// Every record is accepted in two forms:
//   - an object, whose keys are visited in ascending byte order (the order in
//     which the dispatcher holds argument objects, see command_arguments.h);
//     keys that name no field are skipped whatever their values; the first
//     required field not seen, in position order, is "missing field `k`";
//   - an array of the fields in position order (an optional field still takes
//     its place, null for none): too short is "invalid length n, expected
//     struct R with N elements", too long "invalid length n, expected fewer
//     elements in array".
// Any other value fails with "invalid type: {got}, expected struct R". The
// decoders apply no defaults: an optional field absent or null is none. A
// record decodes completely or not at all.
//
//   | record                     | positions                                               |
//   |----------------------------|---------------------------------------------------------|
//   | SearchFilters              | kinds: texts, tags: texts                               |
//   | SearchOptions              | scenario?: text, profileIdOverride?: text,              |
//   |                            | allowCloudRerank: boolean, requestId?: u64,             |
//   |                            | semanticMode?: text                                     |
//   | AddLibraryOptions          | priorityStrategy?: text, skipDuplicates: boolean,       |
//   |                            | ignoreTinyImages: boolean, lowPowerMode: boolean        |
//   | FactoryResetOptions        | includeModels: boolean                                  |
//   | ModelRuntimeSettingsUpdate | selectedDefaultProfileId?: text,                        |
//   |                            | selectedRuntimeProviderId?: text                        |
//   | ModelRouteUpdate           | scenario: text, primaryProfileId: text,                 |
//   |                            | fallbackProfileId?: text, enabled: boolean              |
//
// Field failures use the texts of core/json_decode.h; the optional count
// names its expected kind "u64".
//
// Thread rule: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "core/result.h"

namespace qv::app {

struct SearchFilters {
  std::vector<std::string> kinds;
  std::vector<std::string> tags;

  bool operator==(const SearchFilters&) const = default;
};

struct SearchOptions {
  std::optional<std::string> scenario;
  std::optional<std::string> profile_id_override;
  bool allow_cloud_rerank = false;
  std::optional<std::uint64_t> request_id;
  std::optional<std::string> semantic_mode;

  bool operator==(const SearchOptions&) const = default;
};

struct AddLibraryOptions {
  std::optional<std::string> priority_strategy;
  bool skip_duplicates = false;
  bool ignore_tiny_images = false;
  bool low_power_mode = false;

  bool operator==(const AddLibraryOptions&) const = default;
};

struct FactoryResetOptions {
  bool include_models = false;

  bool operator==(const FactoryResetOptions&) const = default;
};

struct ModelRuntimeSettingsUpdate {
  std::optional<std::string> selected_default_profile_id;
  std::optional<std::string> selected_runtime_provider_id;

  bool operator==(const ModelRuntimeSettingsUpdate&) const = default;
};

struct ModelRouteUpdate {
  std::string scenario;
  std::string primary_profile_id;
  std::optional<std::string> fallback_profile_id;
  bool enabled = false;

  bool operator==(const ModelRouteUpdate&) const = default;
};

Result<SearchFilters> parse_search_filters(const JsonValue& value);
Result<SearchOptions> parse_search_options(const JsonValue& value);
Result<AddLibraryOptions> parse_add_library_options(const JsonValue& value);
Result<FactoryResetOptions> parse_factory_reset_options(const JsonValue& value);
Result<ModelRuntimeSettingsUpdate> parse_model_runtime_settings_update(const JsonValue& value);
Result<ModelRouteUpdate> parse_model_route_update(const JsonValue& value);

// The list argument of the route command: an array whose elements each go
// through parse_model_route_update; a non-array fails with "invalid type:
// {got}, expected a sequence"; the first failing element decides.
Result<std::vector<ModelRouteUpdate>> parse_model_route_updates(const JsonValue& value);

// The count kind shared by records and plain arguments: a non-negative integer
// up to 2^64-1. A negative integer is "invalid value: integer `-1`, expected
// u64"; a float (also any integer beyond u64) or another type is "invalid
// type: ..., expected u64".
Result<std::uint64_t> parse_count(const JsonValue& value);

}  // namespace qv::app
