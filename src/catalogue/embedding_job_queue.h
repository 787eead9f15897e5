// The embedding run's next batch of work: re-queues jobs that may succeed
// now, gives up exhausted ones, selects the visible assets that still need an
// embedding in the order of the chosen priority strategy, and writes their
// jobs. Called by the embedding run at the start of every run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/connection.h"
#include "catalogue/list_limit.h"
#include "catalogue/work_candidates.h"
#include "core/result.h"

namespace qv::catalogue {

// The orderings the user can choose. Every ordering puts large assets (more
// than 16,000,000 pixels or 8 MiB) after the others and ends with the
// existing job's priority, highest first.
enum class PriorityStrategy {
  kRecentProjectsFirst,  // newest last_seen_at first
  kBalanced,             // newest first, then smaller files (unknown size last)
  kSmallFilesFirst,      // smaller files first (unknown size last), then newest
  kMaterialsFirst,       // file names naming a material first, then newest
};

// Exact, case-sensitive match of "Recent projects first", "Balanced",
// "Small files first" or "Materials first"; any other text is
// kRecentProjectsFirst.
PriorityStrategy priority_strategy_from_text(std::string_view text);

// At most 5000 candidates per call (absent or negative: 5000; 0: 1).
inline constexpr ListLimitRule kEmbeddingQueueLimit{5000, 5000};

struct EmbeddingQueueRequest {
  std::string profile_id;
  std::string model_version;
  std::string modality;                  // the run always passes "image"
  std::string priority_strategy;         // text as chosen by the user
  std::optional<std::int64_t> limit;     // bounded by kEmbeddingQueueLimit
  std::uint32_t retry_limit = 3;         // 0 counts as 1
};

// In order: re-queues HEIC/HEIF decoding failures that reached the retry
// limit (attempts reset) and size-related failures of large assets below it
// (attempts kept); gives up exhausted jobs; selects the candidates (visible,
// no ready embedding of this profile, version and modality, no job or a
// queued one below the retry limit) in the strategy's order; then, in one
// transaction, writes each candidate's job as queued with priority N - i
// (a running job stays running). Returns the candidates in that order.
//
// The re-queue and give-up steps commit on their own and stay when a later
// step fails; a failure while writing jobs rolls back every job row of the
// call and returns the error.
Result<std::vector<EmbeddingCandidate>> queue_embedding_jobs(const std::filesystem::path& catalogue_path,
                                                             const EmbeddingQueueRequest& request);
// The same on an open connection from open_connection.
Result<std::vector<EmbeddingCandidate>> queue_embedding_jobs(Connection& conn, const EmbeddingQueueRequest& request);

}  // namespace qv::catalogue
