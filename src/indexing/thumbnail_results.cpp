// Batched thumbnail rows; see thumbnail_results.h.
#include "indexing/thumbnail_results.h"

#include <optional>
#include <string>

#include "catalogue/busy_retry.h"
#include "catalogue/connection.h"
#include "catalogue/statement.h"
#include "catalogue/transaction.h"

namespace qv::indexing {
namespace {

// Writes a batch of thumbnail outcomes to the catalogue in one transaction, leaving out those
// whose asset has changed since its file was read. Successes are stored first, then failures, so
// an asset in both lists ends as 'error'. The caller's lists are emptied only once the transaction
// has succeeded, and the counts of what was left out are returned.
constexpr std::string_view kStoreReadySql =
    "INSERT INTO thumbnails (asset_id, thumb_path, width, height, status, generated_at, error)"
    " VALUES (?1, ?2, ?3, ?4, 'ready', datetime('now'), NULL)"
    " ON CONFLICT(asset_id) DO UPDATE SET thumb_path = excluded.thumb_path, width = excluded.width,"
    " height = excluded.height, status = 'ready', generated_at = datetime('now'), error = NULL";
// On conflict only status and error change, so a row from an earlier success keeps its path, size
// and generated_at beside the new error.
constexpr std::string_view kStoreFailedSql =
    "INSERT INTO thumbnails (asset_id, thumb_path, width, height, status, generated_at, error)"
    " VALUES (?1, '', NULL, NULL, 'error', NULL, ?2)"
    " ON CONFLICT(asset_id) DO UPDATE SET status = 'error', error = excluded.error";

// True while the asset still has the signature read with its file.
Result<bool> still_current(catalogue::Connection& conn, const std::string& asset_id,
                           const std::optional<catalogue::ReadSignature>& read_signature) {
  // Without a recorded signature there is nothing to compare, so the outcome is stored.
  if (!read_signature) return true;
  QV_TRY(catalogue::ReadSignature now, catalogue::read_asset_signature(conn, asset_id));
  return now == *read_signature;
}

}  // namespace

Result<DroppedThumbnails> store_thumbnail_results(const std::filesystem::path& catalogue_path,
                                                  std::vector<ReadyThumbnail>& ready,
                                                  std::vector<FailedThumbnail>& failed) {
  // Nothing to store, so no connection is opened.
  if (ready.empty() && failed.empty()) return DroppedThumbnails{};
  QV_TRY(catalogue::Connection conn, catalogue::open_connection(catalogue_path));
  // A busy catalogue (a long writer elsewhere) is waited out: the stage
  // would otherwise end with its thumbnails made and their rows lost.
  QV_TRY(DroppedThumbnails dropped, catalogue::retry_while_busy([&] {
    return catalogue::in_write_transaction(conn, [&]() -> Result<DroppedThumbnails> {
      // Declared inside the retried body so that each attempt counts from zero; otherwise a second
      // attempt would count the same dropped outcomes twice.
      DroppedThumbnails left_out;
      QV_TRY(catalogue::Statement store_ready, catalogue::Statement::prepare(conn, kStoreReadySql));
      QV_TRY(catalogue::Statement store_failed, catalogue::Statement::prepare(conn, kStoreFailedSql));
      for (const ReadyThumbnail& outcome : ready) {
        // The signature is read in the transaction that writes the row, so the check and the write
        // belong together. With 3 ready outcomes and 1 changed asset, 2 rows are written and
        // left_out.ready is 1.
        QV_TRY(bool current, still_current(conn, outcome.asset_id, outcome.read_signature));
        if (!current) {
          ++left_out.ready;
          continue;
        }
        QV_TRY_STATUS(store_ready.run({outcome.asset_id, outcome.thumb_path, outcome.width, outcome.height}));
      }
      for (const FailedThumbnail& outcome : failed) {
        QV_TRY(bool current, still_current(conn, outcome.asset_id, outcome.read_signature));
        if (!current) {
          ++left_out.failed;
          left_out.failed_ids.push_back(outcome.asset_id);
          continue;
        }
        QV_TRY_STATUS(store_failed.run({outcome.asset_id, outcome.error}));
      }
      return left_out;
    });
  }));
  // An error returns before this point with both lists intact, which also lets a retry go through
  // the same outcomes again.
  ready.clear();
  failed.clear();
  return dropped;
}

}  // namespace qv::indexing
