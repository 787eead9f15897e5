// The model: turns one pre-tokenized word into token ids. Built from the
// "model" object of a tokenizer definition (WordLevel, WordPiece, BPE or
// Unigram); an unknown type is a load error.
//
// Thread safety: a built model is immutable; tokenize() may run on many
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "tokenizer/models/merge_list.h"
#include "tokenizer/models/vocabulary.h"
#include "tokenizer/pre_tokenized.h"

namespace qv::tokenizer {

class Model {
 public:
  virtual ~Model() = default;

  // Appends the tokens of `word` (non-empty, valid UTF-8) to `out`. Fails
  // only when the word needs the unknown token and the vocabulary lacks it.
  virtual Status tokenize(std::string_view word, std::vector<Token>& out) const = 0;

  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;

  // Number of entries; added tokens that are new get ids from here on.
  virtual std::size_t vocab_size() const = 0;
};

// The vocabulary object and merge list of a model, when the definition reader
// took them out of the JSON tree (see definition_reader.h).
struct StreamedModelParts {
  std::optional<Vocabulary> vocab;
  std::optional<MergeList> merges;
};

// Builds the model named by the definition's "type" (or, when the type is
// absent, the one its fields identify). Parts in `streamed` (may be null)
// are used in place of the tree's "vocab" and "merges", and moved from.
Result<std::unique_ptr<Model>> model_from_json(const nlohmann::json& definition, StreamedModelParts* streamed = nullptr);

// Reads a {"token": id, ...} object.
Result<Vocabulary> vocabulary_from_json(const nlohmann::json& object, std::string_view where);

}  // namespace qv::tokenizer
