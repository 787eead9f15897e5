// WordLevel model: each word is looked up whole; a word not in the vocabulary
// becomes the unknown token.
#pragma once

#include "tokenizer/models/model.h"

namespace qv::tokenizer {

class WordLevelModel final : public Model {
 public:
  WordLevelModel(Vocabulary vocab, std::string unk_token) : vocab_(std::move(vocab)), unk_token_(std::move(unk_token)) {}

  Status tokenize(std::string_view word, std::vector<Token>& out) const override;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return find_token(vocab_, token); }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  Vocabulary vocab_;
  std::string unk_token_;
};

}  // namespace qv::tokenizer
