// Pre-tokenizers: cut the normalized text into the words the model sees, and
// for some types rewrite them (Metaspace, ByteLevel). Built from the
// "pre_tokenizer" object of a tokenizer definition; an unknown type is a load
// error.
//
// Supported types: Whitespace, WhitespaceSplit, BertPreTokenizer, Metaspace,
// ByteLevel, Split (every delimiter behaviour, inverted or not), Punctuation,
// Digits, CharDelimiterSplit, UnicodeScripts and Sequence.
//
// Thread safety: a built pre-tokenizer is immutable; pre_tokenize() may run on
// many threads at once.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "tokenizer/pre_tokenized.h"

namespace qv::tokenizer {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual void pre_tokenize(PreTokenizedString& text) const = 0;
};

Result<std::unique_ptr<PreTokenizer>> pre_tokenizer_from_json(const nlohmann::json& definition);

}  // namespace qv::tokenizer
