// The in-memory form of one JSON document, as the strict reader
// (core/json_reader.h) builds it and the typed decoders (core/json_decode.h)
// walk it. Used by every reader of JSON in the program: the worker protocol,
// model profiles and manifests, vector records and command arguments.
//
// What this form keeps that a looser one would lose:
//   1. Integers and floats stay apart by how they were written: a number with
//      '.', 'e' or 'E' is a float, anything else an integer. Integers hold the
//      full u64 range (non-negative) and i64 range (negative) exactly; an
//      integer written beyond those ranges becomes a float, so that decoders
//      reject it as a float rather than wrapping it.
//   2. A float read from text keeps its written text, so a 32-bit decoder can
//      round the decimal once (text -> f32) instead of twice (text -> f64 -> f32).
//   3. Object members stay in written order with duplicates kept, so decoders
//      can name a duplicate field instead of silently taking one of them.
//   4. Each value read from text may carry the line and column where it starts
//      (see JsonReadOptions); decoders append them to their error texts.
//
// Values are plain data: copyable, movable, no shared state. Not thread-safe
// for concurrent mutation; concurrent reads are fine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

enum class JsonKind {
  kNull,
  kBool,
  kUnsigned,  // an integer >= 0 written without '.', 'e', 'E' (fits u64)
  kNegative,  // an integer < 0 written without '.', 'e', 'E' (fits i64)
  kFloat,     // anything else that is a number
  kString,
  kArray,
  kObject,
};

// Where a value starts in the text it was read from. Lines count from 1;
// columns count bytes from 1. Line 0 means "not known" (a value built in code,
// or read with positions turned off).
struct JsonPosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  bool known() const { return line != 0; }
  friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
};

class JsonValue;
struct JsonMember;

using JsonArray = std::vector<JsonValue>;
using JsonMembers = std::vector<JsonMember>;

class JsonValue {
 public:
  // null.
  JsonValue() = default;

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool flag);
  static JsonValue integer(std::uint64_t number);
  // Negative numbers become kNegative, others kUnsigned.
  static JsonValue integer(std::int64_t number);
  // Plain int literals: JsonValue::integer(5).
  static JsonValue integer(int number) { return integer(static_cast<std::int64_t>(number)); }
  static JsonValue integer(unsigned number) { return integer(static_cast<std::uint64_t>(number)); }
  // `text` is the number as written; empty for values built in code.
  static JsonValue floating(double number, std::string text = {});
  static JsonValue string(std::string text);
  static JsonValue array(JsonArray elements = {});
  static JsonValue object(JsonMembers members = {});

  JsonKind kind() const { return static_cast<JsonKind>(data_.index()); }
  bool is_null() const { return kind() == JsonKind::kNull; }
  bool is_bool() const { return kind() == JsonKind::kBool; }
  bool is_integer() const { return kind() == JsonKind::kUnsigned || kind() == JsonKind::kNegative; }
  bool is_float() const { return kind() == JsonKind::kFloat; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind() == JsonKind::kString; }
  bool is_array() const { return kind() == JsonKind::kArray; }
  bool is_object() const { return kind() == JsonKind::kObject; }

  // Raw accessors. Each requires the matching kind (checked by std::get).
  bool bool_value() const { return std::get<bool>(data_); }
  std::uint64_t unsigned_value() const { return std::get<std::uint64_t>(data_); }
  std::int64_t negative_value() const { return std::get<std::int64_t>(data_); }
  double float_value() const { return std::get<FloatData>(data_).number; }
  // The float as written in the source text; empty when built in code.
  const std::string& float_text() const { return std::get<FloatData>(data_).text; }
  const std::string& string_value() const { return std::get<std::string>(data_); }
  const JsonArray& elements() const { return std::get<JsonArray>(data_); }
  JsonArray& elements() { return std::get<JsonArray>(data_); }
  const JsonMembers& members() const { return std::get<JsonMembers>(data_); }
  JsonMembers& members() { return std::get<JsonMembers>(data_); }

  // First member named `key` (byte-exact), or nullptr. Requires: is_object().
  const JsonValue* find(std::string_view key) const;

  JsonPosition position() const { return position_; }
  void set_position(JsonPosition position) { position_ = position; }

  // Structural equality: same kinds and values, members in the same order.
  // Positions and float spellings are ignored (1.50 equals 1.5).
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  struct FloatData {
    double number = 0;
    std::string text;
  };
  // Alternative order follows JsonKind.
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, FloatData, std::string,
                            JsonArray, JsonMembers>;

  static_assert(std::variant_size_v<Data> == static_cast<std::size_t>(JsonKind::kObject) + 1);

  Data data_;
  JsonPosition position_;
};

struct JsonMember {
  std::string key;
  JsonValue value;

  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

// Compact JSON text of `value` (no blanks; members in stored order,
// duplicates included). Floats read from text are written as they were
// written; floats built in code in the shortest form that reads back as the
// same double (non-finite ones as null).
std::string to_json_text(const JsonValue& value);

}  // namespace qv
