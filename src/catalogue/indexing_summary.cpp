// The eight counts behind the indexing summary; see indexing_summary.h.
// The retry limit is written into the texts of counts 4 and 5, as the
// queries must stay free of parameters (count_rows takes none).
#include "catalogue/indexing_summary.h"

#include "catalogue/embedding_sql.h"
#include "catalogue/query.h"

namespace qv::catalogue {
namespace {

std::uint64_t floored_difference(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Assets `a` that are visible, once per current location in an active library.
// Every join below is a CROSS JOIN and every is_current test on a joined
// location is a +l.is_current: the first table drives and the others are
// looked up by asset id, whatever statistics the catalogue has (see
// kCurrentActiveLocations).
std::string visible_assets_from(std::string_view leading_table) {
  std::string text = " FROM ";
  text += leading_table;
  text += sql::kCurrentActiveLocations;
  return text;
}

struct SummaryQueries {
  std::string discovered =
      "SELECT COUNT(DISTINCT l.asset_id) FROM asset_locations l"
      " JOIN libraries lib ON lib.id = l.library_id AND lib.status = 'active' WHERE l.is_current = 1";
  std::string thumbnails =
      "SELECT COUNT(DISTINCT t.asset_id) FROM thumbnails t"
      " CROSS JOIN asset_locations l ON l.asset_id = t.asset_id AND +l.is_current = 1"
      " CROSS JOIN libraries lib ON lib.id = l.library_id AND lib.status = 'active' WHERE t.status = 'ready'";
  std::string indexed = "SELECT COUNT(DISTINCT a.id)" + visible_assets_from("assets a") + " WHERE " +
                        std::string(sql::kAssetListable) + " AND " + sql::has_usable_vector("a.id");
  std::string unresolvable =
      "SELECT COUNT(DISTINCT j.asset_id) FROM index_jobs j CROSS JOIN assets a ON a.id = j.asset_id" +
      std::string(sql::kCurrentActiveLocations) +
      " WHERE j.job_type LIKE 'embedding_%' AND (j.status IN ('error', 'ignored') OR " +
      sql::retry_limit_reached("j.attempts") + ") AND " +
      std::string(sql::kAssetListable) + " AND NOT " + sql::has_usable_vector("a.id");
  std::string failed_embeddings =
      "SELECT COUNT(DISTINCT j.asset_id) FROM index_jobs j CROSS JOIN assets a ON a.id = j.asset_id" +
      std::string(sql::kCurrentActiveLocations) +
      " WHERE j.job_type LIKE 'embedding_%'"
      " AND (j.status = 'error' OR (j.status <> 'ignored' AND " + sql::retry_limit_reached("j.attempts") + ")) AND " +
      std::string(sql::kAssetListable) + " AND NOT " + sql::has_usable_vector("a.id");
  // One row per current active location of the job's asset; a job without an
  // asset (a scan job) is one row and always counts.
  std::string failed_other_jobs =
      "SELECT COUNT(*) FROM index_jobs j"
      " LEFT JOIN asset_locations l ON l.asset_id = j.asset_id AND +l.is_current = 1"
      " AND EXISTS (SELECT 1 FROM libraries lib WHERE lib.id = l.library_id AND lib.status = 'active')"
      " WHERE j.status = 'error' AND j.job_type NOT LIKE 'embedding_%'"
      " AND (j.asset_id IS NULL OR l.id IS NOT NULL)";
  std::string thumbnail_errors =
      "SELECT COUNT(DISTINCT t.asset_id) FROM thumbnails t"
      " CROSS JOIN asset_locations l ON l.asset_id = t.asset_id AND +l.is_current = 1"
      " CROSS JOIN libraries lib ON lib.id = l.library_id AND lib.status = 'active' WHERE t.status = 'error'";
  std::string open_error_items = "SELECT COUNT(*) FROM error_items WHERE status <> 'resolved'";
};

}  // namespace

Result<IndexingSummary> load_indexing_summary(Connection& conn, std::string_view priority_strategy) {
  static const SummaryQueries kQueries;
  QV_TRY(std::uint64_t discovered, count_rows(conn, kQueries.discovered));
  QV_TRY(std::uint64_t thumbnails, count_rows(conn, kQueries.thumbnails));
  QV_TRY(std::uint64_t indexed, count_rows(conn, kQueries.indexed));
  QV_TRY(std::uint64_t unresolvable, count_rows(conn, kQueries.unresolvable));
  QV_TRY(std::uint64_t failed_embeddings, count_rows(conn, kQueries.failed_embeddings));
  QV_TRY(std::uint64_t failed_other_jobs, count_rows(conn, kQueries.failed_other_jobs));
  QV_TRY(std::uint64_t thumbnail_errors, count_rows(conn, kQueries.thumbnail_errors));
  // The error-item count is a courtesy: a failure here must not hide the
  // other counters, so it reads as 0.
  auto open_items = count_rows(conn, kQueries.open_error_items);
  const std::uint64_t open_error_items = open_items.ok() ? *open_items : 0;

  IndexingSummary summary;
  summary.priority_strategy = std::string(priority_strategy);
  summary.discovered = discovered;
  summary.thumbnails = thumbnails;
  summary.indexed = indexed;
  summary.pending = floored_difference(floored_difference(discovered, indexed), unresolvable);
  summary.errors = failed_embeddings + failed_other_jobs + thumbnail_errors + open_error_items;
  summary.is_paused = false;
  return summary;
}

}  // namespace qv::catalogue
