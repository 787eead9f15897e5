// EmbeddingRunner: the interface of one loaded model profile, turning image
// files and query texts into unit-length embeddings. Implemented by
// OnnxEmbeddingRunner (onnx_runner.h), which runs the profile's ONNX
// encoders, and UnavailableEmbeddingRunner (unavailable_runner.h), which
// answers every call with the reason the model cannot run. Runners are made by
// load_embedding_runner (runner_loading.h); the worker process owns one, the
// searches share them through the runner cache (runner_cache.h).
//
// Thread rule: a runner's fields are fixed after loading. Callers serialise
// whole calls through the runner cache's per-runner mutex (or, in the worker
// process, by answering one request at a time); inside, each ONNX session has
// its own mutex held for one inference run.
#pragma once

#include <string>
#include <vector>

#include "core/records/embedding_output.h"
#include "core/result.h"

namespace qv::embedding {

class EmbeddingRunner {
 public:
  EmbeddingRunner() = default;
  EmbeddingRunner(const EmbeddingRunner&) = delete;
  EmbeddingRunner& operator=(const EmbeddingRunner&) = delete;
  virtual ~EmbeddingRunner() = default;

  // One image file (path as UTF-8 text) to one embedding, or an error text:
  // the decoder's ("failed to open image {}: {}", ...) or the encoder's.
  virtual Result<EmbeddingOutput> encode_image(const std::string& path) = 0;

  // Exactly one entry per path, in the same order; one image's failure stays
  // in its own entry. An empty list gives an empty list. Never fails as a
  // whole.
  virtual std::vector<Result<EmbeddingOutput>> encode_images(const std::vector<std::string>& paths) = 0;

  // One query text, used unchanged (no trimming or case folding), to one
  // embedding, or an error text.
  virtual Result<EmbeddingOutput> encode_text(const std::string& text) = 0;
};

}  // namespace qv::embedding
