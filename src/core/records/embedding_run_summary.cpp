// JSON writer of EmbeddingRunSummary; see embedding_run_summary.h.
#include "core/records/embedding_run_summary.h"

namespace qv {

// Turns an embedding run summary into one flat JSON object. It opens and closes the object itself,
// so the embedding-completed event only writes the key in front.
void write_json(JsonWriter& out, const EmbeddingRunSummary& summary) {
  out.begin_object()
      .field("attempted", summary.attempted)
      .field("completed", summary.completed)
      .field("failed", summary.failed)
      .field("skipped", summary.skipped)
      .field("modelProfileId", summary.model_profile_id)
      .field("status", summary.status)
      .field("reason", summary.reason)
      .end_object();
}

}  // namespace qv
