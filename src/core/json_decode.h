// Typed decoding of JsonValue (core/json_value.h) into the program's records,
// with one family of failure texts shared by every reader: the worker
// protocol, model profiles and manifests, vector records, command arguments.
//
// Failure texts. "{got}" is describe() of the value received; "{expected}" is
// the decoder's name for what it wanted. When the value (or, for missing and
// duplicate fields, the object or member) carries a position, the text ends in
// " at line L column C"; values read with JsonPositions::kOmit give the bare
// texts below, exactly.
//
//   | text                                              | made by                             |
//   |---------------------------------------------------|-------------------------------------|
//   | "invalid type: {got}, expected {expected}"        | invalid_type, every as_* getter     |
//   | "invalid value: {got}, expected {expected}"       | invalid_value; integers out of range|
//   | "invalid length {n}, expected {expected}"         | invalid_length; short record arrays |
//   | "invalid length {n}, expected fewer elements in array" | long record arrays             |
//   | "missing field `{name}`"                          | missing_field, RecordReader         |
//   | "duplicate field `{name}`"                        | duplicate_field, RecordReader       |
//   | "unknown variant `{v}`, expected one of `a`, `b`" | unknown_variant (also "expected `a`",|
//   |                                                   | "expected `a` or `b`")              |
//
//   | value             | describe()                 | expected names used by the getters |
//   |-------------------|----------------------------|------------------------------------|
//   | null              | unit value                 | as_bool: "a boolean"               |
//   | true              | boolean `true`             | as_string: "a string"              |
//   | 5, -1             | integer `5`, integer `-1`  | as_u64 "u64", as_u32 "u32",        |
//   | 1.5, 768.0, 1e3   | floating point `1.5`,      | as_i64 "i64", as_f32 "f32",        |
//   |                   | `768.0`, `1000.0`          | as_f64 "f64"                       |
//   | "x"               | string "x" (quotes and     | lists: "a sequence"                |
//   |                   | control characters escaped)| records: "struct <Name>"           |
//   | [...]             | sequence                   |                                    |
//   | {...}             | map                        |                                    |
//
// Integers: as_u64 takes 0..2^64-1; as_u32 0..2^32-1; as_i64 the i64 range.
// An integer outside the target's range is an "invalid value"; a float (any
// number written with '.', 'e' or 'E', and any integer beyond u64/i64) is an
// "invalid type" for every integer getter. as_f32/as_f64 take integers and
// floats; as_f32 rounds the written text once, and magnitudes beyond f32
// become infinite.
//
// Thread rule: pure functions; RecordReader is immutable once built and may be
// shared by threads that call read() concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json_value.h"
#include "core/result.h"

namespace qv::json {

// ---- Descriptions and failure texts -------------------------------------

// How a received value is named in "invalid type" and "invalid value" texts.
std::string describe(const JsonValue& value);

// A float as describe() writes it: the shortest decimal that reads back as the
// same double, without exponent, with ".0" on integral values ("2.0",
// "0.00000015", "18446744073709552000.0"); "NaN", "inf", "-inf".
std::string format_float_description(double number);

// " at line L column C" when `at` is known, else empty.
std::string position_suffix(JsonPosition at);

Error invalid_type(const JsonValue& got, std::string_view expected);
Error invalid_value(const JsonValue& got, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected, JsonPosition at = {});
Error missing_field(std::string_view field, JsonPosition at = {});
Error duplicate_field(std::string_view field, JsonPosition at = {});
Error unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected,
                      JsonPosition at = {});

// ---- Typed getters -------------------------------------------------------

Result<bool> as_bool(const JsonValue& value);
Result<std::string> as_string(const JsonValue& value);
Result<std::uint64_t> as_u64(const JsonValue& value);
Result<std::uint32_t> as_u32(const JsonValue& value);
Result<std::int64_t> as_i64(const JsonValue& value);
Result<float> as_f32(const JsonValue& value);
Result<double> as_f64(const JsonValue& value);

// An array decoded element by element with `decode_element` (any callable
// taking const JsonValue& and returning Result<T>); a non-array fails with
// "invalid type: {got}, expected a sequence", and the first failing element
// ends the decoding with its own text.
template <typename Decode>
auto as_list(const JsonValue& value, Decode decode_element)
    -> Result<std::vector<typename std::invoke_result_t<Decode, const JsonValue&>::value_type>> {
  using Element = typename std::invoke_result_t<Decode, const JsonValue&>::value_type;
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<Element> out;
  out.reserve(value.elements().size());
  for (const JsonValue& element : value.elements()) {
    auto decoded = decode_element(element);
    if (!decoded.ok()) return std::move(decoded).take_error();
    out.push_back(std::move(decoded).value());
  }
  return out;
}

Result<std::vector<std::string>> as_string_list(const JsonValue& value);
Result<std::vector<float>> as_f32_list(const JsonValue& value);

// null gives none; anything else goes through `decode` (e.g. as_string).
template <typename Decode>
auto as_optional(const JsonValue& value, Decode decode)
    -> Result<std::optional<typename std::invoke_result_t<Decode, const JsonValue&>::value_type>> {
  using T = typename std::invoke_result_t<Decode, const JsonValue&>::value_type;
  if (value.is_null()) return std::optional<T>();
  auto decoded = decode(value);
  if (!decoded.ok()) return std::move(decoded).take_error();
  return std::optional<T>(std::move(decoded).value());
}

// The one member named `key` of `object`: nullptr when absent, a
// "duplicate field" failure when it occurs more than once, an "invalid type"
// failure (expected `object_expected`) when `object` is not an object.
// For tags such as a message's `type`, read before the rest of the record.
// The pointer points into `object` and lives as long as it does.
Result<const JsonValue*> find_single_member(const JsonValue& object, std::string_view key,
                                            std::string_view object_expected);

// ---- Records ---------------------------------------------------------------

// In which order RecordReader visits an object's members. Decoding stops at
// the first failing member, so the order decides which failure is reported.
enum class MemberOrder {
  kWritten,       // as they stand in the text
  kAscendingKey,  // ascending byte order of the key (command argument records)
};

// Which JSON shapes a record accepts besides the object.
enum class RecordForms {
  kObjectOrArray,  // an array of the fields in declaration order is a record too
  kObjectOnly,
};

struct RecordReadOptions {
  MemberOrder member_order = MemberOrder::kWritten;
  RecordForms forms = RecordForms::kObjectOrArray;
};

// Decodes one record from an object (by key) or an array (by position).
// Fields are declared in record order; each has a decoder that stores its
// value (usually into a local record the caller returns once read() passed,
// so a record decodes completely or not at all).
//
//   ModelRouteUpdate update;
//   json::RecordReader reader("ModelRouteUpdate", {.member_order = MemberOrder::kAscendingKey});
//   reader.required("scenario", [&](const JsonValue& v) { return json::assign(update.scenario, json::as_string(v)); })
//         .optional("fallbackProfileId", [&](const JsonValue& v) {
//           return json::assign(update.fallback, json::as_optional(v, json::as_string)); });
//   QV_TRY_STATUS(reader.read(value));
//
// Object form: members visited in options.member_order; a key equal (bytes,
// case-sensitive) to a declared field is decoded by its decoder, the first
// failure ending the read; a declared key met a second time fails with
// "duplicate field `k`" before its value is decoded; other keys are skipped
// whatever their values. Then the first required field not seen, in
// declaration order, fails with "missing field `k`". Optional fields not seen
// are left untouched; a present null goes to the decoder.
// Array form: elements decoded in declaration order (optional fields take
// their place too); a shorter array fails at the first missing position with
// "invalid length n, expected struct Name with N elements" ("1 element" for
// one); a longer one, after all fields decoded, with "invalid length n,
// expected fewer elements in array".
// Any other value: "invalid type: {got}, expected struct Name".
class RecordReader {
 public:
  using FieldDecoder = std::function<Status(const JsonValue&)>;

  explicit RecordReader(std::string_view record_name, RecordReadOptions options = {});

  RecordReader& required(std::string_view key, FieldDecoder decode);
  RecordReader& optional(std::string_view key, FieldDecoder decode);

  // "struct <Name>", the name used in failure texts.
  const std::string& expected() const { return expected_; }

  Status read(const JsonValue& value) const;

 private:
  struct Field {
    std::string key;
    bool required = true;
    FieldDecoder decode;
  };

  Status read_object(const JsonValue& value) const;
  Status read_array(const JsonValue& value) const;

  std::string expected_;
  RecordReadOptions options_;
  std::vector<Field> fields_;
};

// Stores a decoded value into `target`, or passes the failure on; keeps field
// decoders to one line.
template <typename T, typename U>
Status assign(T& target, Result<U> decoded) {
  if (!decoded.ok()) return std::move(decoded).take_error();
  target = std::move(decoded).value();
  return {};
}

}  // namespace qv::json
