/*
 * Appends JSON text straight to one buffer, out_, with no tree in between. Values, keys and
 * opening brackets first pass through before_value, which decides whether a comma is due from the
 * first_ stack and the after_key_ flag. The caller must keep the order right: a key before each
 * object member, and an end call only for a container that is open, since it pops first_.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qv {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the < 0x20 test;
    // the unsigned copy keeps them out of the escape branch.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_json_float(std::string& out, float number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits from to_chars, then laid out the way JSON
  // readers expect floats: "1.0", "0.001", "1e-7", "1.5e20".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  // The sign goes out first, so the layout below handles magnitudes only; negative zero becomes
  // "-0.0".
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi accepts the explicit plus sign and leading zeros of to_chars: "e+20" gives 20, "e-07"
  // gives -7.
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (digits == "0") {
    out += "0.0";
    return;
  }
  // value = 0.d1d2...dn * 10^kk
  int length = static_cast<int>(digits.size());
  // kk is the decimal point's position counted from the first digit. 12.5 arrives as "1.25e+01":
  // digits "125", kk 2, k -1, so the point goes after two digits. 100 gives "1", kk 3, k 2: two
  // zeros and ".0" follow.
  int kk = exponent + 1;
  int k = kk - length;  // value = digits * 10^k
  if (k >= 0 && kk <= 13) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 13) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    // 0.001 has kk -2, so two zeros precede the digit. 1e-7 has kk -6 and falls through to the
    // exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

void JsonWriter::before_value() {
  // The comma was settled when the key was written, so its value only clears the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  // Must run before the push, because the comma belongs to the enclosing container.
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  before_value();
  out_ += flag ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
  before_value();
  out_ += std::to_string(number);
  return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t number) {
  before_value();
  out_ += std::to_string(number);
  return *this;
}

JsonWriter& JsonWriter::value(float number) {
  before_value();
  append_json_float(out_, number);
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  // The text is copied unchecked, so it must be exactly one complete JSON value.
  before_value();
  out_ += json;
  return *this;
}

}  // namespace qv
