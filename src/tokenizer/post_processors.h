// Post-processors: add the definition's special tokens around an encoded
// sequence ("[CLS] ... [SEP]", "<s> ... </s>", a template). Built from the
// "post_processor" object of a tokenizer definition; an unknown type is a load
// error.
//
// Supported types: TemplateProcessing, BertProcessing, RobertaProcessing,
// ByteLevel (offsets only, so ids pass through) and Sequence.
//
// Thread safety: immutable after loading.
#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "tokenizer/pre_tokenized.h"

namespace qv::tokenizer {

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // How many tokens process() adds around one sequence.
  virtual std::size_t added_tokens_single() const = 0;
  // Adds the special tokens around one sequence when `add_special_tokens`.
  virtual std::vector<Token> process(std::vector<Token> tokens, bool add_special_tokens) const = 0;
};

Result<std::unique_ptr<PostProcessor>> post_processor_from_json(const nlohmann::json& definition);

}  // namespace qv::tokenizer
