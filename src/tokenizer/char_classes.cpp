// Per-code-point classes over ICU; see char_classes.h.
#include "tokenizer/char_classes.h"

#include <unicode/uchar.h>

#include "core/unicode.h"

namespace qv::tokenizer {
namespace {

int8_t category(char32_t c) { return u_charType(static_cast<UChar32>(c)); }

bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

}  // namespace

bool is_whitespace(char32_t c) {
  // ASCII is answered without a property lookup; 0x09 to 0x0D runs from tab to carriage return.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return qv::is_white_space(c);
}

bool is_punctuation(char32_t c) {
  // More than a shortcut: "$", "+" and "^" count as punctuation here, though Unicode puts them in
  // the symbol categories, which the switch below refuses.
  if (c < 0x80) return is_ascii_punctuation(c);
  switch (category(c)) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return qv::is_numeric_nd_nl_no(c);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return qv::is_alphabetic(c) || qv::is_numeric_nd_nl_no(c);
}

bool is_word_character(char32_t c) {
  // The underscore is the one ASCII connector punctuation, so it is named here instead of reaching
  // the switch.
  if (c < 0x80) return is_alphanumeric(c) || c == '_';
  if (is_alphanumeric(c)) return true;
  switch (category(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      // Join_Control covers U+200C and U+200D, which are format characters and so miss the cases
      // above.
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_JOIN_CONTROL);
  }
}

// ASCII holds no marks, so the lookup is skipped.
bool is_nonspacing_mark(char32_t c) { return c >= 0x80 && category(c) == U_NON_SPACING_MARK; }

bool is_combining_mark(char32_t c) {
  if (c < 0x80) return false;
  const int8_t cat = category(c);
  return cat == U_NON_SPACING_MARK || cat == U_ENCLOSING_MARK || cat == U_COMBINING_SPACING_MARK;
}

bool is_bert_control(char32_t c) {
  // Must come before the switch, because these three have category Cc and would be reported as
  // controls.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (category(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_GENERAL_OTHER_TYPES:  // unassigned (Cn)
      return true;
    default:
      return false;
  }
}

bool is_bert_whitespace(char32_t c) { return c == '\t' || c == '\n' || c == '\r' || is_whitespace(c); }

// Ranges are inclusive and cover ideographs only; kana such as U+3042 and Hangul syllables fall
// outside.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

void append_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    // Upper and lower case lie 32 apart in ASCII: "A" is 65, "a" is 97.
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  // One code point alone has no casing context, so the whole-text mapping of
  // core gives exactly the per-character mapping here.
  std::string one;
  qv::append_utf8(one, c);
  // Appends a string because a full mapping can yield several code points: U+0130 becomes "i"
  // followed by U+0307.
  out += qv::to_lower_full(one);
}

}  // namespace qv::tokenizer
