// The eight counts behind the indexing summary; see indexing_summary.h.
// The retry limit is written into the texts of counts 4 and 5, as the
// queries must stay free of parameters (count_rows takes none).
#include "catalogue/indexing_summary.h"

#include "catalogue/embedding_sql.h"
#include "catalogue/query.h"

namespace qv::catalogue {
namespace {

std::uint64_t floored_difference(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The counts over every asset walk one index in asset id order (the asset
// ids, or the ready thumbnails, whose index leads with the status and then
// the asset id) and look each asset up only in covering indexes keyed by asset
// id, pinned with INDEXED BY (a primary-key look-up would fetch each row from
// its table for its status). The look-ups then follow the walk through the
// same pages, so each page is read about once whatever the size of the
// library, of the page cache and of the statistics the catalogue has. A join
// that fetches each location's library from its table row, or a walk of the
// assets table in row order with look-ups by id, reads a random page per
// asset once the library outgrows the cache (five times the assets took ten
// times as long); a COUNT(DISTINCT) over the locations of several libraries
// sorts them all again.
//
// "A current location in an active library" is taken in two parts: any
// current location, from the (asset_id, is_current) index, less the assets
// whose current locations all lie in libraries that are not active (walked
// from those libraries, usually none).

// True when the asset `asset_column` has any current location.
std::string has_current_location(std::string_view asset_column) {
  return "EXISTS (SELECT 1 FROM asset_locations c INDEXED BY idx_asset_locations_asset_current"
         " WHERE c.asset_id = " + std::string(asset_column) + " AND c.is_current = 1)";
}

// True when the asset `asset_column` has a current location in an active
// library, for the few rows (failed jobs, hidden assets, failed thumbnails)
// that are not walked by library: the active libraries are listed once per
// statement, then one index-only look-up per active library.
std::string has_current_active_location(std::string_view asset_column) {
  return "EXISTS (SELECT 1 FROM asset_locations ca WHERE ca.is_current = 1"
         " AND ca.library_id IN (SELECT id FROM libraries WHERE status = 'active') AND ca.asset_id = " +
         std::string(asset_column) + ")";
}

// The assets `l.asset_id` with current locations only in libraries that are
// not active, one row per such location (count them DISTINCT).
std::string only_in_inactive_libraries() {
  return " FROM libraries lib CROSS JOIN asset_locations l ON l.is_current = 1 AND l.library_id = lib.id"
         " WHERE lib.status <> 'active' AND NOT " + has_current_active_location("l.asset_id");
}

// `count_of_current` (a count of assets with any current location) less the
// assets among them whose current locations are all in inactive libraries
// and that meet `also` (a condition on l.asset_id).
std::string less_inactive_only(const std::string& count_of_current, const std::string& also) {
  return "SELECT (" + count_of_current + ") - (SELECT COUNT(DISTINCT l.asset_id)" + only_in_inactive_libraries() +
         also + ")";
}

// The visible-asset rule for an asset named by id: its status is listable
// (the location half is has_current_active_location).
std::string is_listable(std::string_view asset_column) {
  return "EXISTS (SELECT 1 FROM assets a WHERE a.id = " + std::string(asset_column) + " AND " +
         std::string(sql::kAssetListable) + ")";
}

// Counts 4 and 5 read every job row once (no index holds the attempts) and
// look up only the jobs that failed.
std::string failed_embedding_jobs_from(std::string_view job_condition) {
  return " FROM index_jobs j WHERE j.job_type LIKE 'embedding_%' AND (" + std::string(job_condition) + ") AND " +
         is_listable("j.asset_id") + " AND " + has_current_active_location("j.asset_id") + " AND NOT " +
         sql::has_usable_vector("j.asset_id");
}

std::string failed_embedding_jobs(std::string_view job_condition) {
  return "SELECT COUNT(DISTINCT j.asset_id)" + failed_embedding_jobs_from(job_condition);
}

struct SummaryQueries {
  std::string discovered = less_inactive_only(
      "SELECT COUNT(*) FROM assets a WHERE " + has_current_location("a.id"), "");
  // thumbnails.asset_id is the key: one row per asset.
  std::string thumbnails = less_inactive_only(
      "SELECT COUNT(*) FROM thumbnails t INDEXED BY idx_thumbnails_ready_asset WHERE t.status = 'ready' AND " +
          has_current_location("t.asset_id"),
      " AND EXISTS (SELECT 1 FROM thumbnails t INDEXED BY idx_thumbnails_ready_asset"
      " WHERE t.status = 'ready' AND t.asset_id = l.asset_id)");
  // Visible assets with a usable vector: the assets with a current active
  // location and a vector, less the hidden ones among them. The status is
  // the one column of the rule outside the covering indexes; the hidden
  // assets are found through the status index, so only their rows are read.
  std::string indexed =
      less_inactive_only("SELECT COUNT(*) FROM assets a WHERE " + sql::has_usable_vector("a.id") + " AND " +
                             has_current_location("a.id"),
                         " AND " + sql::has_usable_vector("l.asset_id")) +
      " - (SELECT COUNT(*) FROM assets a WHERE a.status IN ('deleted', 'missing', 'removed') AND " +
      sql::has_usable_vector("a.id") + " AND " + has_current_active_location("a.id") + ")";
  std::string unresolvable =
      failed_embedding_jobs("j.status IN ('error', 'ignored') OR " + sql::retry_limit_reached("j.attempts"));
  std::string failed_embeddings = failed_embedding_jobs(
      "j.status = 'error' OR (j.status <> 'ignored' AND " + sql::retry_limit_reached("j.attempts") + ")");
  // One row per current active location of the job's asset; a job without an
  // asset (a scan job) is one row and always counts. Only failed jobs are
  // read, through the status index.
  std::string failed_other_jobs =
      "SELECT COUNT(*) FROM index_jobs j"
      " LEFT JOIN asset_locations l ON l.asset_id = j.asset_id AND +l.is_current = 1"
      " AND EXISTS (SELECT 1 FROM libraries lib WHERE lib.id = l.library_id AND lib.status = 'active')"
      " WHERE j.status = 'error' AND j.job_type NOT LIKE 'embedding_%'"
      " AND (j.asset_id IS NULL OR l.id IS NOT NULL)";
  // thumbnails.asset_id is the key: one row per asset.
  std::string thumbnail_errors =
      "SELECT COUNT(*) FROM thumbnails t WHERE t.status = 'error' AND " + has_current_active_location("t.asset_id");
  std::string open_error_items = "SELECT COUNT(*) FROM error_items WHERE status <> 'resolved'";
  // The failures of counts 5 to 8 by what they are about: an asset once
  // whatever its failures, and a failure about no asset on its own. UNION
  // keeps each (kind, key) pair once.
  std::string error_assets =
      "SELECT COUNT(*) FROM ("
      "SELECT 'asset', j.asset_id" +
      failed_embedding_jobs_from(
          "j.status = 'error' OR (j.status <> 'ignored' AND " + sql::retry_limit_reached("j.attempts") + ")") +
      " UNION SELECT CASE WHEN j.asset_id IS NULL THEN 'job' ELSE 'asset' END, COALESCE(j.asset_id, j.id)"
      " FROM index_jobs j WHERE j.status = 'error' AND j.job_type NOT LIKE 'embedding_%'"
      " AND (j.asset_id IS NULL OR " + has_current_active_location("j.asset_id") + ")"
      " UNION SELECT 'asset', t.asset_id FROM thumbnails t WHERE t.status = 'error' AND " +
      has_current_active_location("t.asset_id") +
      " UNION SELECT CASE WHEN COALESCE(e.asset_id, '') = '' THEN 'item' ELSE 'asset' END,"
      " CASE WHEN COALESCE(e.asset_id, '') = '' THEN e.id ELSE e.asset_id END"
      " FROM error_items e WHERE e.status <> 'resolved')";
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
  if (summary.errors > 0) {
    // Like the error-item count, a courtesy: should it fail, each failure
    // counts as an asset of its own.
    auto error_assets = count_rows(conn, kQueries.error_assets);
    summary.error_assets = error_assets.ok() ? *error_assets : summary.errors;
  }
  return summary;
}

}  // namespace qv::catalogue
