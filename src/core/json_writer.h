// The one compact JSON writer of the program: command answers, events, the
// worker protocol and files all go through it, so every output shares one form.
//
//   - no blanks or line breaks; keys in the order the caller writes them;
//   - strings: `"`, `\` and control characters (< 0x20) escaped, every other
//     character written as UTF-8 unchanged;
//   - integers in decimal; absent optionals as null;
//   - f32 in the shortest decimal form that reads back as the same float
//     (integral values keep a ".0", large/small ones use an exponent such as
//     "1e-7"); non-finite floats are written as null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class JsonWriter {
 public:
  // Answers and events are written into one growable buffer; 128 bytes hold
  // most of them without a reallocation.
  static constexpr std::size_t kInitialBufferBytes = 128;

  JsonWriter() { out_.reserve(kInitialBufferBytes); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // Writes an object key; the next call writes its value.
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(bool flag);
  JsonWriter& value(std::int64_t number);
  JsonWriter& value(std::uint64_t number);
  JsonWriter& value(std::int32_t number) { return value(static_cast<std::int64_t>(number)); }
  JsonWriter& value(std::uint32_t number) { return value(static_cast<std::uint64_t>(number)); }
  JsonWriter& value(float number);
  JsonWriter& value(double number) = delete;  // the system writes f32 only
  template <typename T>
  JsonWriter& value(const std::optional<T>& maybe) {
    return maybe ? value(*maybe) : null();
  }
  // Inserts already-serialised JSON as one value.
  JsonWriter& raw(std::string_view json);

  // Convenience: key(name).value(v).
  template <typename T>
  JsonWriter& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  // One entry per open container: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Appends `text` as a JSON string literal (with quotes) to `out`.
void append_json_string(std::string& out, std::string_view text);

// Appends the shortest round-trip form of a finite f32 (see above); null when
// the value is not finite.
void append_json_float(std::string& out, float number);

}  // namespace qv
