// UnavailableEmbeddingRunner: the runner of a model that cannot run now. It
// holds the status that says why and answers every operation with a copy of
// that status's reason ("Model files are not installed for this profile.",
// a load error, ...). It stays unavailable for its whole life. Made by
// load_embedding_runner and by the runner cache.
//
// Thread safety: immutable; any thread.
#pragma once

#include "core/records/model_runtime_status.h"
#include "embedding/embedding_runner.h"

namespace qv::embedding {

class UnavailableEmbeddingRunner final : public EmbeddingRunner {
 public:
  explicit UnavailableEmbeddingRunner(ModelRuntimeStatus status) : status_(std::move(status)) {}

  Result<EmbeddingOutput> encode_image(const std::string& path) override;
  std::vector<Result<EmbeddingOutput>> encode_images(const std::vector<std::string>& paths) override;
  Result<EmbeddingOutput> encode_text(const std::string& text) override;

  const ModelRuntimeStatus& status() const { return status_; }

 private:
  const ModelRuntimeStatus status_;
};

}  // namespace qv::embedding
