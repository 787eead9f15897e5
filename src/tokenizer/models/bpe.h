// BPE model: a word starts as its characters (each looked up in the
// vocabulary, with the continuing-subword prefix on all but the first and the
// end-of-word suffix on the last) and adjacent pairs are merged by rank, lowest
// first, until no listed merge applies. Characters outside the vocabulary
// become their "<0xNN>" byte tokens (byte_fallback), or the unknown token
// (runs of them fused into one with fuse_unk), or are dropped when there is no
// unknown token. Dropout is for training and is ignored: encoding is always
// deterministic.
#pragma once

#include <unordered_map>

#include "tokenizer/models/model.h"

namespace qv::tokenizer {

struct BpeOptions {
  std::optional<std::string> unk_token;
  std::optional<std::string> continuing_subword_prefix;
  std::optional<std::string> end_of_word_suffix;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
};

class BpeModel final : public Model {
 public:
  // `merges` in rank order; each side and the merged result must be in the
  // vocabulary. The error names the first token that is not.
  static Result<std::unique_ptr<BpeModel>> create(Vocabulary vocab, const MergeList& merges, BpeOptions options);

  Status tokenize(std::string_view word, std::vector<Token>& out) const override;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return find_token(vocab_, token); }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  struct MergeResult {
    std::uint32_t rank;
    std::uint32_t new_id;
  };
  BpeModel(Vocabulary vocab, BpeOptions options) : vocab_(std::move(vocab)), options_(std::move(options)) {}
  std::optional<MergeResult> find_merge(std::uint32_t left, std::uint32_t right) const;

  Vocabulary vocab_;
  std::string_view token_text(std::uint32_t id) const;

  // Id to token text (views into vocab_, which is complete and never moves
  // once the model is built): a table
  // when the ids are dense, a map when a file numbers them sparsely.
  std::vector<std::string_view> tokens_by_id_;
  std::unordered_map<std::uint32_t, std::string_view> sparse_tokens_by_id_;
  // Merges by (left id << 32 | right id), open addressing: looked up for
  // every adjacent pair while encoding and filled with up to 256k entries at
  // load. Key ~0 never occurs (ids are 32-bit, so it would be two ~0 ids).
  struct MergeSlot {
    std::uint64_t key = ~std::uint64_t{0};
    MergeResult result{};
  };
  void put_merge(std::uint64_t key, MergeResult result);
  std::vector<MergeSlot> merges_;  // power-of-two size, at most 50% full
  std::size_t merge_count_ = 0;
  BpeOptions options_;
};

}  // namespace qv::tokenizer
