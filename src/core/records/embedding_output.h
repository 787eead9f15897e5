// EmbeddingOutput: one unit-length embedding as the embedding engine hands it
// out. The runners fill it, the worker protocol carries it between processes,
// the vector store and the searches read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json_writer.h"

namespace qv {

struct EmbeddingOutput {
  std::vector<float> vector;         // unit length; every component finite
  std::uint64_t embedding_dim = 0;   // equals vector.size()
  std::string model_profile_id;      // the runner's profile
  std::string runtime_provider_id;   // the runner's provider ("cpu")

  bool operator==(const EmbeddingOutput&) const = default;
};

// {"vector":[...],"embeddingDim":n,"modelProfileId":"...","runtimeProviderId":"..."};
// components in their shortest round-trip f32 form.
void write_json(JsonWriter& out, const EmbeddingOutput& output);

}  // namespace qv
