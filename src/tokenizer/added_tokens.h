// Added tokens: texts (special markers such as "[CLS]" or "<|endoftext|>",
// and any extra words) that are cut out of the input whole before the
// normalizer and pre-tokenizers run, so they always map to their own id.
//
// Ids: each token, in file order, takes the id its text already has (an
// earlier added token or the model's vocabulary), else the next id after the
// vocabulary and every added id. The "id" written in the file is not trusted,
// which is how the format's reference reads it too.
//
// Matching: tokens marked `normalized` are looked for in the normalized text
// (their own text normalized the same way); the others in the raw input, first.
// At each place the leftmost, then longest, token wins. `single_word` tokens
// only count with no word character on either side; `lstrip` and `rstrip`
// make a token swallow the white space before and after it.
//
// Thread safety: immutable after build(); extract() may run on many threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizer/models/model.h"
#include "tokenizer/normalizers.h"
#include "tokenizer/pre_tokenized.h"

namespace qv::tokenizer {

struct AddedToken {
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;

  bool operator==(const AddedToken&) const = default;
};

class AddedVocabulary {
 public:
  AddedVocabulary() = default;

  // `normalizer` may be null.
  static AddedVocabulary build(const std::vector<AddedToken>& tokens, const Model& model, const Normalizer* normalizer);

  std::optional<std::uint32_t> token_to_id(std::string_view content) const;

  // Cuts the added tokens out of `input` (valid UTF-8) and normalizes the text
  // between them with `normalizer` (may be null).
  PreTokenizedString extract_and_normalize(std::string_view input, const Normalizer* normalizer) const;

 private:
  // Byte trie over the token patterns, for leftmost-longest search.
  class Matcher {
   public:
    void add(std::string_view pattern, std::uint32_t token_id);
    bool empty() const { return nodes_.size() <= 1; }
    // (begin, end, id) of every leftmost-longest match, without overlaps.
    struct Match {
      std::size_t begin;
      std::size_t end;
      std::uint32_t id;
    };
    std::vector<Match> find_all(std::string_view text) const;

   private:
    struct Node {
      std::vector<std::pair<unsigned char, std::uint32_t>> children;
      std::optional<std::uint32_t> token_id;
    };
    std::optional<std::uint32_t> child(std::uint32_t node, unsigned char byte) const;
    std::vector<Node> nodes_{Node{}};
  };

  std::vector<PreTokenSplit> split_with_tokens(NormalizedString piece, const Matcher& matcher) const;

  std::unordered_map<std::string, std::uint32_t> ids_;
  std::unordered_map<std::uint32_t, AddedToken> tokens_by_id_;
  Matcher raw_matcher_;
  Matcher normalized_matcher_;
};

}  // namespace qv::tokenizer
