// UTF-8 decoding of our own (so ill-formed input is handled one way everywhere)
// and ICU for case mapping, properties and normalisation.
#include "core/unicode.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>


namespace qv {
namespace {

// Decodes, repairs, trims, case-maps and normalises UTF-8 text. Lower-casing and normalisation
// share one path: pure ASCII is answered without ICU, while other text is converted to UTF-16,
// passed through an ICU call whose buffer run_icu_into sizes, and turned back into UTF-8 by
// append_utf8. When ICU fails, the repaired source text is returned instead, so callers get no
// error. The functions share no mutable state and can be called in any order.
bool in_range(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// UTF-8 to UTF-16 for ICU; ill-formed subparts become U+FFFD.
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  // A code point needs no more UTF-16 units than it has UTF-8 bytes, so this is enough room for
  // the whole result.
  out.reserve(text.size());
  for (const Utf8Char& c : Utf8Chars(text)) {
    const char32_t cp = c.code_point;
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      // A code point above U+FFFF becomes a surrogate pair. U+1F600 minus 0x10000 is 0xF600; its
      // upper bits give 0x3D and its low ten bits 0x200, so the pair is D83D DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

std::string from_utf16(const char16_t* text, int32_t length) {
  std::string out;
  out.reserve(static_cast<std::size_t>(length));
  int32_t i = 0;
  while (i < length) {
    UChar32 cp;
    // U16_NEXT advances i itself, by two units for a surrogate pair and by one otherwise, so the
    // loop has no increment of its own.
    U16_NEXT(text, i, length, cp);
    // ICU only hands back what we gave it (valid pairs), but a lone surrogate
    // must still never reach the output as CESU bytes.
    append_utf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

// Runs an ICU "write into a buffer" call, growing the buffer when it reports
// overflow. False when ICU fails.
template <typename Call>
bool run_icu_into(std::u16string& out, std::size_t first_guess, Call call) {
  out.assign(first_guess + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = call(out.data(), static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU reports the full length it needs, so one retry is enough. The extra unit
    // leaves room for the terminator.
    out.assign(static_cast<std::size_t>(needed) + 1, u'\0');
    // The status must be reset, because an ICU function returns at once when it is handed a
    // failure code.
    status = U_ZERO_ERROR;
    needed = call(out.data(), static_cast<int32_t>(out.size()), &status);
  }
  if (U_FAILURE(status)) return false;
  // Cuts off the padding, so that the size of the string is the length of the text.
  out.resize(static_cast<std::size_t>(needed));
  return true;
}

enum class NormalForm { nfc, nfd, nfkc, nfkd };

std::string normalize(std::string_view text, NormalForm form) {
  // ASCII is invariant under every normalisation form.
  if (is_ascii(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = nullptr;
  switch (form) {
    case NormalForm::nfc: normalizer = unorm2_getNFCInstance(&status); break;
    case NormalForm::nfd: normalizer = unorm2_getNFDInstance(&status); break;
    case NormalForm::nfkc: normalizer = unorm2_getNFKCInstance(&status); break;
    case NormalForm::nfkd: normalizer = unorm2_getNFKDInstance(&status); break;
  }
  const std::u16string source = to_utf16(text);
  if (U_FAILURE(status) || normalizer == nullptr) {
    // Only possible when ICU's data is missing; keep the (repaired) text.
    return from_utf16(source.data(), static_cast<int32_t>(source.size()));
  }
  std::u16string result;
  // Twice the source is only a first guess: 10 units start with a buffer of 36, and a result that
  // outgrows it takes the retry.
  const bool ok = run_icu_into(result, source.size() * 2, [&](char16_t* dest, int32_t capacity, UErrorCode* err) {
    return unorm2_normalize(normalizer, source.data(), static_cast<int32_t>(source.size()), dest, capacity, err);
  });
  if (!ok) return from_utf16(source.data(), static_cast<int32_t>(source.size()));
  return from_utf16(result.data(), static_cast<int32_t>(result.size()));
}

}  // namespace

// Requires an offset inside the text, since the lead byte is read without a check. The returned
// length is at least 1 even for ill-formed input, so a caller that adds it to the offset moves
// forward.
DecodedCodePoint decode_utf8(std::string_view text, std::size_t offset) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
  const std::size_t available = text.size() - offset;
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  // Well-formed byte sequences (Unicode table 3-7): the number of trailing
  // bytes and the allowed range of the first trailing byte per lead byte.
  std::size_t trailing = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  char32_t value = 0;
  if (in_range(lead, 0xC2, 0xDF)) {
    trailing = 1;
    value = lead & 0x1F;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    trailing = 2;
    value = lead & 0x0F;
    // E0 followed by 80..9F would spell a value below U+0800, which fits in two bytes. Raising the
    // lower bound rejects such overlong forms; the bound for F0 does the same for values below
    // U+10000.
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (in_range(lead, 0xF0, 0xF4)) {
    trailing = 3;
    value = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacementCharacter, 1, false};  // stray continuation, C0, C1, F5..FF
  }

  for (std::size_t i = 1; i <= trailing; ++i) {
    const unsigned char low = i == 1 ? second_low : 0x80;
    const unsigned char high = i == 1 ? second_high : 0xBF;
    // The length test must come first, or byte(i) would read past the end. A text ending in E2 82
    // stops at i = 2 and gives one replacement of length 2; E2 41 stops at i = 1, which leaves 41
    // to be decoded next as a letter.
    if (i >= available || !in_range(byte(i), low, high)) {
      // The maximal subpart: the lead and the trailing bytes that still fit.
      return {kReplacementCharacter, i, false};
    }
    // Each trailing byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  return {value, trailing + 1, true};
}

// Surrogates and values above U+10FFFF are replaced before encoding, so the appended bytes are
// well-formed for whatever value is passed.
void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  for (const Utf8Char& c : Utf8Chars(text)) {
    if (!c.valid) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  // Only a starting size: a stray byte grows from one byte to the three of U+FFFD.
  out.reserve(text.size());
  for (const Utf8Char& c : Utf8Chars(text)) {
    if (c.valid) {
      out.append(text.substr(c.offset, c.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
  }
  return out;
}

std::u32string decode_utf8_lossy(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  // No validity test is needed, since an ill-formed subpart already carries U+FFFD as its code
  // point.
  for (const Utf8Char& c : Utf8Chars(text)) out.push_back(c.code_point);
  return out;
}

// The result can be longer than the input: U+0130 lowers to an i followed by U+0307. Offsets into
// the source therefore do not carry over to the result.
std::string to_lower_full(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const std::u16string source = to_utf16(text);
  std::u16string lowered;
  // The root locale (""): full mappings without Turkish or Lithuanian tailoring.
  const bool ok = run_icu_into(lowered, source.size() + source.size() / 2, [&](char16_t* dest, int32_t capacity, UErrorCode* err) {
    return u_strToLower(dest, capacity, source.data(), static_cast<int32_t>(source.size()), "", err);
  });
  if (!ok) return from_utf16(source.data(), static_cast<int32_t>(source.size()));
  return from_utf16(lowered.data(), static_cast<int32_t>(lowered.size()));
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

bool is_alphabetic(char32_t cp) { return u_isUAlphabetic(static_cast<UChar32>(cp)); }

// Accepts more than decimal digits: the Roman numeral U+2167 and the fraction U+00BD count as
// well.
bool is_numeric_nd_nl_no(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string_view general_category(char32_t cp) {
  switch (static_cast<UCharCategory>(u_charType(static_cast<UChar32>(cp)))) {
    case U_UPPERCASE_LETTER: return "Lu";
    case U_LOWERCASE_LETTER: return "Ll";
    case U_TITLECASE_LETTER: return "Lt";
    case U_MODIFIER_LETTER: return "Lm";
    case U_OTHER_LETTER: return "Lo";
    case U_NON_SPACING_MARK: return "Mn";
    case U_ENCLOSING_MARK: return "Me";
    case U_COMBINING_SPACING_MARK: return "Mc";
    case U_DECIMAL_DIGIT_NUMBER: return "Nd";
    case U_LETTER_NUMBER: return "Nl";
    case U_OTHER_NUMBER: return "No";
    case U_SPACE_SEPARATOR: return "Zs";
    case U_LINE_SEPARATOR: return "Zl";
    case U_PARAGRAPH_SEPARATOR: return "Zp";
    case U_CONTROL_CHAR: return "Cc";
    case U_FORMAT_CHAR: return "Cf";
    case U_PRIVATE_USE_CHAR: return "Co";
    case U_SURROGATE: return "Cs";
    case U_DASH_PUNCTUATION: return "Pd";
    case U_START_PUNCTUATION: return "Ps";
    case U_END_PUNCTUATION: return "Pe";
    case U_CONNECTOR_PUNCTUATION: return "Pc";
    case U_OTHER_PUNCTUATION: return "Po";
    case U_MATH_SYMBOL: return "Sm";
    case U_CURRENCY_SYMBOL: return "Sc";
    case U_MODIFIER_SYMBOL: return "Sk";
    case U_OTHER_SYMBOL: return "So";
    case U_INITIAL_PUNCTUATION: return "Pi";
    case U_FINAL_PUNCTUATION: return "Pf";
    // Unassigned code points end here.
    default: return "Cn";
  }
}

std::string_view trim_white_space(std::string_view text) {
  // Starting at the size marks that nothing has been kept yet. The first kept character sets begin
  // and each kept one moves end, so a text of space, a, space, b, space gives 1 and 4 and keeps
  // the inner space. Ill-formed bytes count as content and are not trimmed.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (const Utf8Char& c : Utf8Chars(text)) {
    if (c.valid && is_white_space(c.code_point)) continue;
    if (begin == text.size()) begin = c.offset;
    end = c.offset + c.length;
  }
  // Holds for empty text and for text of white space alone, where end is still 0.
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// All four forms go through normalize, so ill-formed input comes back with U+FFFD in its place.
std::string normalize_nfc(std::string_view text) { return normalize(text, NormalForm::nfc); }
std::string normalize_nfd(std::string_view text) { return normalize(text, NormalForm::nfd); }
std::string normalize_nfkc(std::string_view text) { return normalize(text, NormalForm::nfkc); }
std::string normalize_nfkd(std::string_view text) { return normalize(text, NormalForm::nfkd); }

}  // namespace qv
