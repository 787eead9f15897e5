// Failure texts, typed getters and the record reader of json_decode.h.
#include "core/json_decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/json_number.h"
#include "core/json_writer.h"

namespace qv::json {

std::string format_float_description(double number) {
  // NaN and the infinities leave first because their text has no exponent part for the split
  // below.
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then laid out as a plain decimal.
  char buf[64];
  // The scientific form gives one shape to take apart: 1500.0 arrives as 1.5e+03.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific);
  (void)ec;  // 64 bytes hold every shortest double form
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  // The sign is set aside so that the digits can be counted. Negative zero keeps it and ends as
  // "-0.0".
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // std::from_chars accepts a leading minus but no plus; with the plus left in, parsing would fail
  // and the exponent would stay 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // value = d1.d2d3... * 10^exponent; `point` digits stand before the point.
  int point = exponent + 1;
  int length = static_cast<int>(digits.size());
  if (point <= 0) {
    // All digits stand behind the point: 1.5e-07 has digits 15 and point -6, so six zeros come
    // first, giving 0.00000015.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= length) {
    // All digits stand before the point: 1e+03 has one digit and point 4, so three zeros fill up
    // to 1000.0.
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 1.25e+01 has digits 125 and point 2, giving 12.5.
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kNull: return "unit value";
    case JsonKind::kBool: return value.bool_value() ? "boolean `true`" : "boolean `false`";
    case JsonKind::kUnsigned: return "integer `" + std::to_string(value.unsigned_value()) + "`";
    case JsonKind::kNegative: return "integer `" + std::to_string(value.negative_value()) + "`";
    case JsonKind::kFloat: return "floating point `" + format_float_description(value.float_value()) + "`";
    case JsonKind::kString: {
      // Going through the JSON writer keeps quotes and line breaks in the received text from
      // breaking up the message.
      std::string out = "string ";
      append_json_string(out, value.string_value());
      return out;
    }
    case JsonKind::kArray: return "sequence";
    case JsonKind::kObject: return "map";
  }
  return "unknown value";
}

std::string position_suffix(JsonPosition at) {
  // An unknown position yields the empty text, so the failure builders can append the suffix
  // unconditionally.
  if (!at.known()) return {};
  return " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

// For a value of the wrong kind. An integer of the right kind that does not fit its target goes to
// invalid_value instead.
Error invalid_type(const JsonValue& got, std::string_view expected) {
  return fail("invalid type: " + describe(got) + ", expected " + std::string(expected) +
              position_suffix(got.position()));
}

Error invalid_value(const JsonValue& got, std::string_view expected) {
  return fail("invalid value: " + describe(got) + ", expected " + std::string(expected) +
              position_suffix(got.position()));
}

Error invalid_length(std::size_t length, std::string_view expected, JsonPosition at) {
  return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected) +
              position_suffix(at));
}

Error missing_field(std::string_view field, JsonPosition at) {
  return fail("missing field `" + std::string(field) + "`" + position_suffix(at));
}

Error duplicate_field(std::string_view field, JsonPosition at) {
  return fail("duplicate field `" + std::string(field) + "`" + position_suffix(at));
}

Error unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected,
                      JsonPosition at) {
  std::string text = "unknown variant `" + std::string(variant) + "`, ";
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  // An initializer_list has no index operator, so the names are read through its pointer; each
  // case reads no further than its size allows.
  const std::string_view* names = expected.begin();
  switch (expected.size()) {
    case 0: text += "there are no variants"; break;
    case 1: text += "expected " + quoted(names[0]); break;
    case 2: text += "expected " + quoted(names[0]) + " or " + quoted(names[1]); break;
    default:
      text += "expected one of ";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) text += ", ";
        text += quoted(names[i]);
      }
  }
  return fail(text + position_suffix(at));
}

// ---- Typed getters -------------------------------------------------------

Result<bool> as_bool(const JsonValue& value) {
  if (!value.is_bool()) return invalid_type(value, "a boolean");
  return value.bool_value();
}

Result<std::string> as_string(const JsonValue& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.string_value();
}

Result<std::uint64_t> as_u64(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kUnsigned: return value.unsigned_value();
    // A negative number is still an integer, so the failure is about its value and not its type.
    case JsonKind::kNegative: return invalid_value(value, "u64");
    default: return invalid_type(value, "u64");
  }
}

Result<std::uint32_t> as_u32(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kUnsigned:
      // Compared at 64 bits before narrowing; 4294967296 would otherwise turn into 0.
      if (value.unsigned_value() > std::numeric_limits<std::uint32_t>::max()) return invalid_value(value, "u32");
      return static_cast<std::uint32_t>(value.unsigned_value());
    case JsonKind::kNegative: return invalid_value(value, "u32");
    default: return invalid_type(value, "u32");
  }
}

Result<std::int64_t> as_i64(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kUnsigned:
      // The limit is cast to unsigned so that both sides compare as such. 9223372036854775808 is
      // refused here instead of wrapping to a negative number.
      if (value.unsigned_value() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return invalid_value(value, "i64");
      }
      return static_cast<std::int64_t>(value.unsigned_value());
    case JsonKind::kNegative: return value.negative_value();
    default: return invalid_type(value, "i64");
  }
}

Result<float> as_f32(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kUnsigned: return static_cast<float>(value.unsigned_value());
    case JsonKind::kNegative: return static_cast<float>(value.negative_value());
    case JsonKind::kFloat: {
      // Going from text through double to float would round twice: a decimal a hair above 1 +
      // 2^-24 can become exactly that midpoint as a double, then fall to 1 instead of the next
      // float up.
      if (!value.float_text().empty()) return json_number_to_float(value.float_text());
      double number = value.float_value();
      // Narrowing a double beyond the float range is undefined behaviour.
      if (std::isfinite(number) && std::fabs(number) > std::numeric_limits<float>::max()) {
        constexpr float kInfinity = std::numeric_limits<float>::infinity();
        // Without a written text the double is all there is; 1e39 becomes infinity and -1e39
        // negative infinity. NaN and infinities skip this branch, as their cast is well defined.
        return std::signbit(number) ? -kInfinity : kInfinity;
      }
      return static_cast<float>(number);
    }
    default: return invalid_type(value, "f32");
  }
}

Result<double> as_f64(const JsonValue& value) {
  // Integers above 2^53 may not be exact as a double and are rounded rather than refused.
  switch (value.kind()) {
    case JsonKind::kUnsigned: return static_cast<double>(value.unsigned_value());
    case JsonKind::kNegative: return static_cast<double>(value.negative_value());
    case JsonKind::kFloat: return value.float_value();
    default: return invalid_type(value, "f64");
  }
}

Result<std::vector<std::string>> as_string_list(const JsonValue& value) { return as_list(value, as_string); }

Result<std::vector<float>> as_f32_list(const JsonValue& value) { return as_list(value, as_f32); }

Result<const JsonValue*> find_single_member(const JsonValue& object, std::string_view key,
                                            std::string_view object_expected) {
  if (!object.is_object()) return invalid_type(object, object_expected);
  const JsonValue* found = nullptr;
  for (const JsonMember& member : object.members()) {
    if (member.key != key) continue;
    // The scan goes on after a match, since stopping there would miss a repeat. The position
    // reported is that of the second occurrence.
    if (found != nullptr) return duplicate_field(key, member.value.position());
    found = &member.value;
  }
  // Absence is a success holding nullptr, so callers test the result first and then the pointer.
  return found;
}

// ---- Records ---------------------------------------------------------------

RecordReader::RecordReader(std::string_view record_name, RecordReadOptions options)
    : expected_("struct " + std::string(record_name)), options_(options) {}

RecordReader& RecordReader::required(std::string_view key, FieldDecoder decode) {
  // The order of these calls is the record order used for arrays and for picking the missing field
  // to report. The key is copied, but whatever the decoder captures by reference must still exist
  // when read() runs.
  fields_.push_back(Field{std::string(key), true, std::move(decode)});
  return *this;
}

RecordReader& RecordReader::optional(std::string_view key, FieldDecoder decode) {
  fields_.push_back(Field{std::string(key), false, std::move(decode)});
  return *this;
}

Status RecordReader::read(const JsonValue& value) const {
  if (value.is_object()) return read_object(value);
  if (value.is_array() && options_.forms == RecordForms::kObjectOrArray) return read_array(value);
  return invalid_type(value, expected_);
}

Status RecordReader::read_object(const JsonValue& value) const {
  const JsonMembers& members = value.members();
  // Pointers are sorted in place of the members, which leaves the value untouched and copies
  // nothing; they are used only during this call.
  std::vector<const JsonMember*> order;
  order.reserve(members.size());
  for (const JsonMember& member : members) order.push_back(&member);
  if (options_.member_order == MemberOrder::kAscendingKey) {
    // Stable, so repeated keys keep their written order.
    std::stable_sort(order.begin(), order.end(),
                     [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
  }
  // One flag per declared field, held locally so that concurrent reads share no changing state.
  std::vector<bool> seen(fields_.size(), false);
  for (const JsonMember* member : order) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key != member->key) continue;
      // Tested before decoding, so a repeat cannot overwrite the first value, though that one has
      // already been stored by its decoder.
      if (seen[i]) return duplicate_field(member->key, member->value.position());
      seen[i] = true;
      QV_TRY_STATUS(fields_[i].decode(member->value));
      // The first declaration with this key takes the member; later ones are not tried.
      break;
    }
  }
  // Runs only after every member has decoded, so a bad value is reported ahead of a missing field,
  // even if the missing one was declared first.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].required && !seen[i]) return missing_field(fields_[i].key, value.position());
  }
  return {};
}

Status RecordReader::read_array(const JsonValue& value) const {
  const JsonArray& elements = value.elements();
  // The required flag plays no part here. With three fields and two elements, both elements are
  // decoded and the third step fails with length 2, so a bad early element is reported before the
  // short length.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i >= elements.size()) {
      std::string expected = expected_ + " with " + std::to_string(fields_.size()) +
                             (fields_.size() == 1 ? " element" : " elements");
      return invalid_length(elements.size(), expected, value.position());
    }
    QV_TRY_STATUS(fields_[i].decode(elements[i]));
  }
  // By now every decoder has stored its value, so a target filled by a failed read must be
  // discarded by the caller.
  if (elements.size() > fields_.size()) {
    return invalid_length(elements.size(), "fewer elements in array", value.position());
  }
  return {};
}

}  // namespace qv::json
