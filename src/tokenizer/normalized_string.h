// A piece of the input text as the normalizers and pre-tokenizers see it: the
// current (normalized) UTF-8 text, and for every byte of it the offset in the
// original input of the character it came from. The pipeline only needs the
// start of each piece in the original input (the Metaspace "first" rule asks
// whether a piece begins the input), so that is all that is tracked; the end
// offsets a full alignment would carry are not kept.
//
// Invariants:
//   1. text() is always valid UTF-8 (the encoder repairs its input first).
//   2. origins have exactly one entry per byte of text(), equal for the bytes
//      of one character.
//
// Thread safety: a plain value; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/regex.h"

namespace qv::tokenizer {

// How a split treats the delimiters it finds (the format's names).
enum class SplitDelimiterBehavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

class NormalizedString {
 public:
  NormalizedString() = default;
  // A piece that is exactly `original`, starting at original offset 0.
  explicit NormalizedString(std::string original);

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  // Offset in the original input where this piece begins.
  std::uint32_t original_start() const { return original_start_; }

  // The bytes [begin, end) as a piece of its own. Requires: character
  // boundaries, begin <= end <= text().size().
  NormalizedString slice(std::size_t begin, std::size_t end) const;

  // Rebuilds the text character by character: `map(c, out)` appends what
  // replaces code point `c` (nothing removes it). The appended characters keep
  // the origin of `c`.
  template <typename Map>
  void map_chars(Map&& map);

  // Inserts `prefix` before the text; it takes the piece's own start as origin.
  void prepend(std::string_view prefix);

  // Replaces every matched span by `content`; the replacement takes the
  // origin of the first character it replaces.
  void replace_matches(const std::vector<MatchSpan>& spans, std::string_view content);

  // Replaces the whole text by `text`, whose i-th character comes from the
  // original offset `char_origins[i]`.
  void assign(std::string text, const std::vector<std::uint32_t>& char_origins);

  // One character of a rebuilt text and how it relates to the old one: 0
  // stands for the next old character, 1 is inserted after the previous one,
  // -n stands for the next old character and removes the n after it.
  struct CharChange {
    char32_t c;
    int change;
  };
  // Rebuilds the text from `changes`, aligning each new character with the
  // old one it stands for the way the format's reference does, including
  // when the changes do not account for every old character.
  void transform(const std::vector<CharChange>& changes);

  // Origin of the byte at `offset` (the piece's start for the end offset).
  std::uint32_t origin_at(std::size_t offset) const {
    return offset < origins_.size() ? origins_[offset] : original_start_;
  }

  // Splits into pieces by `spans` (a full cover of the text as produced by a
  // pattern) following `behavior`. Empty pieces may appear in the result.
  std::vector<NormalizedString> split(const std::vector<MatchSpan>& spans, SplitDelimiterBehavior behavior) const;

 private:
  void append(std::string_view bytes, std::uint32_t origin);

  std::string text_;
  std::vector<std::uint32_t> origins_;
  std::uint32_t original_start_ = 0;
};

// Appends the UTF-8 form of one code point.
void append_code_point(std::string& out, char32_t c);

// Decodes the character at `offset` of valid UTF-8 text; `length` gets its size.
char32_t code_point_at(std::string_view text, std::size_t offset, std::size_t& length);

// Spans for a per-character pattern: every character for which `matches(c)`
// holds is a match of its own; the characters between form non-matches.
template <typename Predicate>
std::vector<MatchSpan> match_chars(std::string_view text, Predicate&& matches) {
  std::vector<MatchSpan> spans;
  if (text.empty()) {
    spans.push_back({0, 0, false});
    return spans;
  }
  std::size_t last = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t length = 0;
    const char32_t c = code_point_at(text, offset, length);
    if (matches(c)) {
      if (last < offset) spans.push_back({last, offset, false});
      spans.push_back({offset, offset + length, true});
      last = offset + length;
    }
    offset += length;
  }
  if (last < text.size()) spans.push_back({last, text.size(), false});
  return spans;
}

// The same spans with match and non-match exchanged.
inline std::vector<MatchSpan> invert(std::vector<MatchSpan> spans) {
  for (MatchSpan& s : spans) s.is_match = !s.is_match;
  return spans;
}

template <typename Map>
void NormalizedString::map_chars(Map&& map) {
  std::string new_text;
  std::vector<std::uint32_t> new_origins;
  new_text.reserve(text_.size());
  new_origins.reserve(text_.size());
  std::string produced;
  std::size_t offset = 0;
  while (offset < text_.size()) {
    std::size_t length = 0;
    const char32_t c = code_point_at(text_, offset, length);
    produced.clear();
    map(c, produced);
    new_text += produced;
    new_origins.insert(new_origins.end(), produced.size(), origins_[offset]);
    offset += length;
  }
  text_ = std::move(new_text);
  origins_ = std::move(new_origins);
}

}  // namespace qv::tokenizer
