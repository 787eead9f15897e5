// The runner that only says why the model cannot run (unavailable_runner.h).
#include "embedding/unavailable_runner.h"

namespace qv::embedding {

Result<EmbeddingOutput> UnavailableEmbeddingRunner::encode_image(const std::string&) {
  return fail(status_.reason);
}

std::vector<Result<EmbeddingOutput>> UnavailableEmbeddingRunner::encode_images(
    const std::vector<std::string>& paths) {
  return std::vector<Result<EmbeddingOutput>>(paths.size(), Result<EmbeddingOutput>(fail(status_.reason)));
}

Result<EmbeddingOutput> UnavailableEmbeddingRunner::encode_text(const std::string&) {
  return fail(status_.reason);
}

}  // namespace qv::embedding
