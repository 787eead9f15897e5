// JSON writer of EmbeddingOutput; see embedding_output.h.
#include "core/records/embedding_output.h"

namespace qv {

void write_json(JsonWriter& out, const EmbeddingOutput& output) {
  out.begin_object().key("vector").begin_array();
  // Components go out one by one in vector order; a non-finite one becomes null and an empty
  // vector gives []. embeddingDim below is the stored field, not this count.
  for (float component : output.vector) out.value(component);
  out.end_array()
      .field("embeddingDim", output.embedding_dim)
      .field("modelProfileId", output.model_profile_id)
      .field("runtimeProviderId", output.runtime_provider_id)
      .end_object();
}

}  // namespace qv
