// The counts behind the indexing summary; see indexing_summary.h.
#include "catalogue/indexing_summary.h"

#include <unordered_set>

#include "catalogue/query.h"

namespace qv::catalogue {
namespace {

std::uint64_t floored_difference(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The counts over every asset, the failed thumbnails among them, come from
// one merge of sorted asset ids (asset_counts.h). The failed jobs of other
// kinds are few and found through the status index, named so that
// statistics of a small catalogue do not make them a pass over every job.

// True when the asset `asset_column` has a current location in an active
// library, for the few rows (failed jobs of other types) looked up one by
// one: the active libraries are listed once per statement, then one
// index-only look-up per active library.
std::string has_current_active_location(std::string_view asset_column) {
  return "EXISTS (SELECT 1 FROM asset_locations ca INDEXED BY idx_asset_locations_current_library_asset"
         " WHERE ca.is_current = 1 AND ca.library_id IN (SELECT id FROM libraries WHERE status = 'active')"
         " AND ca.asset_id = " + std::string(asset_column) + ")";
}

struct SummaryQueries {
  // One row per current active location of the job's asset; a job without an
  // asset (a scan job) is one row and always counts. Only failed jobs are
  // read, through the status index.
  std::string failed_other_jobs =
      "SELECT COUNT(*) FROM index_jobs j INDEXED BY idx_jobs_status_priority"
      " LEFT JOIN asset_locations l INDEXED BY idx_asset_locations_asset_current"
      " ON l.asset_id = j.asset_id AND +l.is_current = 1"
      " AND EXISTS (SELECT 1 FROM libraries lib WHERE lib.id = l.library_id AND lib.status = 'active')"
      " WHERE j.status = 'error' AND j.job_type NOT LIKE 'embedding_%'"
      " AND (j.asset_id IS NULL OR l.id IS NOT NULL)";
  std::string open_error_items = "SELECT COUNT(*) FROM error_items WHERE status <> 'resolved'";
  // The failures of the counts above by what they are about (kind, key):
  // an asset, or a failure about no asset on its own. The assets of failed
  // embedding jobs and thumbnails come from the merge.
  std::string other_failures =
      "SELECT CASE WHEN j.asset_id IS NULL THEN 'job' ELSE 'asset' END, COALESCE(j.asset_id, j.id)"
      " FROM index_jobs j INDEXED BY idx_jobs_status_priority WHERE j.status = 'error'"
      " AND j.job_type NOT LIKE 'embedding_%' AND (j.asset_id IS NULL OR " + has_current_active_location("j.asset_id") +
      ") UNION SELECT CASE WHEN COALESCE(e.asset_id, '') = '' THEN 'item' ELSE 'asset' END,"
      " CASE WHEN COALESCE(e.asset_id, '') = '' THEN e.id ELSE e.asset_id END"
      " FROM error_items e WHERE e.status <> 'resolved'";
};

// Each failure once by what it is about: the failed embedding jobs' assets
// and the other failures, an asset counted once whatever failed for it.
Result<std::uint64_t> count_error_assets(Connection& conn, const std::string& other_failures,
                                         const AssetCounts& counts) {
  constexpr char kNull = '\2';  // apart from id_sort_key's texts and blobs
  std::unordered_set<std::string> failures;
  const std::string asset_kind = text_sort_key("asset");
  for (const auto* assets : {&counts.failed_embedding_assets, &counts.failed_thumbnail_assets}) {
    for (const std::string& asset : *assets) failures.insert(asset_kind + '\x1f' + asset);
  }
  QV_TRY(Statement stmt, prepare_bound(conn, other_failures, {}));
  for (;;) {
    QV_TRY(bool has_row, stmt.step());
    if (!has_row) return static_cast<std::uint64_t>(failures.size());
    failures.insert(id_sort_key(stmt, 0).value_or(std::string(1, kNull)) + '\x1f' +
                    id_sort_key(stmt, 1).value_or(std::string(1, kNull)));
  }
}

}  // namespace

Result<IndexingSummary> load_indexing_summary(Connection& conn, std::string_view priority_strategy,
                                              const AssetCounts& counts) {
  static const SummaryQueries kQueries;
  QV_TRY(std::uint64_t failed_other_jobs, count_rows(conn, kQueries.failed_other_jobs));
  // The error-item count is a courtesy: a failure here must not hide the
  // other counters, so it reads as 0.
  auto open_items = count_rows(conn, kQueries.open_error_items);
  const std::uint64_t open_error_items = open_items.ok() ? *open_items : 0;

  IndexingSummary summary;
  summary.priority_strategy = std::string(priority_strategy);
  summary.discovered = counts.discovered;
  summary.thumbnails = counts.thumbnails;
  summary.indexed = counts.indexed;
  summary.pending =
      floored_difference(floored_difference(counts.discovered, counts.indexed), counts.unresolvable);
  summary.errors = counts.failed_embeddings + failed_other_jobs + counts.thumbnail_errors + open_error_items;
  summary.is_paused = false;
  if (summary.errors > 0) {
    // Like the error-item count, a courtesy: should it fail, each failure
    // counts as an asset of its own.
    auto error_assets = count_error_assets(conn, kQueries.other_failures, counts);
    summary.error_assets = error_assets.ok() ? *error_assets : summary.errors;
  }
  return summary;
}

Result<IndexingSummary> load_indexing_summary(Connection& conn, std::string_view priority_strategy) {
  QV_TRY(AssetCounts counts, count_assets(conn, AssetCountScope::kLibrariesAndSummary));
  return load_indexing_summary(conn, priority_strategy, counts);
}

}  // namespace qv::catalogue
