// Checking and unit-scaling encoder outputs (normalize.h). Compiled with
// -ffp-contract=off (top CMakeLists.txt): a fused v * v + sum would round
// once instead of twice and could hide the overflow of the f32 sum.
#include "embedding/normalize.h"

#include <cmath>
#include <string>

namespace qv::embedding {

Result<EmbeddingOutput> normalize_embedding(const RunnerIdentity& runner, std::vector<float> values) {
  if (runner.expected_dimension && values.size() != *runner.expected_dimension) {
    return fail("embedding dimension mismatch: expected " + std::to_string(*runner.expected_dimension) +
                ", got " + std::to_string(values.size()));
  }
  if (values.empty()) return fail("embedding vector is empty");
  for (float v : values) {
    if (!std::isfinite(v)) return fail("embedding vector contains non-finite values");
  }
  float sum = 0.0F;
  for (float v : values) {
    const float square = v * v;
    sum = sum + square;
  }
  const float norm = std::sqrt(sum);
  if (sum == 0.0F || !std::isfinite(norm)) return fail("embedding vector has invalid norm");
  for (float& v : values) v = v / norm;

  EmbeddingOutput out;
  out.embedding_dim = values.size();
  out.vector = std::move(values);
  out.model_profile_id = runner.model_profile_id;
  out.runtime_provider_id = runner.runtime_provider_id;
  return out;
}

}  // namespace qv::embedding
