// Small readers over the parsed tokenizer definition (nlohmann::json) that
// turn a missing or mistyped field into an error naming the component and the
// field, instead of an exception. Used by every component's loader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "tokenizer/regex.h"

namespace qv::tokenizer::definition {

using Json = nlohmann::json;

// The value under `key`, or nullptr when the key is absent.
inline const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The value under `key`, treating JSON null as absent.
inline const Json* find_non_null(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

inline Error field_error(std::string_view where, std::string_view key, std::string_view expected) {
  return fail(std::string(where) + ": field \"" + std::string(key) + "\" " + std::string(expected));
}

inline Result<std::string> required_string(const Json& object, std::string_view key, std::string_view where) {
  const Json* value = find(object, key);
  if (value == nullptr) return field_error(where, key, "is missing");
  if (!value->is_string()) return field_error(where, key, "must be a string");
  return value->get<std::string>();
}

inline Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key,
                                                          std::string_view where) {
  const Json* value = find_non_null(object, key);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return field_error(where, key, "must be a string or null");
  return std::optional<std::string>(value->get<std::string>());
}

inline Result<bool> boolean(const Json& object, std::string_view key, bool fallback, std::string_view where) {
  const Json* value = find_non_null(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_boolean()) return field_error(where, key, "must be true or false");
  return value->get<bool>();
}

inline Result<std::optional<std::uint64_t>> optional_unsigned(const Json& object, std::string_view key,
                                                              std::string_view where) {
  const Json* value = find_non_null(object, key);
  if (value == nullptr) return std::optional<std::uint64_t>();
  if (!value->is_number_unsigned()) return field_error(where, key, "must be a non-negative integer");
  return std::optional<std::uint64_t>(value->get<std::uint64_t>());
}

inline Result<std::uint64_t> unsigned_or(const Json& object, std::string_view key, std::uint64_t fallback,
                                         std::string_view where) {
  QV_TRY(auto value, optional_unsigned(object, key, where));
  return value.value_or(fallback);
}

// The component's "type" tag.
inline Result<std::string> type_of(const Json& object, std::string_view family) {
  if (!object.is_object()) return fail(std::string(family) + " must be a JSON object");
  const Json* type = find(object, "type");
  if (type == nullptr || !type->is_string()) return fail(std::string(family) + " has no \"type\"");
  return type->get<std::string>();
}

inline Error unsupported(std::string_view family, std::string_view type) {
  return fail("unsupported " + std::string(family) + " type \"" + std::string(type) + "\"");
}

// How deep Sequence components may nest. Published definitions nest one or
// two levels; building (and later running) a component recurses once per
// level, so a file nested thousands deep would overflow the stack.
inline constexpr int kMaxSequenceNesting = 16;

inline Error nested_too_deep(std::string_view family) {
  return fail(std::string(family) + " Sequence nested more than " + std::to_string(kMaxSequenceNesting) +
              " levels deep");
}

}  // namespace qv::tokenizer::definition

namespace qv::tokenizer {
// A Replace or Split pattern object: {"String": "..."} (taken literally) or
// {"Regex": "..."}, under the key "pattern" of `owner`.
Result<Regex> pattern_from_json(const nlohmann::json& owner, std::string_view where);
}  // namespace qv::tokenizer
