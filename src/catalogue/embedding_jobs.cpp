// Moves of single embedding jobs; see embedding_jobs.h.
#include "catalogue/embedding_jobs.h"

#include "catalogue/embedding_sql.h"
#include "catalogue/query.h"

namespace qv::catalogue {

// The asset id must stay directly behind the fixed prefix, because embedding_job_id_bounds finds
// an asset's jobs by that stem. Starting, failing and completing a job all rebuild the id from the
// same key, so a changed format would no longer match rows already stored.
std::string embedding_job_id(const EmbeddingKey& key) {
  return "embedding:" + key.asset_id + ":" + key.profile_id + ":" + key.model_version + ":" + key.modality;
}

std::string embedding_job_type(std::string_view modality) { return "embedding_" + std::string(modality); }

// In ASCII ';' (0x3B) directly follows ':' (0x3A). For asset "a1" the bounds admit
// "embedding:a1:p:v:image" but not "embedding:a10:p:v:image", since '0' sorts below ':'.
EmbeddingJobIdBounds embedding_job_id_bounds(std::string_view asset_id) {
  const std::string stem = "embedding:" + std::string(asset_id);
  return {stem + ":", stem + ";"};
}

Status start_embedding_job(Connection& conn, const EmbeddingKey& key) {
  // The try is counted at the start, not at the failure, so a run that dies midway still uses one
  // up: a job with attempts 2 becomes 3 here and has reached kEmbeddingRetryLimit. On conflict the
  // priority is left alone.
  QV_TRY_STATUS(execute(conn,
      "INSERT INTO index_jobs (id, asset_id, job_type, model_profile_id, priority, status, attempts, error,"
      " created_at, updated_at, started_at, finished_at)"
      " VALUES (?1, ?2, ?3, ?4, 0, 'running', 1, NULL, datetime('now'), datetime('now'), datetime('now'), NULL)"
      " ON CONFLICT(id) DO UPDATE SET status = 'running', attempts = index_jobs.attempts + 1, error = NULL,"
      " updated_at = datetime('now'), started_at = COALESCE(index_jobs.started_at, datetime('now')),"
      " finished_at = NULL",
      {embedding_job_id(key), key.asset_id, embedding_job_type(key.modality), key.profile_id}));
  return {};
}

Status start_embedding_job(const std::filesystem::path& catalogue_path, const EmbeddingKey& key) {
  QV_TRY(Connection conn, open_connection(catalogue_path));
  return start_embedding_job(conn, key);
}

Status fail_embedding_job(Connection& conn, const EmbeddingKey& key, std::string_view message) {
  // attempts stays as it is, because start_embedding_job already counted this try.
  QV_TRY_STATUS(execute(conn,
      "UPDATE index_jobs SET status = 'error', error = ?5, updated_at = datetime('now'),"
      " finished_at = datetime('now')"
      " WHERE id = ?1 AND asset_id = ?2 AND job_type = ?3 AND model_profile_id = ?4",
      {embedding_job_id(key), key.asset_id, embedding_job_type(key.modality), key.profile_id, message}));
  return {};
}

Status fail_embedding_job(const std::filesystem::path& catalogue_path, const EmbeddingKey& key,
                          std::string_view message) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return fail_embedding_job(conn, key, message);
}

Result<std::uint64_t> requeue_stale_embedding_jobs(Connection& conn, std::uint64_t idle_seconds) {
  // The date modifier is a bound value, never part of the SQL text.
  const std::string modifier = "-" + std::to_string(idle_seconds == 0 ? 1 : idle_seconds) + " seconds";
  // The newest known date decides, in the order updated_at, started_at, created_at. With
  // idle_seconds 600 the modifier is "-600 seconds", so a job last touched at 12:00:00 is
  // re-queued from 12:10:00 on.
  QV_TRY(std::uint64_t requeued, execute(conn,
      "UPDATE index_jobs SET status = 'queued', updated_at = datetime('now'), started_at = NULL,"
      " finished_at = NULL, error = NULL"
      " WHERE job_type LIKE 'embedding_%' AND status = 'running'"
      " AND datetime(COALESCE(updated_at, started_at, created_at)) <= datetime('now', ?1)",
      {modifier}));
  // Must come after the re-queue: the give-up skips running rows, so a stale job with 3 attempts
  // is seen by it only once queued. Such a job is still part of the returned count.
  QV_TRY_STATUS(give_up_exhausted_embedding_jobs(conn));
  return requeued;
}

Result<std::uint64_t> requeue_stale_embedding_jobs(const std::filesystem::path& catalogue_path,
                                                   std::uint64_t idle_seconds) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return requeue_stale_embedding_jobs(conn, idle_seconds);
}

Result<std::uint64_t> requeue_interrupted_embedding_jobs(Connection& conn) {
  // There is no age check, so a job that is really being worked on would be re-queued too. The
  // error text is kept, and the give-up below preserves it.
  QV_TRY(std::uint64_t requeued, execute(conn,
      "UPDATE index_jobs SET status = 'queued', updated_at = datetime('now'), started_at = NULL,"
      " finished_at = NULL"
      " WHERE job_type LIKE 'embedding_%' AND status IN ('running', 'paused', 'cancelling')"));
  QV_TRY_STATUS(give_up_exhausted_embedding_jobs(conn));
  return requeued;
}

Result<std::uint64_t> requeue_interrupted_embedding_jobs(const std::filesystem::path& catalogue_path) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return requeue_interrupted_embedding_jobs(conn);
}

Result<std::uint64_t> give_up_exhausted_embedding_jobs(Connection& conn) {
  // Running jobs are left out, so a job on its third try is not failed while it works. The column
  // is qualified because a bare asset_id inside the subqueries would mean the embeddings row's own
  // column.
  static const std::string kSql =
      "UPDATE index_jobs SET status = 'error',"
      " error = CASE WHEN error IS NULL OR error = '' THEN ?1 ELSE error END,"
      " updated_at = datetime('now'), finished_at = datetime('now')"
      " WHERE job_type LIKE 'embedding_%' AND status IN ('queued', 'paused', 'cancelling')"
      " AND attempts >= ?2 AND NOT " + sql::has_usable_vector("index_jobs.asset_id");
  return execute(conn, kSql, {kRetryLimitReachedMessage, kEmbeddingRetryLimit});
}

}  // namespace qv::catalogue
