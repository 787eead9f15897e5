// The embedding jobs of the `index_jobs` table: their ids, the retry limit,
// and every move of one job apart from queueing (embedding_job_queue.h) and
// completion (store_embeddings, embedding_records.h). Called by the embedding
// run of library indexing, by application start-up and by the start-up
// maintenance thread.
//
// Job states and what moves them here:
//
//   (no row) --start--> running --fail--> error
//   queued   --start--> running (attempts + 1)
//   running  --requeue_stale (idle >= N s)--> queued
//   running, paused, cancelling --requeue_interrupted--> queued
//   queued, paused, cancelling (attempts >= 3, no usable vector of the asset)
//            --give_up_exhausted--> error
//   any      --the folder scan finds the asset's file changed--> (no row)
//
// Every operation opens its own connection (except give_up_exhausted, which
// works on its caller's) and returns SQLite's message on failure. Any thread
// may call them; SQLite's locking is the only coordination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "catalogue/connection.h"
#include "core/result.h"

namespace qv::catalogue {

// The retry limit of give-up, the error list and the indexing summary.
inline constexpr std::int64_t kEmbeddingRetryLimit = 3;

// The error text a given-up job receives when it had none.
inline constexpr std::string_view kRetryLimitReachedMessage = "Embedding retry limit reached.";

// The four texts that name one embedding job (and one embeddings row).
struct EmbeddingKey {
  std::string asset_id;
  std::string profile_id;
  std::string model_version;
  std::string modality;
};

// "embedding:{asset}:{profile}:{version}:{modality}"
std::string embedding_job_id(const EmbeddingKey& key);
// "embedding_" + modality
std::string embedding_job_type(std::string_view modality);

// Deletes every embedding job of asset ?1, whatever its profile, version or
// state, so that the asset is queued again like a new one: a job that failed or
// used up its tries on the old content must not keep the new content from
// being embedded. The ids are looked up as a range of the primary key (all of
// an asset's job ids begin with "embedding:{asset}:"), ?2 and ?3 being the
// bounds from embedding_job_id_bounds. The key index is named: the scan runs
// this once per changed file, and statistics of a few jobs made a pass over
// every job look cheaper than the range.
inline constexpr std::string_view kForgetAssetEmbeddingJobsSql =
    "DELETE FROM index_jobs INDEXED BY sqlite_autoindex_index_jobs_1"
    " WHERE id > ?2 AND id < ?3 AND asset_id = ?1 AND job_type LIKE 'embedding_%'";

// The exclusive bounds of the ids of an asset's embedding jobs:
// "embedding:{asset}:" and "embedding:{asset};" (';' follows ':').
struct EmbeddingJobIdBounds {
  std::string after;
  std::string before;
};
EmbeddingJobIdBounds embedding_job_id_bounds(std::string_view asset_id);

// Marks the job running, creating it (priority 0, attempts 1) when missing;
// an existing job gets attempts + 1 and keeps a set started_at. Fails when the
// asset or profile row does not exist (foreign keys).
Status start_embedding_job(const std::filesystem::path& catalogue_path, const EmbeddingKey& key);
// The same on an open connection from open_connection.
Status start_embedding_job(Connection& conn, const EmbeddingKey& key);

// Sets the matching job to `error` with `message`. A missing job is no error.
Status fail_embedding_job(const std::filesystem::path& catalogue_path, const EmbeddingKey& key,
                          std::string_view message);
// The same on an open connection.
Status fail_embedding_job(Connection& conn, const EmbeddingKey& key, std::string_view message);

// Puts back to `queued` every running embedding job whose last activity is at
// least `idle_seconds` old (0 counts as 1), then gives up exhausted jobs.
// Returns the number re-queued. The re-queued rows stay when the give-up fails.
Result<std::uint64_t> requeue_stale_embedding_jobs(const std::filesystem::path& catalogue_path,
                                                   std::uint64_t idle_seconds);
// The same on an open connection.
Result<std::uint64_t> requeue_stale_embedding_jobs(Connection& conn, std::uint64_t idle_seconds);

// Puts back to `queued` every embedding job left running, paused or
// cancelling (application start-up), then gives up exhausted jobs. Returns
// the number re-queued.
Result<std::uint64_t> requeue_interrupted_embedding_jobs(const std::filesystem::path& catalogue_path);
// The same on an open connection.
Result<std::uint64_t> requeue_interrupted_embedding_jobs(Connection& conn);

// On the caller's connection: every queued, paused or cancelling embedding
// job with attempts >= 3 whose asset has no usable vector becomes `error`
// (keeping a non-empty error text, else kRetryLimitReachedMessage). Returns
// the number given up.
Result<std::uint64_t> give_up_exhausted_embedding_jobs(Connection& conn);

}  // namespace qv::catalogue
