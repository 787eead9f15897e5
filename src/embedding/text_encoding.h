// The text side of the ONNX runner: a query becomes max_length token ids
// (the tokenizer's special tokens, truncation and padding included; then cut
// or filled with 0 to exactly max_length), one [1, max_length] tensor of
// signed 64-bit ids and one inference run, without attention mask or token
// type ids. Used by OnnxEmbeddingRunner.
//
// Failures, in the order they are checked (the first is the answer):
//   "tokenizer is not available for this profile"
//   "failed to tokenize query: {}"
//   "failed to create text tensor: {}"
//   "text encoder is not available for this profile"
//   "text encoder has no input"
//   "text encoder lock was poisoned"
//   "text encoder inference failed: {}"
//   "failed to read embedding tensor: {}", then normalize_embedding's texts
//
// Thread rule: tokenising runs before the text session's mutex is taken; the
// mutex is held from the run until the output is normalised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/embedding_output.h"
#include "core/result.h"
#include "tokenizer/tokenizer.h"

namespace qv::embedding {

struct OnnxRunnerParts;

// encode_text_query: the query's unit-length embedding, used unchanged (no
// trimming or case folding).
Result<EmbeddingOutput> encode_text_query(const OnnxRunnerParts& runner, const std::string& query);

// The ids the text encoder receives: the tokenizer's ids widened to 64 bits,
// the first `max_length` of them, then 0 (not the pad id) up to `max_length`.
std::vector<std::int64_t> text_encoder_ids(const std::vector<std::uint32_t>& token_ids, std::size_t max_length);

// Truncation (at most max_length ids, stride 0, longest first, from the
// right) and padding (to exactly max_length at the right with "<pad>", whose
// id comes from the vocabulary, or 0 when it has none; pad type id 0, no
// rounding up). Cannot fail.
void configure_tokenizer(tokenizer::Tokenizer& tokenizer, std::size_t max_length);

std::string text_lock_poisoned_error();
std::string text_inference_error(std::string_view cause);

}  // namespace qv::embedding
