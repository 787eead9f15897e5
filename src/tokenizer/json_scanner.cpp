// Single-pass JSON reader; see json_scanner.h.
#include "tokenizer/json_scanner.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace qv::tokenizer {
namespace {

// Words are read eight bytes at a time and the first byte is the lowest.
static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any of the eight bytes of `word` ends a run of plain string
// bytes: a quote, a backslash or a control character. (The classic tests for
// a zero byte and for a byte below a bound; exact about whether there is one.)
// The answer marks the high bit of such bytes; the lowest mark is exact (a
// borrow can add false marks only above a true one).
std::uint64_t string_stops(std::uint64_t word) {
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t has_quote = (quote - kOnes) & ~quote;
  const std::uint64_t has_backslash = (backslash - kOnes) & ~backslash;
  const std::uint64_t has_control = (word - kOnes * 0x20) & ~word;
  return (has_quote | has_backslash | has_control) & kHighBits;
}

bool is_string_stop(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence of two to four bytes at `p` (RFC
// 3629: no overlong forms, no surrogates, nothing past U+10FFFF), or 0.
// Inlined: it runs once per character of most vocabularies.
[[gnu::always_inline]] inline std::size_t utf8_sequence_length(const char* p, const char* end) {
  const auto lead = static_cast<unsigned char>(p[0]);
  const std::size_t available = static_cast<std::size_t>(end - p);
  auto byte = [p](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  if (lead >= 0xC2 && lead <= 0xDF) return available >= 2 && is_continuation(byte(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (available < 3 || !is_continuation(byte(1)) || !is_continuation(byte(2))) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
    if (lead == 0xED && byte(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (available < 4 || !is_continuation(byte(1)) || !is_continuation(byte(2)) || !is_continuation(byte(3))) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (lead == 0xF4 && byte(1) > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// Whether [p, end) is well-formed UTF-8; ASCII runs go eight bytes at a time.
bool is_valid_utf8(const char* p, const char* end) {
  while (p != end) {
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & kHighBits) == 0) {
        p += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = utf8_sequence_length(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

class Scanner {
 public:
  Scanner(std::string_view text, JsonEvents& events)
      : p_(text.data()), end_(text.data() + text.size()), events_(events) {}

  JsonScan run();

 private:
  enum class Step { ok, rejected, stopped };

  void skip_blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Reads the string whose opening quote is at p_ into `out`, decoding it
  // into `decoded` if it has escapes.
  bool read_string(std::string_view& out, std::string& decoded);
  bool read_escape(std::string& decoded);
  bool read_hex4(char32_t& value);
  Step read_number();
  Step read_literal();

  const char* p_;
  const char* end_;
  JsonEvents& events_;
  // Strings with escapes, decoded: one for keys and one for values, so that a
  // key stays valid while its value is read.
  std::string decoded_key_;
  std::string decoded_value_;
  std::vector<bool> open_;  // true for an object, false for an array, innermost last
};

// Finds the end of the run of plain bytes first, then checks the run is
// UTF-8: one pass each, with no per-character branching on the way to the
// quote.
bool Scanner::read_string(std::string_view& out, std::string& decoded) {
  const char* start = ++p_;
  while (true) {
    if (end_ - p_ < 8) {
      while (p_ != end_ && !is_string_stop(static_cast<unsigned char>(*p_))) ++p_;
      if (p_ == end_) return false;
      break;
    }
    std::uint64_t word;
    std::memcpy(&word, p_, 8);
    if (const std::uint64_t stops = string_stops(word); stops != 0) {
      p_ += std::countr_zero(stops) / 8;  // bytes are little-endian in the word
      break;
    }
    p_ += 8;
  }
  if (!is_valid_utf8(start, p_)) return false;
  if (*p_ == '"') {
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }
  if (*p_ != '\\') return false;  // a control character
  // Escapes: decode from here on.
  decoded.assign(start, p_);
  while (true) {
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out = decoded;
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!read_escape(decoded)) return false;
      continue;
    }
    if (c < 0x20) return false;
    if (c < 0x80) {
      decoded += static_cast<char>(c);
      ++p_;
      continue;
    }
    const std::size_t length = utf8_sequence_length(p_, end_);
    if (length == 0) return false;
    decoded.append(p_, length);
    p_ += length;
  }
}

bool Scanner::read_hex4(char32_t& value) {
  if (end_ - p_ < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(p_[i]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  p_ += 4;
  return true;
}

// p_ is at the backslash.
bool Scanner::read_escape(std::string& decoded) {
  ++p_;
  if (p_ == end_) return false;
  const char c = *p_++;
  switch (c) {
    case '"': decoded += '"'; return true;
    case '\\': decoded += '\\'; return true;
    case '/': decoded += '/'; return true;
    case 'b': decoded += '\b'; return true;
    case 'f': decoded += '\f'; return true;
    case 'n': decoded += '\n'; return true;
    case 'r': decoded += '\r'; return true;
    case 't': decoded += '\t'; return true;
    case 'u': break;
    default: return false;
  }
  char32_t unit = 0;
  if (!read_hex4(unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // low surrogate first
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    char32_t low = 0;
    if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(decoded, unit);
  return true;
}

Scanner::Step Scanner::read_number() {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  auto is_digit = [this] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
  if (!is_digit()) return Step::rejected;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (is_digit()) ++p_;
  }
  bool is_float = false;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (!is_digit()) return Step::rejected;
    while (is_digit()) ++p_;
    is_float = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!is_digit()) return Step::rejected;
    while (is_digit()) ++p_;
    is_float = true;
  }
  if (!is_float) {
    // An integer too large for 64 bits reads as a float, as the library has it.
    if (negative) {
      std::int64_t value = 0;
      if (std::from_chars(start, p_, value).ec == std::errc()) {
        return events_.number_integer(value) ? Step::ok : Step::stopped;
      }
    } else {
      std::uint64_t value = 0;
      if (std::from_chars(start, p_, value).ec == std::errc()) {
        return events_.number_unsigned(value) ? Step::ok : Step::stopped;
      }
    }
  }
  // Correctly rounded like the library's strtod, but independent of the
  // locale's decimal point. Out of range either way (beyond the double range,
  // which the library refuses, or below the subnormals, which it reads as
  // zero): left to the library.
  double value = 0;
  const auto [end, error] = std::from_chars(start, p_, value);
  if (error != std::errc() || end != p_ || !std::isfinite(value)) return Step::rejected;
  return events_.number_float(value) ? Step::ok : Step::stopped;
}

Scanner::Step Scanner::read_literal() {
  auto matches = [this](std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  };
  bool accepted = false;
  if (matches("true")) {
    accepted = events_.boolean(true);
  } else if (matches("false")) {
    accepted = events_.boolean(false);
  } else if (matches("null")) {
    accepted = events_.null();
  } else {
    return Step::rejected;
  }
  return accepted ? Step::ok : Step::stopped;
}

// Three states, one label each: `value` (a value must start here), `member`
// (a key must start here) and `after_value` (a comma, a closing bracket, or
// the end of the text at the top level). An explicit stack of open
// containers instead of recursion, so nesting depth costs memory, not call
// stack.
JsonScan Scanner::run() {
  constexpr bool kObject = true;
  constexpr bool kArray = false;
  std::string_view text;
value:
  skip_blanks();
  if (p_ == end_) return JsonScan::rejected;
  switch (*p_) {
    case '{':
      ++p_;
      if (!events_.start_object()) return JsonScan::stopped;
      skip_blanks();
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        if (!events_.end_object()) return JsonScan::stopped;
        goto after_value;
      }
      open_.push_back(kObject);
      goto member;
    case '[':
      ++p_;
      if (!events_.start_array()) return JsonScan::stopped;
      skip_blanks();
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        if (!events_.end_array()) return JsonScan::stopped;
        goto after_value;
      }
      open_.push_back(kArray);
      goto value;
    case '"':
      if (!read_string(text, decoded_value_)) return JsonScan::rejected;
      if (!events_.string(text)) return JsonScan::stopped;
      goto after_value;
    case 't':
    case 'f':
    case 'n':
      switch (read_literal()) {
        case Step::ok: goto after_value;
        case Step::rejected: return JsonScan::rejected;
        case Step::stopped: return JsonScan::stopped;
      }
      return JsonScan::rejected;
    default:
      if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return JsonScan::rejected;
      switch (read_number()) {
        case Step::ok: goto after_value;
        case Step::rejected: return JsonScan::rejected;
        case Step::stopped: return JsonScan::stopped;
      }
      return JsonScan::rejected;
  }

member:  // blanks skipped; a key must follow
  if (p_ == end_ || *p_ != '"' || !read_string(text, decoded_key_)) return JsonScan::rejected;
  if (!events_.key(text)) return JsonScan::stopped;
  skip_blanks();
  if (p_ == end_ || *p_ != ':') return JsonScan::rejected;
  ++p_;
  goto value;

after_value:
  skip_blanks();
  if (open_.empty()) return p_ == end_ ? JsonScan::complete : JsonScan::rejected;
  if (p_ == end_) return JsonScan::rejected;
  if (*p_ == ',') {
    ++p_;
    if (open_.back() == kObject) {
      skip_blanks();
      goto member;
    }
    goto value;
  }
  if (*p_ == (open_.back() == kObject ? '}' : ']')) {
    ++p_;
    const bool closed_object = open_.back() == kObject;
    open_.pop_back();
    if (!(closed_object ? events_.end_object() : events_.end_array())) return JsonScan::stopped;
    goto after_value;
  }
  return JsonScan::rejected;
}

}  // namespace

JsonScan scan_json(std::string_view text, JsonEvents& events) { return Scanner(text, events).run(); }

}  // namespace qv::tokenizer
