// Query texts to embeddings with the text session (text_encoding.h).
#include "embedding/text_encoding.h"

#include "embedding/normalize.h"
#include "embedding/onnx_runner.h"

namespace qv::embedding {

// Turns a query into an embedding in one straight path: tokenise, force the ids to the model's
// length, wrap them in a tensor, run the text session, normalise. The length is enforced twice, by
// the settings configure_tokenizer puts on the tokenizer and again by text_encoder_ids, so the
// tensor's shape holds whatever the tokenizer returns. Each step that can fail returns its own
// error text at once.
std::string text_lock_poisoned_error() { return kTextEncoderLockPoisoned; }

std::string text_inference_error(std::string_view cause) {
  return "text encoder inference failed: " + std::string(cause);
}

std::vector<std::int64_t> text_encoder_ids(const std::vector<std::uint32_t>& token_ids, std::size_t max_length) {
  std::vector<std::int64_t> ids;
  ids.reserve(max_length);
  for (std::size_t i = 0; i < token_ids.size() && i < max_length; ++i) ids.push_back(std::int64_t{token_ids[i]});
  // With max_length 4, the ids {5, 6} become {5, 6, 0, 0}, while five ids were already cut to the
  // first four by the loop. An empty list gives four zeros.
  ids.resize(max_length, 0);
  return ids;
}

void configure_tokenizer(tokenizer::Tokenizer& tokenizer, std::size_t max_length) {
  // Looked up before anything changes, so an earlier padding setting of the
  // definition file cannot matter.
  const std::uint32_t pad_id = tokenizer.token_to_id("<pad>").value_or(0);

  tokenizer::TruncationParams truncation;
  truncation.max_length = max_length;
  truncation.stride = 0;
  truncation.strategy = tokenizer::TruncationStrategy::longest_first;
  truncation.direction = tokenizer::TruncationDirection::right;
  tokenizer.set_truncation(truncation);

  tokenizer::PaddingParams padding;
  padding.fixed_length = max_length;
  padding.direction = tokenizer::PaddingDirection::right;
  padding.pad_to_multiple_of = std::nullopt;
  padding.pad_id = pad_id;
  padding.pad_type_id = 0;
  padding.pad_token = "<pad>";
  tokenizer.set_padding(padding);
}

Result<EmbeddingOutput> encode_text_query(const OnnxRunnerParts& runner, const std::string& query) {
  if (!runner.tokenizer) return fail("tokenizer is not available for this profile");
  auto encoding = runner.tokenizer->encode(query, tokenizer::EncodeOptions{.add_special_tokens = true});
  if (!encoding.ok()) return fail("failed to tokenize query: " + encoding.error());

  std::vector<std::int64_t> ids = text_encoder_ids(encoding->ids, runner.max_length);
  // The shape promises exactly max_length ids, which text_encoder_ids guarantees. ids is declared
  // before the tensor and therefore outlives it.
  auto tensor = make_int64_tensor(ids, {1, static_cast<std::int64_t>(runner.max_length)});
  if (!tensor.ok()) return fail("failed to create text tensor: " + tensor.error());

  if (!runner.text_session) return fail("text encoder is not available for this profile");
  if (!runner.text_input_name) return fail("text encoder has no input");

  // Declared before output, so on every return the output is destroyed first and the mutex is
  // released after it.
  auto guard = runner.text_session->mutex.lock();
  if (!guard.ok()) return fail(text_lock_poisoned_error());
  auto output = run_for_embedding(runner.text_session->session.get(), *runner.text_input_name, tensor->get());
  if (!output.ok()) return fail(text_inference_error(output.error()));
  QV_TRY(std::vector<float> values, read_embedding_tensor(output->get()));
  return normalize_embedding(runner.identity, std::move(values));
}

}  // namespace qv::embedding
