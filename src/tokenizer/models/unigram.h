// Unigram model: the word is cut into vocabulary pieces along the path of
// highest total score (Viterbi over every piece that starts at each
// character). A character no piece covers is scored as the unknown token
// (lowest score minus 10); neighbouring unknown characters fuse into one
// unknown token. With byte_fallback an unknown stretch becomes its "<0xNN>"
// byte tokens instead, when all of them are in the vocabulary.
#pragma once

#include "tokenizer/models/model.h"

namespace qv::tokenizer {

struct UnigramEntry {
  std::string token;
  double score;
};

struct UnigramOptions {
  std::optional<std::uint32_t> unk_id;
  bool byte_fallback = false;
};

class UnigramModel final : public Model {
 public:
  // Fails when unk_id is outside the vocabulary.
  static Result<std::unique_ptr<UnigramModel>> create(std::vector<UnigramEntry> entries, UnigramOptions options);

  Status tokenize(std::string_view word, std::vector<Token>& out) const override;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return find_token(ids_, token); }
  std::size_t vocab_size() const override { return entries_.size(); }

 private:
  UnigramModel(std::vector<UnigramEntry> entries, UnigramOptions options)
      : entries_(std::move(entries)), options_(options) {}
  Result<std::vector<std::string_view>> best_pieces(std::string_view word) const;

  std::vector<UnigramEntry> entries_;
  Vocabulary ids_;  // a token listed twice maps to its last entry
  std::size_t longest_token_ = 0;  // bytes
  double min_score_ = 0.0;
  UnigramOptions options_;
};

}  // namespace qv::tokenizer
