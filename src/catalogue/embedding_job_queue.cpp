// queue_embedding_jobs and the priority orderings; see embedding_job_queue.h.
#include "catalogue/embedding_job_queue.h"

#include "catalogue/embedding_jobs.h"
#include "catalogue/embedding_sql.h"
#include "catalogue/query.h"
#include "catalogue/transaction.h"

namespace qv::catalogue {
namespace {

// The ORDER BY fragment of each strategy. `large` and `job_priority` are
// columns of the selection below.
std::string_view order_by(PriorityStrategy strategy) {
  // Every strategy starts with `large ASC`, so large assets come after all the others whatever the
  // user picked. SQLite sorts NULL first in ascending order; the `(a.file_size IS NULL) ASC` term
  // ahead of the size moves assets of unknown size to the end instead. `job_priority` comes last
  // and only settles ties.
  switch (strategy) {
    case PriorityStrategy::kBalanced:
      return "large ASC, a.last_seen_at DESC, (a.file_size IS NULL) ASC, a.file_size ASC, job_priority DESC";
    case PriorityStrategy::kSmallFilesFirst:
      return "large ASC, (a.file_size IS NULL) ASC, a.file_size ASC, a.last_seen_at DESC, job_priority DESC";
    case PriorityStrategy::kMaterialsFirst:
      return "large ASC, names_material DESC, a.last_seen_at DESC, job_priority DESC";
    // Shares the ordering after the switch, which also serves any value outside the enumeration.
    case PriorityStrategy::kRecentProjectsFirst:
      break;
  }
  return "large ASC, a.last_seen_at DESC, job_priority DESC";
}

// A plain substring test on the lowered file name: "Oak_floor.jpg" gives 1, and so does
// "soaked.jpg" through 'oak'. SQLite's lower() folds ASCII letters only. A new word must be
// written in lower case to match.
constexpr std::string_view kNamesMaterial =
    "(instr(lower(a.file_name), 'material') > 0 OR instr(lower(a.file_name), 'texture') > 0"
    " OR instr(lower(a.file_name), 'marble') > 0 OR instr(lower(a.file_name), 'stone') > 0"
    " OR instr(lower(a.file_name), 'travertine') > 0 OR instr(lower(a.file_name), 'terrazzo') > 0"
    " OR instr(lower(a.file_name), 'wood') > 0 OR instr(lower(a.file_name), 'oak') > 0"
    " OR instr(lower(a.file_name), 'fabric') > 0 OR instr(lower(a.file_name), 'leather') > 0"
    " OR instr(lower(a.file_name), 'concrete') > 0 OR instr(lower(a.file_name), 'metal') > 0)";

// ?1 profile, ?2 version, ?3 modality, ?4 job type, ?5 retry limit, ?6 limit.
// The ordering columns ride along in the selection so that DISTINCT and
// ORDER BY see the same rows; they are not read.
std::string selection_sql(PriorityStrategy strategy) {
  std::string text =
      "SELECT DISTINCT a.id, l.path, a.file_name, a.file_size, a.width, a.height, ";
  text += sql::kAssetIsLarge;
  text += " AS large, ";
  text += kNamesMaterial;
  // An asset without a job row counts as priority 0, below the positive numbers write_queued_jobs
  // stores.
  text += " AS names_material, COALESCE(j.priority, 0) AS job_priority, a.last_seen_at"
          " FROM assets a";
  text += sql::kCurrentActiveLocations;
  // Each asset's job by its key, named: statistics of a few jobs made a pass
  // over every job per asset look cheaper.
  text += " LEFT JOIN index_jobs j INDEXED BY sqlite_autoindex_index_jobs_1"
          " ON j.id = 'embedding:' || a.id || ':' || ?1 || ':' || ?2 || ':' || ?3"
          " AND j.job_type = ?4"
          " WHERE ";
  text += sql::kAssetListable;
  // Only a ready embedding of the same profile, version and modality rules an asset out, so a new
  // model version selects it again. Of the assets that have a job, only queued ones below the
  // retry limit pass; running and failed jobs stay out. With a limit of 3, a queued job with 2
  // attempts is taken and one with 3 is not.
  text += " AND NOT EXISTS (SELECT 1 FROM embeddings e WHERE e.asset_id = a.id AND e.model_profile_id = ?1"
          " AND e.model_version = ?2 AND e.modality = ?3 AND e.status = 'ready')"
          " AND (j.id IS NULL OR j.status = 'queued') AND COALESCE(j.attempts, 0) < ?5"
          " ORDER BY ";
  text += order_by(strategy);
  text += " LIMIT ?6";
  return text;
}

// Undecodable HEIC/HEIF: decoding failures that used up their tries start afresh,
// since a later decoder may read the file. ?1 job type, ?2 profile, ?3 limit.
constexpr std::string_view kRequeueUndecodableHeic =
    "UPDATE index_jobs SET status = 'queued', attempts = 0, error = NULL, updated_at = datetime('now'),"
    " finished_at = NULL"
    " WHERE job_type = ?1 AND model_profile_id = ?2 AND status = 'error' AND attempts >= ?3"
    " AND asset_id IN (SELECT id FROM assets WHERE lower(COALESCE(extension, '')) IN ('heic', 'heif'))"
    " AND (error LIKE '%failed to detect image format%' OR error LIKE '%failed to decode image%'"
    " OR error LIKE '%unsupported image%' OR error LIKE '%Unsupported image%'"
    " OR error LIKE '%image format could not be determined%')";

// Large-asset failures: large assets that failed for their size get another try (the run
// will use a reduced proxy), keeping their attempts. Same parameters.
std::string requeue_large_failures_sql() {
  std::string text =
      "UPDATE index_jobs SET status = 'queued', error = NULL, updated_at = datetime('now'),"
      " started_at = NULL, finished_at = NULL"
      " WHERE job_type = ?1 AND model_profile_id = ?2 AND status = 'error' AND attempts < ?3"
      " AND asset_id IN (SELECT a.id FROM assets a WHERE ";
  text += sql::kAssetIsLarge;
  // LIKE already ignores ASCII case, while instr does not, hence the lower() around the error
  // text.
  text += ") AND (error LIKE 'Embedding timed out after %' OR error LIKE 'Embedding proxy failed:%'"
          " OR instr(lower(COALESCE(error, '')), 'memory') > 0)";
  return text;
}

// The conflict branch leaves `attempts` alone, so queueing again never renews a job's tries. A job
// that another connection started after the selection was read stays 'running' rather than being
// handed out twice.
constexpr std::string_view kUpsertQueuedJob =
    "INSERT INTO index_jobs (id, asset_id, job_type, model_profile_id, priority, status, attempts, error,"
    " created_at, updated_at, started_at, finished_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, 'queued', 0, NULL, datetime('now'), datetime('now'), NULL, NULL)"
    " ON CONFLICT(id) DO UPDATE SET priority = excluded.priority,"
    " status = CASE WHEN index_jobs.status = 'running' THEN 'running' ELSE 'queued' END,"
    " error = NULL, updated_at = datetime('now'), finished_at = NULL";

Status write_queued_jobs(Connection& conn, const EmbeddingQueueRequest& request, const std::string& job_type,
                         const std::vector<EmbeddingCandidate>& candidates) {
  QV_TRY(Statement upsert, Statement::prepare(conn, kUpsertQueuedJob));
  const std::size_t n = candidates.size();
  for (std::size_t i = 0; i < n; ++i) {
    const EmbeddingCandidate& candidate = candidates[i];
    // Must give the same text as the id that selection_sql's join builds; otherwise the join would
    // miss the job and read it as absent, with no attempts.
    const std::string job_id = embedding_job_id(
        {candidate.asset_id, request.profile_id, request.model_version, request.modality});
    // Priority falls with the position in the list: three candidates get 3, 2 and 1. The numbers
    // rank jobs within one call only; queued jobs outside this list keep their earlier ones.
    QV_TRY_STATUS(upsert.bind_all({job_id, candidate.asset_id, job_type, request.profile_id,
                                   static_cast<double>(n - i)}));
    QV_TRY_STATUS(upsert.run_to_end());
    // SQLite refuses new bindings on a statement that was stepped and not reset.
    upsert.reset();
  }
  return {};
}

}  // namespace

// The match is exact, case included; any other text, empty too, means recent projects first.
PriorityStrategy priority_strategy_from_text(std::string_view text) {
  if (text == "Balanced") return PriorityStrategy::kBalanced;
  if (text == "Small files first") return PriorityStrategy::kSmallFilesFirst;
  if (text == "Materials first") return PriorityStrategy::kMaterialsFirst;
  return PriorityStrategy::kRecentProjectsFirst;
}

Result<std::vector<EmbeddingCandidate>> queue_embedding_jobs(Connection& conn, const EmbeddingQueueRequest& request) {
  const std::int64_t limit = bound_list_limit(request.limit, kEmbeddingQueueLimit);
  // A limit of 0 would let no asset through the selection's `attempts < ?5`, so it means one try.
  const std::int64_t retry_limit = request.retry_limit == 0 ? 1 : request.retry_limit;
  const std::string job_type = embedding_job_type(request.modality);
  const PriorityStrategy strategy = priority_strategy_from_text(request.priority_strategy);

  // Both requeues come before the selection, which accepts no job still in 'error'. They match on
  // job type and profile, not on model version, and stay in effect if a later step fails.
  QV_TRY_STATUS(execute(conn, kRequeueUndecodableHeic, {job_type, request.profile_id, retry_limit}));
  QV_TRY_STATUS(execute(conn, requeue_large_failures_sql(), {job_type, request.profile_id, retry_limit}));
  QV_TRY_STATUS(give_up_exhausted_embedding_jobs(conn));

  QV_TRY(auto candidates,
         query_rows(conn, selection_sql(strategy),
                    {request.profile_id, request.model_version, request.modality, job_type, retry_limit, limit},
                    [](Row& row) { return embedding_candidate_from_row(row); }));

  // An empty selection takes no write lock here. Otherwise the jobs are all written or none is.
  if (!candidates.empty()) {
    QV_TRY_STATUS(in_write_transaction(conn, [&]() -> Status {
      return write_queued_jobs(conn, request, job_type, candidates);
    }));
  }
  return candidates;
}

Result<std::vector<EmbeddingCandidate>> queue_embedding_jobs(const std::filesystem::path& catalogue_path,
                                                             const EmbeddingQueueRequest& request) {
  // The connection lasts for this call only, and its close may refresh the table statistics.
  QV_TRY(Connection conn, open_connection(catalogue_path));
  return queue_embedding_jobs(conn, request);
}

}  // namespace qv::catalogue
