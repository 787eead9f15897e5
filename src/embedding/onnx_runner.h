// OnnxEmbeddingRunner: a loaded model profile that encodes with ONNX Runtime
// sessions of its image and text encoders. Built only by
// load_embedding_runner (runner_loading.h); the encoding itself is in
// image_encoding.h and text_encoding.h, which work on OnnxRunnerParts.
//
// Thread rule: every field is fixed after loading. Each session sits behind
// its own poisonable mutex, taken for one inference run (from the run until
// its output is read and normalised); a poisoned session mutex stays
// poisoned and fails every later encoding of that side with
// "image encoder lock was poisoned" / "text encoder lock was poisoned".
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "embedding/embedding_runner.h"
#include "embedding/normalize.h"
#include "embedding/onnx_session.h"
#include "embedding/preprocess_config.h"
#include "tokenizer/tokenizer.h"
#include "media/decode_budget.h"

namespace qv::embedding {

inline constexpr const char* kImageEncoderLockPoisoned = "image encoder lock was poisoned";
inline constexpr const char* kTextEncoderLockPoisoned = "text encoder lock was poisoned";

// What a loaded runner holds. Every optional part is absent when the profile
// does not require its file.
struct OnnxRunnerParts {
  RunnerIdentity identity;                         // expected dimension, profile id, provider id
  std::unique_ptr<GuardedSession> image_session;   // from image_encoder.onnx
  std::optional<std::string> image_input_name;     // the image session's first input
  std::unique_ptr<GuardedSession> text_session;    // from text_encoder.onnx
  std::optional<std::string> text_input_name;      // the text session's first input
  std::optional<tokenizer::Tokenizer> tokenizer;   // from tokenizer.json, truncation and padding set
  PreprocessConfig preprocess;
  std::size_t max_length = 64;                     // 1..512 token ids for the text encoder
  // Where image decodes reserve their memory (the application's decode
  // budget, handed down by the runner cache); none: not bounded.
  std::shared_ptr<media::DecodeBudget> decode_budget;
};

class OnnxEmbeddingRunner final : public EmbeddingRunner {
 public:
  explicit OnnxEmbeddingRunner(OnnxRunnerParts parts) : parts_(std::move(parts)) {}

  Result<EmbeddingOutput> encode_image(const std::string& path) override;
  std::vector<Result<EmbeddingOutput>> encode_images(const std::vector<std::string>& paths) override;
  Result<EmbeddingOutput> encode_text(const std::string& text) override;

  const OnnxRunnerParts& parts() const { return parts_; }

  // Test hook: marks the sessions' mutexes as left by a failed holder.
  void TEST_poison_session_locks();

 private:
  OnnxRunnerParts parts_;  // fixed after construction
};

}  // namespace qv::embedding
