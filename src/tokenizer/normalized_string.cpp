// Offset-tracking text pieces and the delimiter behaviours of splitting; see
// normalized_string.h.
#include "tokenizer/normalized_string.h"

#include "core/unicode.h"

namespace qv::tokenizer {

// Edits UTF-8 text while carrying, for each byte, the input offset its character came from.
// Construction gives the bytes of a character that character's own offset; later edits either
// build new text and new origins side by side and swap both in, or derive the origins from
// per-character data. split turns match spans into piece ranges and cuts them with slice, which
// hands each piece its origins and its start. Walks over the text go through code_point_at, which,
// like append_code_point, handles ASCII directly and leaves longer forms to the core helpers.
void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  qv::append_utf8(out, c);
}

// The byte at offset is read unchecked, so offset must lie inside text. Callers add length to
// offset to reach the next character.
char32_t code_point_at(std::string_view text, std::size_t offset, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(text[offset]);
  if (byte < 0x80) {
    length = 1;
    return byte;
  }
  const DecodedCodePoint decoded = qv::decode_utf8(text, offset);
  length = decoded.length;
  return decoded.code_point;
}

NormalizedString::NormalizedString(std::string original) : text_(std::move(original)) {
  origins_.resize(text_.size());
  std::size_t offset = 0;
  while (offset < text_.size()) {
    std::size_t length = 0;
    code_point_at(text_, offset, length);
    // Each byte of a character gets the offset of the first one, so "aé" has the origins 0, 1, 1.
    for (std::size_t i = 0; i < length; ++i) origins_[offset + i] = static_cast<std::uint32_t>(offset);
    offset += length;
  }
}

NormalizedString NormalizedString::slice(std::size_t begin, std::size_t end) const {
  NormalizedString piece;
  piece.text_ = text_.substr(begin, end - begin);
  piece.origins_.assign(origins_.begin() + static_cast<std::ptrdiff_t>(begin),
                        origins_.begin() + static_cast<std::ptrdiff_t>(end));
  // An empty slice at the very end has no byte to ask, so it falls back to this piece's own start.
  piece.original_start_ = origin_at(begin);
  return piece;
}

void NormalizedString::append(std::string_view bytes, std::uint32_t origin) {
  text_.append(bytes);
  origins_.insert(origins_.end(), bytes.size(), origin);
}

void NormalizedString::prepend(std::string_view prefix) {
  text_.insert(0, prefix);
  origins_.insert(origins_.begin(), prefix.size(), original_start_);
}

void NormalizedString::replace_matches(const std::vector<MatchSpan>& spans, std::string_view content) {
  NormalizedString result;
  result.original_start_ = original_start_;
  result.text_.reserve(text_.size());
  result.origins_.reserve(text_.size());
  for (const MatchSpan& span : spans) {
    if (span.is_match) {
      // An empty match still inserts the replacement, as a pattern that can
      // match nothing (such as "x*") asks for.
      result.append(content, origin_at(span.begin));
    } else if (span.begin != span.end) {
      // Unmatched bytes keep their own origins: "abc" at input offset 0 with b replaced by "XY"
      // ends up with 0, 1, 1, 2.
      result.text_.append(text_, span.begin, span.end - span.begin);
      result.origins_.insert(result.origins_.end(), origins_.begin() + static_cast<std::ptrdiff_t>(span.begin),
                             origins_.begin() + static_cast<std::ptrdiff_t>(span.end));
    }
  }
  text_ = std::move(result.text_);
  origins_ = std::move(result.origins_);
}

void NormalizedString::assign(std::string text, const std::vector<std::uint32_t>& char_origins) {
  text_ = std::move(text);
  origins_.resize(text_.size());
  std::size_t offset = 0;
  std::size_t index = 0;
  while (offset < text_.size()) {
    std::size_t length = 0;
    code_point_at(text_, offset, length);
    // Characters beyond the end of the list take the piece's start.
    const std::uint32_t origin = index < char_origins.size() ? char_origins[index] : original_start_;
    for (std::size_t i = 0; i < length; ++i) origins_[offset + i] = origin;
    offset += length;
    ++index;
  }
}

void NormalizedString::transform(const std::vector<CharChange>& changes) {
  std::string new_text;
  std::vector<std::uint32_t> new_origins;
  new_text.reserve(text_.size());
  new_origins.reserve(text_.size());
  std::size_t offset = 0;  // next old byte not yet accounted for
  for (const CharChange& change : changes) {
    std::uint32_t origin = original_start_;
    if (change.change > 0) {
      // An inserted character consumes no old text and shares the origin of the last byte
      // consumed; before anything is consumed it gets the piece's start.
      if (offset > 0) origin = origins_[offset - 1];
    } else {
      if (offset < origins_.size()) origin = origins_[offset];
      // One old character is consumed for the new one, plus n more for a change of -n, so -2 steps
      // over three. The loop stops at the end of the old text if the changes ask for more.
      for (std::size_t n = 1 + static_cast<std::size_t>(-change.change); n > 0 && offset < text_.size(); --n) {
        std::size_t length = 0;
        code_point_at(text_, offset, length);
        offset += length;
      }
    }
    const std::size_t before = new_text.size();
    append_code_point(new_text, change.c);
    new_origins.insert(new_origins.end(), new_text.size() - before, origin);
  }
  text_ = std::move(new_text);
  origins_ = std::move(new_origins);
}

std::vector<NormalizedString> NormalizedString::split(const std::vector<MatchSpan>& spans,
                                                      SplitDelimiterBehavior behavior) const {
  // (begin, end, remove) for each piece, before slicing.
  struct Piece {
    std::size_t begin;
    std::size_t end;
    bool remove;
  };
  std::vector<Piece> pieces;
  pieces.reserve(spans.size());
  switch (behavior) {
    case SplitDelimiterBehavior::isolated:
      for (const MatchSpan& s : spans) pieces.push_back({s.begin, s.end, false});
      break;
    case SplitDelimiterBehavior::removed:
      for (const MatchSpan& s : spans) pieces.push_back({s.begin, s.end, s.is_match});
      break;
    case SplitDelimiterBehavior::contiguous: {
      bool previous_match = false;
      for (const MatchSpan& s : spans) {
        // Neighbouring spans of the same kind join: "a--b" with each dash a match gives "a", "--",
        // "b".
        if (s.is_match == previous_match && !pieces.empty()) {
          pieces.back().end = s.end;
        } else {
          pieces.push_back({s.begin, s.end, false});
        }
        previous_match = s.is_match;
      }
      break;
    }
    case SplitDelimiterBehavior::merged_with_previous: {
      bool previous_match = false;
      for (const MatchSpan& s : spans) {
        // Just the first match of a run joins the piece before it: "a--b" gives "a-", "-", "b".
        if (s.is_match && !previous_match && !pieces.empty()) {
          pieces.back().end = s.end;
        } else {
          pieces.push_back({s.begin, s.end, false});
        }
        previous_match = s.is_match;
      }
      break;
    }
    case SplitDelimiterBehavior::merged_with_next: {
      bool previous_match = false;
      // Walking backwards lets the last match of a run join the piece after it, so "a--b" gives
      // "a", "-", "-b". The pieces come out reversed and are put back in text order below.
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->is_match && !previous_match && !pieces.empty()) {
          pieces.back().begin = it->begin;
        } else {
          pieces.push_back({it->begin, it->end, false});
        }
        previous_match = it->is_match;
      }
      std::vector<Piece> forward(pieces.rbegin(), pieces.rend());
      pieces = std::move(forward);
      break;
    }
  }
  std::vector<NormalizedString> result;
  result.reserve(pieces.size());
  for (const Piece& p : pieces) {
    if (!p.remove) result.push_back(slice(p.begin, p.end));
  }
  return result;
}

}  // namespace qv::tokenizer
