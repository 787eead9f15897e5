// normalize_embedding: checks one encoder output vector and scales it to unit
// length, producing the EmbeddingOutput that the image and text encoders hand
// out. Its sum of squares is one 32-bit float accumulator in index order:
// built without fused multiply-adds or wider intermediates, so that
// [1e20, 1] overflows to an invalid norm exactly as it should.
//
// Thread safety: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/embedding_output.h"
#include "core/result.h"

namespace qv::embedding {

// What a runner stamps on every embedding it makes.
struct RunnerIdentity {
  std::optional<std::uint32_t> expected_dimension;  // the profile's embeddingDim, when it has one
  std::string model_profile_id;
  std::string runtime_provider_id;
};

// The values divided by their Euclidean norm, or the first failing check:
//   "embedding dimension mismatch: expected {d}, got {n}"  (only with an expected dimension)
//   "embedding vector is empty"
//   "embedding vector contains non-finite values"
//   "embedding vector has invalid norm"                    (sum 0, or not finite)
Result<EmbeddingOutput> normalize_embedding(const RunnerIdentity& runner, std::vector<float> values);

}  // namespace qv::embedding
