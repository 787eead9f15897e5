// Unicode text helpers over ICU: UTF-8 decoding, full lower-casing, White_Space
// trimming, character properties and normalisation forms. Keyword search terms,
// path comparison, identifiers and the text tokenizer all build on these, so the
// whole program agrees on one reading of "white space" and "lower case".
//
// Invalid UTF-8: nothing here crashes on bad input. Decoding reports each
// ill-formed sequence as one maximal subpart (the Unicode "substitution of
// maximal subparts" practice: a truncated multi-byte sequence counts as one
// error, a stray continuation byte as one error per byte). The text-returning
// functions replace every such subpart by U+FFFD before they do their work, so
// their output is always valid UTF-8.
//
// Thread safety: every function is pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// One step of UTF-8 decoding.
struct DecodedCodePoint {
  char32_t code_point;  // the scalar value; U+FFFD when !valid
  std::size_t length;   // bytes consumed, at least 1 (the maximal subpart when !valid)
  bool valid;           // false for an ill-formed sequence
};

// Decodes the code point that starts at byte `offset` of `text`. Overlong forms,
// surrogates and values above U+10FFFF are ill-formed.
// Requires: offset < text.size().
DecodedCodePoint decode_utf8(std::string_view text, std::size_t offset);

// Appends the UTF-8 encoding of `code_point`; surrogates and values above
// U+10FFFF are written as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// True when `text` is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed subpart replaced by U+FFFD (unchanged when valid).
std::string to_valid_utf8(std::string_view text);

// The code points of `text`, ill-formed subparts as U+FFFD.
std::u32string decode_utf8_lossy(std::string_view text);

// Iterates the code points of a UTF-8 text with their byte offsets:
//   for (const Utf8Char& c : Utf8Chars(text)) { c.offset, c.code_point, ... }
struct Utf8Char {
  std::size_t offset;    // byte offset of the first byte in the text
  std::size_t length;    // bytes of this character (or of the ill-formed subpart)
  char32_t code_point;   // U+FFFD when !valid
  bool valid;
};

class Utf8Chars {
 public:
  explicit Utf8Chars(std::string_view text) : text_(text) {}

  class iterator {
   public:
    using value_type = Utf8Char;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::string_view text, std::size_t offset) : text_(text), offset_(offset) { load(); }
    const Utf8Char& operator*() const { return current_; }
    const Utf8Char* operator->() const { return &current_; }
    iterator& operator++() {
      offset_ += current_.length;
      load();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return offset_ == other.offset_; }

   private:
    void load() {
      if (offset_ < text_.size()) {
        const DecodedCodePoint d = decode_utf8(text_, offset_);
        current_ = Utf8Char{offset_, d.length, d.code_point, d.valid};
      } else {
        current_ = Utf8Char{offset_, 0, 0, true};
      }
    }
    std::string_view text_;
    std::size_t offset_ = 0;
    Utf8Char current_{0, 0, 0, true};
  };

  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

// Full, locale-independent lower-casing (Unicode SpecialCasing without language
// tailoring): "İ" becomes "i̇" (two code points), "ß" stays, a word-final "Σ"
// becomes "ς". The result may be longer or shorter in bytes than the input.
std::string to_lower_full(std::string_view utf8);

// Code point properties (ICU's Unicode data).
bool is_white_space(char32_t code_point);   // White_Space property
bool is_alphabetic(char32_t code_point);    // Alphabetic property
bool is_numeric_nd_nl_no(char32_t code_point);  // general category Nd, Nl or No

// The two-letter general category of a code point ("Lu", "Mn", "Zs", "Cn" ...).
std::string_view general_category(char32_t code_point);

// `text` without the White_Space characters at either end. The view points into
// `text`; ill-formed bytes are not white space and stay.
std::string_view trim_white_space(std::string_view text);

// True when `text` is empty or only White_Space characters.
bool is_blank(std::string_view text);

// Unicode normalisation forms.
std::string normalize_nfc(std::string_view utf8);
std::string normalize_nfd(std::string_view utf8);
std::string normalize_nfkc(std::string_view utf8);
std::string normalize_nfkd(std::string_view utf8);

}  // namespace qv
