// The record decoders of argument_records.h, each one RecordReader over a
// local record that is handed out only when every field decoded.
#include "app/argument_records.h"

#include "core/json_decode.h"

namespace qv::app {
namespace {

// All six record decoders below pass these options to their reader, so a change here alters what
// every one of them accepts. Each decoder follows the same path: it registers a callback per key,
// hands the value to the reader once, and returns the filled record.
constexpr json::RecordReadOptions kArgumentRecord{
    .member_order = json::MemberOrder::kAscendingKey,
    .forms = json::RecordForms::kObjectOrArray,
};

// Two layers keep two answers apart: the outer Result carries a decoding failure, while the inner
// optional says whether there is a text at all.
Result<std::optional<std::string>> optional_text(const JsonValue& value) {
  return json::as_optional(value, json::as_string);
}

// Goes through parse_count rather than json::as_u64, so optional counts such as requestId keep the
// same number rule as counts decoded directly.
Result<std::optional<std::uint64_t>> optional_count(const JsonValue& value) {
  return json::as_optional(value, parse_count);
}

}  // namespace

Result<std::uint64_t> parse_count(const JsonValue& value) { return json::as_u64(value); }

Result<SearchFilters> parse_search_filters(const JsonValue& value) {
  SearchFilters out;
  json::RecordReader reader("SearchFilters", kArgumentRecord);
  // Registering a key decodes nothing yet. The callbacks hold a reference to the local record, so
  // it must outlive the read. Both lists are required: an object with only "kinds" is refused.
  reader.required("kinds", [&](const JsonValue& v) { return json::assign(out.kinds, json::as_string_list(v)); })
      .required("tags", [&](const JsonValue& v) { return json::assign(out.tags, json::as_string_list(v)); });
  // The callbacks get their values during this call, so every key has to be registered before it.
  // A failure returns from here and the partly filled record is dropped.
  QV_TRY_STATUS(reader.read(value));
  return out;
}

Result<SearchOptions> parse_search_options(const JsonValue& value) {
  SearchOptions out;
  json::RecordReader reader("SearchOptions", kArgumentRecord);
  // Only allowCloudRerank must be present, so {"allowCloudRerank": false} is enough. Scenario and
  // semanticMode are decoded as plain text and not compared with known values here.
  reader.optional("scenario", [&](const JsonValue& v) { return json::assign(out.scenario, optional_text(v)); })
      .optional("profileIdOverride",
                [&](const JsonValue& v) { return json::assign(out.profile_id_override, optional_text(v)); })
      .required("allowCloudRerank",
                [&](const JsonValue& v) { return json::assign(out.allow_cloud_rerank, json::as_bool(v)); })
      .optional("requestId", [&](const JsonValue& v) { return json::assign(out.request_id, optional_count(v)); })
      .optional("semanticMode", [&](const JsonValue& v) { return json::assign(out.semantic_mode, optional_text(v)); });
  QV_TRY_STATUS(reader.read(value));
  return out;
}

Result<AddLibraryOptions> parse_add_library_options(const JsonValue& value) {
  AddLibraryOptions out;
  json::RecordReader reader("AddLibraryOptions", kArgumentRecord);
  // The three switches are required, so no default for them is chosen here; only the strategy may
  // be left out.
  reader
      .optional("priorityStrategy",
                [&](const JsonValue& v) { return json::assign(out.priority_strategy, optional_text(v)); })
      .required("skipDuplicates", [&](const JsonValue& v) { return json::assign(out.skip_duplicates, json::as_bool(v)); })
      .required("ignoreTinyImages",
                [&](const JsonValue& v) { return json::assign(out.ignore_tiny_images, json::as_bool(v)); })
      .required("lowPowerMode", [&](const JsonValue& v) { return json::assign(out.low_power_mode, json::as_bool(v)); });
  QV_TRY_STATUS(reader.read(value));
  return out;
}

Result<FactoryResetOptions> parse_factory_reset_options(const JsonValue& value) {
  FactoryResetOptions out;
  json::RecordReader reader("FactoryResetOptions", kArgumentRecord);
  // Required, so a reset request that does not say whether models are included fails instead of
  // getting a default.
  reader.required("includeModels", [&](const JsonValue& v) { return json::assign(out.include_models, json::as_bool(v)); });
  QV_TRY_STATUS(reader.read(value));
  return out;
}

Result<ModelRuntimeSettingsUpdate> parse_model_runtime_settings_update(const JsonValue& value) {
  ModelRuntimeSettingsUpdate out;
  json::RecordReader reader("ModelRuntimeSettingsUpdate", kArgumentRecord);
  // Both keys are optional, so an update may name just one of the two selections, and an empty
  // object decodes too.
  reader
      .optional("selectedDefaultProfileId",
                [&](const JsonValue& v) { return json::assign(out.selected_default_profile_id, optional_text(v)); })
      .optional("selectedRuntimeProviderId",
                [&](const JsonValue& v) { return json::assign(out.selected_runtime_provider_id, optional_text(v)); });
  QV_TRY_STATUS(reader.read(value));
  return out;
}

Result<ModelRouteUpdate> parse_model_route_update(const JsonValue& value) {
  ModelRouteUpdate out;
  json::RecordReader reader("ModelRouteUpdate", kArgumentRecord);
  // Only the fallback may be left out; a route without "enabled" fails rather than being taken as
  // on or off.
  reader.required("scenario", [&](const JsonValue& v) { return json::assign(out.scenario, json::as_string(v)); })
      .required("primaryProfileId",
                [&](const JsonValue& v) { return json::assign(out.primary_profile_id, json::as_string(v)); })
      .optional("fallbackProfileId",
                [&](const JsonValue& v) { return json::assign(out.fallback_profile_id, optional_text(v)); })
      .required("enabled", [&](const JsonValue& v) { return json::assign(out.enabled, json::as_bool(v)); });
  QV_TRY_STATUS(reader.read(value));
  return out;
}

Result<std::vector<ModelRouteUpdate>> parse_model_route_updates(const JsonValue& value) {
  // Each element goes through the single-route decoder, so both entry points share its field
  // rules. One Result covers the whole list, so callers get no separate outcome per route.
  return json::as_list(value, parse_model_route_update);
}

}  // namespace qv::app
