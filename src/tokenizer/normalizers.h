// Normalizers: the first stage of tokenising, rewriting the text of each piece
// (Unicode forms, case, accents, replacements). Built from the "normalizer"
// object of a tokenizer definition; a type this file does not know is a load
// error, never a silent pass-through.
//
// Supported types: NFC, NFD, NFKC, NFKD, Lowercase, StripAccents, Strip,
// Replace (string or regex pattern), Prepend, BertNormalizer, ByteLevel, Nmt,
// Precompiled (SentencePiece character maps) and Sequence.
//
// Thread safety: a built normalizer is immutable; normalize() may run on many
// threads at once.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "tokenizer/normalized_string.h"

namespace qv::tokenizer {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(NormalizedString& text) const = 0;
};

// Builds a normalizer from its definition object. Errors name the type or the
// field at fault.
Result<std::unique_ptr<Normalizer>> normalizer_from_json(const nlohmann::json& definition);

}  // namespace qv::tokenizer
