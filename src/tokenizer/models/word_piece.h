// WordPiece model: greedy longest-match-first split of a word into vocabulary
// pieces, pieces after the first carrying the continuing-subword prefix
// ("##"). A word with no such split, or longer than the character limit,
// becomes the unknown token as a whole.
#pragma once

#include "tokenizer/models/model.h"

namespace qv::tokenizer {

struct WordPieceOptions {
  std::string unk_token = "[UNK]";
  std::string continuing_subword_prefix = "##";
  std::size_t max_input_chars_per_word = 100;
};

class WordPieceModel final : public Model {
 public:
  WordPieceModel(Vocabulary vocab, WordPieceOptions options) : vocab_(std::move(vocab)), options_(std::move(options)) {}

  Status tokenize(std::string_view word, std::vector<Token>& out) const override;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return find_token(vocab_, token); }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  Status push_unknown(std::vector<Token>& out) const;

  Vocabulary vocab_;
  WordPieceOptions options_;
};

}  // namespace qv::tokenizer
