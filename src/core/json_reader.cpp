// Recursive-descent implementation of the strict reader (see json_reader.h).
#include "core/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "core/json_number.h"
#include "core/unicode.h"

namespace qv {
namespace {

// Turns JSON text into a JsonValue tree with one forward pass over the bytes. Control enters at
// parse_json, which runs a fresh Parser; parse_value looks at the first byte and hands over to a
// routine per kind, and the array and object routines call back into it for their children. The
// routines share a cursor, pos_, and each leaves it just past what it consumed. Failure travels as
// a false return with the error text already stored, so callers must stop at once and pass it up.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds the state of a single parse: the cursor, the line bookkeeping and the first error. An
// instance is good for one run(), because nothing resets the cursor.
class Parser {
 public:
  Parser(std::string_view text, const JsonReadOptions& options) : text_(text), options_(options) {}

  Result<JsonValue> run() {
    JsonValue root;
    // A false return implies error_ is set, which is what makes the dereference valid. A new
    // failure path must go through set_error to keep that so.
    if (!parse_value(root, 0)) return std::move(*error_);
    skip_blanks();
    // Catches whatever a finished value leaves behind: "1 2" stops at offset 2, and "nullx" at the
    // x, since parse_literal does not look past its word.
    if (pos_ < text_.size()) return fail_at(pos_, "trailing characters");
    return root;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) {
      if (text_[pos_] == '\n') {
        // Newlines are counted only here. That suffices because a raw newline inside a string is
        // rejected as a control character, and no other token can contain one.
        ++line_;
        line_start_ = pos_ + 1;
      }
      ++pos_;
    }
  }

  // Builds the error text for `what` at byte `offset`; the position is worked
  // out by a scan from the start, which only the failure path pays for.
  Error fail_at(std::size_t offset, std::string_view what) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    // At the end of the text, name the last byte read rather than one past it.
    std::size_t column = offset - line_start + (offset < text_.size() ? 1 : 0);
    return fail(std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column));
  }

  // Returns false so that a caller can record the error and leave in one statement.
  bool set_error(std::size_t offset, std::string_view what) {
    error_ = fail_at(offset, what);
    return false;
  }

  // Where the byte at pos_ stands, or "unknown" when positions are omitted.
  JsonPosition current_position() const {
    if (options_.positions == JsonPositions::kOmit) return {};
    // Positions are stored in 32 bits; a larger line or column sticks at the maximum instead of
    // wrapping to a small, misleading number.
    auto clamp = [](std::size_t n) {
      return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
    };
    return {clamp(line_), clamp(pos_ - line_start_ + 1)};
  }

  // `depth` is the number of containers already open around this value. Scalars ignore it; an
  // opening bracket passes depth + 1, which the container routine checks before it recurses.
  bool parse_value(JsonValue& out, std::size_t depth) {
    skip_blanks();
    if (at_end()) return set_error(pos_, "EOF while parsing a value");
    char c = text_[pos_];
    switch (c) {
      case 'n': return parse_literal(out, "null", JsonValue::null());
      case 't': return parse_literal(out, "true", JsonValue::boolean(true));
      case 'f': return parse_literal(out, "false", JsonValue::boolean(false));
      case '"': {
        // Taken before parse_string moves the cursor, and set after the assignment below, because
        // assigning to `out` replaces its position as well.
        JsonPosition position = current_position();
        std::string text;
        if (!parse_string(text)) return false;
        out = JsonValue::string(std::move(text));
        out.set_position(position);
        return true;
      }
      case '[': return parse_array(out, depth + 1);
      case '{': return parse_object(out, depth + 1);
      default:
        if (c == '-' || is_digit(c)) return parse_number(out);
        return set_error(pos_, "expected value");
    }
  }

  bool parse_literal(JsonValue& out, std::string_view word, JsonValue value) {
    JsonValue result = std::move(value);
    result.set_position(current_position());
    for (std::size_t i = 0; i < word.size(); ++i) {
      // Text that stops partway, such as "tru", is reported as an early end, while "trux" is an
      // invalid literal at the x.
      if (pos_ + i >= text_.size()) return set_error(text_.size(), "EOF while parsing a value");
      if (text_[pos_ + i] != word[i]) return set_error(pos_ + i, "invalid literal");
    }
    pos_ += word.size();
    out = std::move(result);
    return true;
  }

  // Walks the JSON grammar by hand first and converts afterwards, so the conversion routines see
  // only well-formed text. Requires a '-' or a digit at pos_.
  bool parse_number(JsonValue& out) {
    JsonPosition position = current_position();
    std::size_t start = pos_;
    bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (at_end()) return set_error(pos_, "invalid number");
    if (text_[pos_] == '0') {
      ++pos_;
      // A leading zero must stand alone: "01" fails at the 1, while "0", "0.5" and "0e1" go on.
      if (!at_end() && is_digit(text_[pos_])) return set_error(pos_, "invalid number");
    } else if (is_digit(text_[pos_])) {
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    } else {
      return set_error(pos_, "invalid number");
    }
    bool is_float = false;
    if (!at_end() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (at_end() || !is_digit(text_[pos_])) return set_error(pos_, "invalid number");
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      // At least one digit must follow the exponent mark and its optional sign, so "1e" and "1e+"
      // fail here.
      if (at_end() || !is_digit(text_[pos_])) return set_error(pos_, "invalid number");
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    std::string_view lexeme = text_.substr(start, pos_ - start);

    if (!is_float) {
      std::string_view digits = negative ? lexeme.substr(1) : lexeme;
      std::uint64_t magnitude = 0;
      // The sign is stripped because the target is unsigned. The lexeme holds nothing but digits
      // at this point, so the only possible failure is a value above the u64 range.
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      (void)end;
      constexpr std::uint64_t kNegativeLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
      // A negative magnitude may reach 2^63 but not pass it: "-9223372036854775808" stays an
      // integer, while "-9223372036854775809" falls through to the float path.
      if (ec == std::errc() && (!negative || magnitude <= kNegativeLimit)) {
        // "-0" has no negative integer form, so it is stored as unsigned 0; "-0.0" takes the float
        // path instead.
        if (!negative || magnitude == 0) {
          out = JsonValue::integer(magnitude);
        } else {
          // Two's complement negation of the magnitude, safe for |INT64_MIN|.
          out = JsonValue::integer(static_cast<std::int64_t>(~magnitude + 1));
        }
        out.set_position(position);
        return true;
      }
      // Beyond u64/i64: kept as a float so typed decoders reject it as one.
    }
    // Oversized integers arrive here too. "18446744073709551616" becomes a float that keeps its
    // digits, and an integer too large even for a double is reported as out of range, at its first
    // byte.
    std::optional<double> number = json_number_to_double(lexeme);
    if (!number) return set_error(start, "number out of range");
    out = JsonValue::floating(*number, std::string(lexeme));
    out.set_position(position);
    return true;
  }

  // Requires: text_[pos_] == '"'. Leaves pos_ after the closing quote.
  bool parse_string(std::string& out) {
    ++pos_;
    // Plain bytes are not copied one at a time: run_start marks the first byte not yet appended,
    // and the whole run is copied when a quote or a backslash ends it.
    std::size_t run_start = pos_;
    while (true) {
      if (at_end()) return set_error(text_.size(), "EOF while parsing a string");
      // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
      // mistaken for control characters.
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        out.append(text_, run_start, pos_ - run_start);
        ++pos_;
        return true;
      }
      if (c == '\\') {
        out.append(text_, run_start, pos_ - run_start);
        if (!parse_escape(out)) return false;
        // The escape has appended its own decoded text, so the next run begins after it.
        run_start = pos_;
      } else if (c < 0x20) {
        return set_error(pos_, "control character found while parsing a string");
      } else if (c < 0x80) {
        ++pos_;
      } else {
        // Overlong forms, surrogates and values above U+10FFFF are ill-formed.
        const DecodedCodePoint decoded = decode_utf8(text_, pos_);
        if (!decoded.valid) return set_error(pos_, "invalid UTF-8 in string");
        pos_ += decoded.length;
      }
    }
  }

  // Reads the four hex digits at text_[at]; false with the error set.
  bool read_hex4(std::size_t at, std::uint32_t& unit) {
    unit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      if (at + i >= text_.size()) return set_error(text_.size(), "EOF while parsing a string");
      int digit = hex_digit(text_[at + i]);
      if (digit < 0) return set_error(at + i, "invalid escape");
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // Requires: text_[pos_] == '\\'. Appends the decoded character.
  bool parse_escape(std::string& out) {
    // Kept because pos_ moves on between the two halves of a surrogate pair, while pairing errors
    // must name the backslash of the first half.
    std::size_t escape_start = pos_;
    if (pos_ + 1 >= text_.size()) return set_error(text_.size(), "EOF while parsing a string");
    char kind = text_[pos_ + 1];
    switch (kind) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t unit = 0;
        if (!read_hex4(pos_ + 2, unit)) return false;
        // Skips the backslash, the u and four hex digits, so pos_ is where the second half of a
        // pair has to begin.
        pos_ += 6;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return set_error(escape_start, "unpaired surrogate in hex escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (at_end()) return set_error(text_.size(), "EOF while parsing a string");
          if (text_[pos_] != '\\') return set_error(escape_start, "unpaired surrogate in hex escape");
          if (pos_ + 1 >= text_.size()) return set_error(text_.size(), "EOF while parsing a string");
          if (text_[pos_ + 1] != 'u') return set_error(escape_start, "unpaired surrogate in hex escape");
          std::uint32_t low = 0;
          if (!read_hex4(pos_ + 2, low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return set_error(escape_start, "unpaired surrogate in hex escape");
          pos_ += 6;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(unit));
        return true;
      }
      default: return set_error(pos_ + 1, "invalid escape");
    }
    pos_ += 2;
    return true;
  }

  // Called before the bracket is consumed, so the error names the bracket that goes too deep. With
  // max_depth 128, the 128th nested container passes and the 129th fails.
  bool check_depth(std::size_t depth) {
    if (depth > options_.max_depth) return set_error(pos_, "recursion limit exceeded");
    return true;
  }

  // Requires: text_[pos_] == '['.
  bool parse_array(JsonValue& out, std::size_t depth) {
    if (!check_depth(depth)) return false;
    JsonValue result = JsonValue::array();
    result.set_position(current_position());
    // Refers into `result`, so `result` must not be moved from until the loop is done.
    JsonArray& elements = result.elements();
    ++pos_;
    skip_blanks();
    if (at_end()) return set_error(pos_, "EOF while parsing an array");
    if (text_[pos_] != ']') {
      while (true) {
        // The child is parsed straight into its slot. The reference stays valid because nested
        // calls fill only that slot and never grow this array.
        elements.emplace_back();
        if (!parse_value(elements.back(), depth)) return false;
        skip_blanks();
        if (at_end()) return set_error(pos_, "EOF while parsing an array");
        if (text_[pos_] == ']') break;
        if (text_[pos_] != ',') return set_error(pos_, "expected `,` or `]`");
        ++pos_;
        skip_blanks();
        // After a comma a value must follow, so an end here is a missing value.
        if (at_end()) return set_error(pos_, "EOF while parsing a value");
        // Tested here because parse_value would otherwise report the bracket as "expected value".
        if (text_[pos_] == ']') return set_error(pos_, "trailing comma");
      }
    }
    ++pos_;
    out = std::move(result);
    return true;
  }

  // Requires: text_[pos_] == '{'.
  bool parse_object(JsonValue& out, std::size_t depth) {
    if (!check_depth(depth)) return false;
    JsonValue result = JsonValue::object();
    result.set_position(current_position());
    JsonMembers& members = result.members();
    ++pos_;
    skip_blanks();
    if (at_end()) return set_error(pos_, "EOF while parsing an object");
    if (text_[pos_] != '}') {
      while (true) {
        // Reached with blanks already skipped and the end ruled out, both on the first pass and
        // after a comma.
        if (text_[pos_] != '"') return set_error(pos_, "key must be a string");
        // Appended without looking for an equal key, which is how duplicates survive in written
        // order.
        members.emplace_back();
        JsonMember& member = members.back();
        if (!parse_string(member.key)) return false;
        skip_blanks();
        if (at_end()) return set_error(pos_, "EOF while parsing an object");
        if (text_[pos_] != ':') return set_error(pos_, "expected `:`");
        ++pos_;
        // An end right after the colon is reported by parse_value as a missing value.
        if (!parse_value(member.value, depth)) return false;
        skip_blanks();
        if (at_end()) return set_error(pos_, "EOF while parsing an object");
        if (text_[pos_] == '}') break;
        if (text_[pos_] != ',') return set_error(pos_, "expected `,` or `}`");
        ++pos_;
        skip_blanks();
        // After a comma a key must follow, so an end here is a missing value.
        if (at_end()) return set_error(pos_, "EOF while parsing a value");
        if (text_[pos_] == '}') return set_error(pos_, "trailing comma");
      }
    }
    ++pos_;
    out = std::move(result);
    return true;
  }

  // A view, not a copy: the caller's text must outlive the parser. Strings and float spellings are
  // copied into the result, so the finished value does not depend on it.
  std::string_view text_;
  const JsonReadOptions& options_;
  // Offset of the next unread byte; it only moves forward.
  std::size_t pos_ = 0;
  // Updated together with line_start_ for recorded positions. Error texts do not use them, since
  // an error offset can lie ahead of pos_.
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;  // offset of the first byte of the current line
  // Empty until a routine fails, and set before that routine returns false.
  std::optional<Error> error_;
};

}  // namespace

Result<JsonValue> parse_json(std::string_view text, const JsonReadOptions& options) {
  // Containers hold values by value, so building one allocates; keep any
  // allocation failure inside this module as an error text.
  try {
    return Parser(text, options).run();
  } catch (const std::bad_alloc&) {
    // Carries no line or column, unlike the syntax errors. The partly built tree has been released
    // by unwinding at this point.
    return fail("out of memory while parsing JSON");
  }
}

}  // namespace qv
