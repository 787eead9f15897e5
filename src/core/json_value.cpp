// Builders, lookup, equality and text form of JsonValue (see json_value.h).
#include "core/json_value.h"

#include <charconv>
#include <cmath>

#include "core/json_writer.h"

namespace qv {

// Builds JSON values, looks up members, compares values and writes them back as text. The builders
// store their argument in the variant, and the alternative chosen there is what kind() later
// reports, so the C++ type assigned decides the JSON kind. Comparison and output both switch on
// that kind, then recurse through arrays and objects.
JsonValue JsonValue::boolean(bool flag) {
  JsonValue v;
  v.data_ = flag;
  return v;
}

JsonValue JsonValue::integer(std::uint64_t number) {
  JsonValue v;
  v.data_ = number;
  return v;
}

JsonValue JsonValue::integer(std::int64_t number) {
  // Sends non-negative numbers to the unsigned form, so a 5 built from either type has the same
  // kind and compares equal.
  if (number >= 0) return integer(static_cast<std::uint64_t>(number));
  JsonValue v;
  v.data_ = number;
  return v;
}

JsonValue JsonValue::floating(double number, std::string text) {
  JsonValue v;
  v.data_ = FloatData{number, std::move(text)};
  return v;
}

JsonValue JsonValue::string(std::string text) {
  JsonValue v;
  v.data_ = std::move(text);
  return v;
}

JsonValue JsonValue::array(JsonArray elements) {
  JsonValue v;
  v.data_ = std::move(elements);
  return v;
}

JsonValue JsonValue::object(JsonMembers members) {
  JsonValue v;
  v.data_ = std::move(members);
  return v;
}

// A linear scan in stored order, so with duplicate keys the first one wins. The pointer refers
// into this value and is lost when its members are changed or destroyed.
const JsonValue* JsonValue::find(std::string_view key) const {
  for (const JsonMember& member : members()) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  // Kinds must match before values are compared, so the integer 1 and the float 1.0 are unequal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonKind::kNull: return true;
    case JsonKind::kBool: return a.bool_value() == b.bool_value();
    case JsonKind::kUnsigned: return a.unsigned_value() == b.unsigned_value();
    case JsonKind::kNegative: return a.negative_value() == b.negative_value();
    // Plain double comparison: 0.0 equals -0.0, and a NaN is unequal even to itself.
    case JsonKind::kFloat: return a.float_value() == b.float_value();
    case JsonKind::kString: return a.string_value() == b.string_value();
    case JsonKind::kArray: return a.elements() == b.elements();
    case JsonKind::kObject: return a.members() == b.members();
  }
  return false;
}

namespace {

// Appends to one shared buffer instead of joining returned strings. It recurses once per nesting
// level, so stack use grows with the depth of the value.
void append_value(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kNull: out += "null"; return;
    case JsonKind::kBool: out += value.bool_value() ? "true" : "false"; return;
    case JsonKind::kUnsigned: out += std::to_string(value.unsigned_value()); return;
    case JsonKind::kNegative: out += std::to_string(value.negative_value()); return;
    case JsonKind::kFloat: {
      // Reusing the written text also preserves integers too large for u64, whose digits a double
      // could not reproduce.
      if (!value.float_text().empty()) {
        out += value.float_text();
        return;
      }
      double number = value.float_value();
      // JSON has no spelling for infinity or NaN.
      if (!std::isfinite(number)) {
        out += "null";
        return;
      }
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
      (void)ec;  // 32 bytes hold every shortest double form
      std::string_view digits(buf, static_cast<std::size_t>(end - buf));
      // to_chars gives "2" for 2.0, which gets ".0" below, while "0.5" and "1e+30" already read
      // back as floats and stay as they are.
      out += digits;
      // Keep it a float when read back: "2" would come back as an integer.
      if (digits.find_first_of(".eE") == std::string_view::npos) out += ".0";
      return;
    }
    case JsonKind::kString: append_json_string(out, value.string_value()); return;
    case JsonKind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& element : value.elements()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case JsonKind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const JsonMember& member : value.members()) {
        if (!first) out.push_back(',');
        first = false;
        // Keys go through the same escaping as string values, since a key may hold quotes or
        // control characters.
        append_json_string(out, member.key);
        out.push_back(':');
        append_value(out, member.value);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string to_json_text(const JsonValue& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace qv
