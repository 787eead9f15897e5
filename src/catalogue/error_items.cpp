// The error list and its three actions; see error_items.h.
#include "catalogue/error_items.h"

#include <string_view>

#include "catalogue/embedding_sql.h"
#include "catalogue/query.h"
#include "catalogue/transaction.h"

namespace qv::catalogue {
namespace {

// These must equal the 'job:' and 'thumbnail:' literals in list_sql. If they drift apart,
// target_of takes such ids for error item ids and the actions match no row.
constexpr std::string_view kJobPrefix = "job:";
constexpr std::string_view kThumbnailPrefix = "thumbnail:";

// What a list id addresses, told by its prefix.
struct ListIdTarget {
  enum class Source { kJob, kThumbnail, kErrorItem };
  Source source;
  std::string key;  // job id, asset id, or the whole error item id
};

// Only the leading prefix is cut: "job:embedding:a1:p:v:image" gives the key
// "embedding:a1:p:v:image", which is the id in index_jobs. An id with neither prefix is passed on
// whole.
ListIdTarget target_of(const std::string& id) {
  if (id.starts_with(kJobPrefix)) return {ListIdTarget::Source::kJob, id.substr(kJobPrefix.size())};
  if (id.starts_with(kThumbnailPrefix)) {
    return {ListIdTarget::Source::kThumbnail, id.substr(kThumbnailPrefix.size())};
  }
  return {ListIdTarget::Source::kErrorItem, id};
}

// Joins a derived source's asset (named by `asset_column`) to each of its
// current locations in an active library, keeping visible assets only. The
// source's rows drive; the rest is looked up by asset id (CROSS JOIN keeps
// that order on a catalogue without statistics, see kCurrentActiveLocations).
std::string visible_asset_of(std::string_view asset_column) {
  std::string text = " CROSS JOIN assets a ON a.id = ";
  text += asset_column;
  text += sql::kCurrentActiveLocations;
  // The text ends inside an open WHERE clause, so callers add their own conditions with AND. An
  // asset with two current locations yields two rows with the same list id and different paths.
  text += " WHERE ";
  text += sql::kAssetListable;
  return text;
}

std::string list_sql() {
  const std::string job_asset = visible_asset_of("j.asset_id");
  // The four branches are matched by position, so each must give its ten columns in the order
  // error_item_from_row reads them. A job cannot appear in both job branches: one requires status
  // 'error', the other excludes it. The third shows 'error' whatever state the job is really in.
  // ORDER BY 10 means updated_at, and it and the LIMIT apply to the whole union, so a thumbnail
  // without a generated_at sorts as if it failed just now.
  return "SELECT id, library_id, asset_id, path, stage, error_kind, message, status, attempts, updated_at"
         " FROM error_items WHERE status <> 'resolved'"
         " UNION ALL"
         " SELECT 'job:' || j.id, l.library_id, j.asset_id, l.path, j.job_type, 'embedding_error',"
         " COALESCE(j.error, 'Embedding job failed'), j.status, j.attempts, j.updated_at"
         " FROM index_jobs j" + job_asset +
         " AND j.job_type LIKE 'embedding_%' AND j.status = 'error'"
         " UNION ALL"
         " SELECT 'job:' || j.id, l.library_id, j.asset_id, l.path, j.job_type, 'retry_exhausted',"
         " COALESCE(j.error, 'Retry limit reached'), 'error', j.attempts, j.updated_at"
         " FROM index_jobs j" + job_asset +
         " AND j.job_type LIKE 'embedding_%' AND j.status NOT IN ('error', 'ignored') AND " +
         sql::retry_limit_reached("j.attempts") + " AND NOT " + sql::has_usable_vector("j.asset_id") +
         " UNION ALL"
         " SELECT 'thumbnail:' || t.asset_id, l.library_id, t.asset_id, l.path, 'thumbnail', 'thumbnail_error',"
         " COALESCE(t.error, 'Thumbnail generation failed'), t.status, 1,"
         " COALESCE(t.generated_at, datetime('now'))"
         " FROM thumbnails t" + visible_asset_of("t.asset_id") +
         " AND t.status = 'error'"
         " ORDER BY 10 DESC LIMIT ?1";
}

Result<ErrorItem> error_item_from_row(Row& row) {
  // Library, asset and path may be null; any other null column makes the read fail, which is why
  // the derived branches wrap their messages in COALESCE.
  ErrorItem item;
  QV_TRY(item.id, row.try_get<std::string>(0));
  QV_TRY(item.library_id, row.try_get<std::optional<std::string>>(1));
  QV_TRY(item.asset_id, row.try_get<std::optional<std::string>>(2));
  QV_TRY(item.path, row.try_get<std::optional<std::string>>(3));
  QV_TRY(item.stage, row.try_get<std::string>(4));
  QV_TRY(item.error_kind, row.try_get<std::string>(5));
  QV_TRY(item.message, row.try_get<std::string>(6));
  QV_TRY(item.status, row.try_get<std::string>(7));
  QV_TRY(std::int64_t attempts, row.try_get<std::int64_t>(8));
  // Without the clamp a stored -1 would become 18446744073709551615.
  item.attempts = attempts < 0 ? 0 : static_cast<std::uint64_t>(attempts);
  QV_TRY(item.updated_at, row.try_get<std::string>(9));
  return item;
}

// Runs `apply` for every id inside one transaction.
template <typename Apply>
Status for_each_id_in_transaction(Connection& conn, const std::vector<std::string>& ids, Apply apply) {
  // One failing id undoes the changes of all the others. Ids are not de-duplicated: an error item
  // listed twice in a retry gets attempts + 2.
  return in_write_transaction(conn, [&]() -> Status {
    for (const std::string& id : ids) QV_TRY_STATUS(apply(conn, target_of(id)));
    return {};
  });
}

// The actions report success only; how many rows a statement changed does not matter.
Status ignore_count(Result<std::uint64_t> changed) {
  // An id whose row has gone in the meantime changes 0 rows and still counts as success.
  if (!changed.ok()) return std::move(changed).take_error();
  return {};
}

// attempts must return to 0: a job left at 3 without a usable vector would stay in the list as
// 'retry_exhausted', and the next give_up_exhausted_embedding_jobs would fail it again.
constexpr std::string_view kRequeueJob =
    "UPDATE index_jobs SET status = 'queued', attempts = 0, error = NULL, updated_at = datetime('now'),"
    " finished_at = NULL WHERE id = ?1";

// The failed jobs behind an error item: those of its asset and the scan job
// of its library ('scan-' || NULL matches nothing).
constexpr std::string_view kRequeueJobsOfErrorItem =
    "UPDATE index_jobs SET status = 'queued', attempts = 0, error = NULL, updated_at = datetime('now'),"
    " finished_at = NULL"
    " WHERE status = 'error' AND (asset_id = (SELECT asset_id FROM error_items WHERE id = ?1)"
    " OR id = 'scan-' || (SELECT library_id FROM error_items WHERE id = ?1))";

Status retry_one(Connection& conn, const ListIdTarget& target) {
  switch (target.source) {
    case ListIdTarget::Source::kJob:
      return ignore_count(execute(conn, kRequeueJob, {target.key}));
    case ListIdTarget::Source::kThumbnail:
      // Deleting the row takes the entry off the list, since that branch is driven by the
      // thumbnails table.
      return ignore_count(execute(conn, "DELETE FROM thumbnails WHERE asset_id = ?1", {target.key}));
    case ListIdTarget::Source::kErrorItem:
      // The item's own attempts goes up with each retry, while the jobs behind it restart at 0.
      // The item stays in the table as 'open', so it remains listed until it is resolved, and the
      // next statement can still read its asset and library from it.
      QV_TRY_STATUS(execute(conn,
          "UPDATE error_items SET status = 'open', attempts = attempts + 1, updated_at = datetime('now')"
          " WHERE id = ?1", {target.key}));
      return ignore_count(execute(conn, kRequeueJobsOfErrorItem, {target.key}));
  }
  return {};
}

Status resolve_one(Connection& conn, const ListIdTarget& target) {
  switch (target.source) {
    case ListIdTarget::Source::kJob:
      // 'ignored' is excluded by both job branches of the list, and the give-up does not touch it
      // either, so the entry stays away although attempts is unchanged.
      return ignore_count(execute(conn,
          "UPDATE index_jobs SET status = 'ignored', updated_at = datetime('now') WHERE id = ?1", {target.key}));
    case ListIdTarget::Source::kThumbnail:
      // The status test protects a thumbnail that has left the error state since the list was
      // read.
      return ignore_count(execute(conn,
          "UPDATE thumbnails SET status = 'ignored' WHERE asset_id = ?1 AND status = 'error'", {target.key}));
    case ListIdTarget::Source::kErrorItem:
      // The row is kept and only filtered out of the list; a later retry of the same id would set
      // it back to 'open'.
      return ignore_count(execute(conn,
          "UPDATE error_items SET status = 'resolved', updated_at = datetime('now') WHERE id = ?1",
          {target.key}));
  }
  return {};
}

// The asset a list id names; absent when its row is missing or has none.
Result<std::optional<std::string>> asset_of(Connection& conn, const ListIdTarget& target) {
  switch (target.source) {
    case ListIdTarget::Source::kThumbnail:
      // The key of a thumbnail id is already the asset id, so no look-up is made, and whether the
      // asset exists shows only in the update count of remove_asset.
      return std::optional<std::string>(target.key);
    case ListIdTarget::Source::kJob: {
      QV_TRY(auto found, query_optional_value<std::optional<std::string>>(
                             conn, "SELECT asset_id FROM index_jobs WHERE id = ?1", {target.key}));
      // The outer optional is empty when the job row is missing, the inner one when its asset_id
      // is null. Both end as "no asset".
      return found ? *found : std::nullopt;
    }
    case ListIdTarget::Source::kErrorItem: {
      QV_TRY(auto found, query_optional_value<std::optional<std::string>>(
                             conn, "SELECT asset_id FROM error_items WHERE id = ?1", {target.key}));
      return found ? *found : std::nullopt;
    }
  }
  return std::optional<std::string>();
}

Result<std::uint64_t> remove_asset(Connection& conn, const std::string& asset_id) {
  // Only catalogue rows change, and the asset row itself is kept. The 'removed' status fails
  // kAssetListable and the cleared is_current fails kCurrentActiveLocations, so either one hides
  // the asset from the derived list branches. The returned count is that of this update alone: 1,
  // or 0 when the asset is unknown.
  QV_TRY(std::uint64_t removed, execute(conn,
      "UPDATE assets SET status = 'removed', last_seen_at = datetime('now') WHERE id = ?1", {asset_id}));
  QV_TRY_STATUS(execute(conn,
      "UPDATE asset_locations SET is_current = 0, last_seen_at = datetime('now') WHERE asset_id = ?1", {asset_id}));
  QV_TRY_STATUS(execute(conn, "DELETE FROM thumbnails WHERE asset_id = ?1", {asset_id}));
  // Covers the asset's jobs of every type and state, completed ones included, not just its
  // embedding jobs.
  QV_TRY_STATUS(execute(conn,
      "UPDATE index_jobs SET status = 'ignored', updated_at = datetime('now') WHERE asset_id = ?1", {asset_id}));
  return removed;
}

}  // namespace

Result<std::vector<ErrorItem>> list_error_items(Connection& conn, std::optional<std::int64_t> limit) {
  // Built on the first call and reused; the limit is bound as a parameter, so the text never
  // varies.
  static const std::string kSql = list_sql();
  return query_rows(conn, kSql, {bound_list_limit(limit, kErrorListLimit)}, error_item_from_row);
}

Result<std::vector<ErrorItem>> list_error_items(const std::filesystem::path& catalogue_path,
                                                std::optional<std::int64_t> limit) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return list_error_items(conn, limit);
}

Result<std::vector<ErrorItem>> retry_error_items(Connection& conn, const std::vector<std::string>& ids) {
  // With no ids this is a plain listing. Otherwise the transaction has committed before the list
  // is read, so the list shows the result of the action; a failed action returns its error and no
  // list.
  if (!ids.empty()) QV_TRY_STATUS(for_each_id_in_transaction(conn, ids, retry_one));
  return list_error_items(conn, std::nullopt);
}

Result<std::vector<ErrorItem>> retry_error_items(const std::filesystem::path& catalogue_path,
                                                 const std::vector<std::string>& ids) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return retry_error_items(conn, ids);
}

Result<std::vector<ErrorItem>> resolve_error_items(Connection& conn, const std::vector<std::string>& ids) {
  // Follows the same sequence as retry_error_items, with resolve_one as the action.
  if (!ids.empty()) QV_TRY_STATUS(for_each_id_in_transaction(conn, ids, resolve_one));
  return list_error_items(conn, std::nullopt);
}

Result<std::vector<ErrorItem>> resolve_error_items(const std::filesystem::path& catalogue_path,
                                                   const std::vector<std::string>& ids) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return resolve_error_items(conn, ids);
}

Result<std::uint64_t> remove_error_assets(Connection& conn, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::uint64_t{0};
  // The asset look-ups belong to the same transaction as the updates, so a failure on a later id
  // also restores the assets removed before it.
  return in_write_transaction(conn, [&]() -> Result<std::uint64_t> {
    std::uint64_t removed = 0;
    for (const std::string& id : ids) {
      const ListIdTarget target = target_of(id);
      QV_TRY(std::optional<std::string> asset_id, asset_of(conn, target));
      // An id without an asset, such as an error item about a whole library, adds nothing to the
      // count but is still resolved below.
      if (asset_id) {
        QV_TRY(std::uint64_t changed, remove_asset(conn, *asset_id));
        removed += changed;
      }
      // Needed because the error_items branch of the list does not test whether the asset is
      // visible, so hiding the asset would leave the item listed. The whole list id is matched
      // here, prefix included; job and thumbnail entries disappear through remove_asset instead.
      QV_TRY_STATUS(execute(conn,
          "UPDATE error_items SET status = 'resolved', updated_at = datetime('now') WHERE id = ?1", {id}));
    }
    return removed;
  });
}

Result<std::uint64_t> remove_error_assets(const std::filesystem::path& catalogue_path,
                                          const std::vector<std::string>& ids) {
  // Returns before the catalogue is opened. Retry and resolve cannot do this, as they need the
  // connection for the list they return.
  if (ids.empty()) return std::uint64_t{0};
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return remove_error_assets(conn, ids);
}

}  // namespace qv::catalogue
