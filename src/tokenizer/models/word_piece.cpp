// WordPiece model; see word_piece.h.
#include "tokenizer/models/word_piece.h"

#include "tokenizer/normalized_string.h"

namespace qv::tokenizer {

// Cuts a word into vocabulary pieces by trying the longest remaining stretch first and shortening
// it from the end. tokenize appends pieces to out as it finds them, and hands over to
// push_unknown, which adds the single unknown token or fails when the vocabulary lacks it.
Status WordPieceModel::push_unknown(std::vector<Token>& out) const {
  auto unk = find_token(vocab_, options_.unk_token);
  if (!unk) return fail("WordPiece error: Missing [UNK] token from the vocabulary");
  out.push_back({*unk, options_.unk_token});
  return ok_status();
}

Status WordPieceModel::tokenize(std::string_view word, std::vector<Token>& out) const {
  std::size_t char_count = 0;
  for (std::size_t offset = 0; offset < word.size();) {
    std::size_t length = 0;
    code_point_at(word, offset, length);
    offset += length;
    ++char_count;
  }
  // The limit counts code points, not bytes; a word of exactly the limit is still split.
  if (char_count > options_.max_input_chars_per_word) return push_unknown(out);

  // out may already hold tokens, so this mark lets a failed split drop its own pieces and nothing
  // before them.
  const std::size_t first_new = out.size();
  std::string candidate;
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t end = word.size();
    bool found = false;
    while (start < end) {
      candidate.clear();
      if (start > 0) candidate = options_.continuing_subword_prefix;
      candidate.append(word.substr(start, end - start));
      if (auto id = find_token(vocab_, candidate)) {
        out.push_back({*id, candidate});
        found = true;
        break;
      }
      // Step back one whole character.
      --end;
      while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
    }
    if (!found) {
      out.resize(first_new);
      return push_unknown(out);
    }
    start = end;
  }
  return ok_status();
}

}  // namespace qv::tokenizer
