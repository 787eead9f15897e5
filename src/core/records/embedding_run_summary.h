// `EmbeddingRunSummary`: what one embedding run did, and the status word that
// answers every embedding command. The embedding commands answer it at once
// ("running", "already_running", "paused", "cancelling", "idle"); the run
// itself ends with one ("completed", "completed_with_errors", "cancelled",
// "retry_exhausted", "not_configured", a model probe's status word, "error")
// and sends it inside the "embedding_completed" event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_writer.h"

namespace qv {

struct EmbeddingRunSummary {
  std::uint64_t attempted = 0;                  // assets taken from the queue
  std::uint64_t completed = 0;                  // stored as ready
  std::uint64_t failed = 0;                     // recorded as failed
  std::uint64_t skipped = 0;                    // left for a later run
  std::optional<std::string> model_profile_id;  // the profile the run used; absent when none was chosen
  std::string status;                           // one of the words above
  std::optional<std::string> reason;            // a sentence for the user, when the status needs one

  bool operator==(const EmbeddingRunSummary&) const = default;
};

// {"attempted","completed","failed","skipped","modelProfileId","status","reason"};
// absent optionals as null.
void write_json(JsonWriter& out, const EmbeddingRunSummary& summary);

}  // namespace qv
