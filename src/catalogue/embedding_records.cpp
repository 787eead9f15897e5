// Writes of the `embeddings` rows; see embedding_records.h.
#include "catalogue/embedding_records.h"

#include <limits>

#include "catalogue/query.h"
#include "catalogue/transaction.h"

namespace qv::catalogue {
namespace {

// On conflict the asset, profile, version and modality are not updated, since the row id is made
// of them. Replacing the vector id and clearing the error is what turns an `error` row back into a
// usable `ready` one.
constexpr std::string_view kUpsertReady =
    "INSERT INTO embeddings (id, asset_id, vector_store_id, provider_id, model_profile_id, model_name,"
    " model_version, embedding_dim, modality, runtime_provider, status, created_at, error)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'ready', datetime('now'), NULL)"
    " ON CONFLICT(id) DO UPDATE SET vector_store_id = excluded.vector_store_id,"
    " provider_id = excluded.provider_id, model_name = excluded.model_name,"
    " embedding_dim = excluded.embedding_dim, runtime_provider = excluded.runtime_provider,"
    " status = 'ready', created_at = datetime('now'), error = NULL";

constexpr std::string_view kCompleteJob =
    "UPDATE index_jobs SET status = 'completed', error = NULL, updated_at = datetime('now'),"
    " finished_at = datetime('now')"
    " WHERE id = ?1 AND asset_id = ?2 AND job_type = ?3 AND model_profile_id = ?4";

EmbeddingKey key_of(const CompletedEmbedding& record) {
  return {record.asset_id, record.model_profile_id, record.model_version, record.modality};
}

// SQLite integers are signed 64-bit, so a plain cast of a value such as 2^63 would turn negative;
// it is stored as 9223372036854775807 instead.
std::int64_t stored_dimension(std::uint64_t dim) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(dim > kMax ? kMax : dim);
}

// Only queued or running jobs go back, so a completed, failed or ignored job is not revived.
// attempts is kept, and a job row the rescan has already deleted simply matches nothing.
constexpr std::string_view kRequeueReadAgainJob =
    "UPDATE index_jobs SET status = 'queued', updated_at = datetime('now'), finished_at = NULL"
    " WHERE id = ?1 AND status IN ('queued', 'running')";

// Marks each record current or not, queueing the job of each that is not.
Result<std::vector<bool>> check_content(Connection& conn, const std::vector<CompletedEmbedding>& batch) {
  // Holds one flag per record at the same index as in the batch; write_batch relies on that
  // pairing.
  std::vector<bool> current;
  current.reserve(batch.size());
  for (const CompletedEmbedding& record : batch) {
    bool same = true;
    // A record without a signature counts as current and costs no query. Two null hashes compare
    // equal, while null against "ab12" does not.
    if (record.read_signature) {
      QV_TRY(ReadSignature now, read_asset_signature(conn, record.asset_id));
      same = now == *record.read_signature;
    }
    if (!same) QV_TRY_STATUS(execute(conn, kRequeueReadAgainJob, {embedding_job_id(key_of(record))}));
    current.push_back(same);
  }
  return current;
}

Status write_batch(Connection& conn, const std::vector<CompletedEmbedding>& all) {
  // Must run inside the caller's write transaction, as store_embeddings arranges: the check and
  // the inserts then see the same content, and no rescan can slip in between them. It also makes
  // the re-queued jobs roll back with the rest.
  QV_TRY(std::vector<bool> current, check_content(conn, all));
  std::vector<CompletedEmbedding> batch;
  // The order of the batch is kept, so when two records share a key the later one overwrites the
  // earlier row.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (current[i]) batch.push_back(all[i]);
  }
  QV_TRY(Statement upsert, Statement::prepare(conn, kUpsertReady));
  for (const CompletedEmbedding& record : batch) {
    QV_TRY_STATUS(upsert.bind_all({embedding_row_id(key_of(record)), record.asset_id, record.vector_store_id,
                                   record.provider_id, record.model_profile_id, record.model_name,
                                   record.model_version, stored_dimension(record.embedding_dim),
                                   record.modality, record.runtime_provider}));
    QV_TRY_STATUS(upsert.run_to_end());
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // round ends with a reset.
    upsert.reset();
  }
  // Held-back records are missing from this pass as well, otherwise the jobs check_content has
  // just queued would be marked completed.
  QV_TRY(Statement complete, Statement::prepare(conn, kCompleteJob));
  for (const CompletedEmbedding& record : batch) {
    QV_TRY_STATUS(complete.bind_all({embedding_job_id(key_of(record)), record.asset_id,
                                     embedding_job_type(record.modality), record.model_profile_id}));
    QV_TRY_STATUS(complete.run_to_end());
    complete.reset();
  }
  return {};
}

}  // namespace

Result<ReadSignature> read_asset_signature(Connection& conn, std::string_view asset_id) {
  QV_TRY(auto rows, query_rows(conn, "SELECT partial_hash FROM assets WHERE id = ?1", {asset_id},
                               [](Row& row) { return row.try_get<std::optional<std::string>>(0); }));
  // A record read with a non-null hash therefore differs once its asset row is gone, and is held
  // back instead of stored.
  if (rows.empty()) return ReadSignature{};
  return ReadSignature{std::move(rows.front())};
}

Result<std::vector<bool>> hold_back_replaced_content(const std::filesystem::path& catalogue_path,
                                                     const std::vector<CompletedEmbedding>& batch) {
  if (batch.empty()) return std::vector<bool>{};
  QV_TRY(Connection conn, open_connection(catalogue_path));
  // The flags are true only as of this transaction. A rescan may commit right after it, which is
  // why write_batch checks again before it stores.
  return in_write_transaction(conn, [&] { return check_content(conn, batch); });
}

std::string embedding_row_id(const EmbeddingKey& key) {
  return key.asset_id + ":" + key.profile_id + ":" + key.model_version + ":" + key.modality;
}

Status store_embeddings(Connection& conn, const std::vector<CompletedEmbedding>& batch) {
  // Avoids taking a write transaction for nothing.
  if (batch.empty()) return {};
  return in_write_transaction(conn, [&]() -> Status { return write_batch(conn, batch); });
}

Status store_embeddings(const std::filesystem::path& catalogue_path, const std::vector<CompletedEmbedding>& batch) {
  // Tested here as well, because the other overload would see the empty batch only after the
  // connection was opened.
  if (batch.empty()) return {};
  QV_TRY(Connection conn, open_connection(catalogue_path));
  return store_embeddings(conn, batch);
}

Status record_embedding_error(Connection& conn, const EmbeddingFailure& failure) {
  const EmbeddingKey& key = failure.key;
  // The empty vector store id of a new row is what has_usable_vector tests to tell a plain failure
  // from a failed re-embed. The conflict branch must therefore leave vector_store_id alone, or a
  // vector that search still finds would stop counting. The job row is not touched here;
  // fail_embedding_job moves that.
  QV_TRY_STATUS(execute(conn,
      "INSERT INTO embeddings (id, asset_id, vector_store_id, provider_id, model_profile_id, model_name,"
      " model_version, embedding_dim, modality, runtime_provider, status, created_at, error)"
      " VALUES (?1, ?2, '', ?3, ?4, ?5, ?6, 0, ?7, NULL, 'error', datetime('now'), ?8)"
      " ON CONFLICT(id) DO UPDATE SET status = 'error', error = excluded.error, created_at = datetime('now')",
      {embedding_row_id(key), key.asset_id, failure.provider_id, key.profile_id, failure.model_name,
       key.model_version, key.modality, failure.message}));
  return {};
}

Status record_embedding_error(const std::filesystem::path& catalogue_path, const EmbeddingFailure& failure) {
  QV_TRY(Connection conn, open_connection(catalogue_path));
  return record_embedding_error(conn, failure);
}

}  // namespace qv::catalogue
