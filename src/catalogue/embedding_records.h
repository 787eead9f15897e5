// The catalogue's side of each embedding: one `embeddings` row per asset,
// profile, model version and modality, `ready` with the id of its vector in
// the vector store or `error` with the failure text. The embedding run writes
// them after appending a batch of vectors (store_embeddings) or after a
// failed asset (record_embedding_error).
//
// A row that was `ready` and then had a re-embed fail over it reads `error`
// but keeps its vector store id, dimension and runtime provider. Its vector is
// still in the vector store and still found by search, so the indexing
// summary, the give-up rule and the error list treat such a row as a usable
// vector of its asset (embedding_sql.h, has_usable_vector); the work lists,
// which ask for a ready row of one profile, still offer the asset for a new
// try, and a later success turns the row `ready` again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/connection.h"
#include "catalogue/embedding_jobs.h"
#include "core/result.h"

namespace qv::catalogue {

// One finished embedding, as the run hands it over.
struct CompletedEmbedding {
  std::string asset_id;
  std::string vector_store_id;
  std::string provider_id;
  std::string model_profile_id;
  std::string model_name;
  std::string model_version;
  std::string modality;
  std::string runtime_provider;
  std::uint64_t embedding_dim = 0;  // stored as i64; larger values are stored as i64 max
};

// "{asset}:{profile}:{version}:{modality}": the job id without "embedding:".
std::string embedding_row_id(const EmbeddingKey& key);

// In one transaction: upserts a `ready` row per record (in order), then sets
// each record's job `completed` (a missing job is no error). An empty list
// succeeds without opening the catalogue. Any failure rolls back the batch.
Status store_embeddings(const std::filesystem::path& catalogue_path, const std::vector<CompletedEmbedding>& batch);
// The same on an open connection from open_connection.
Status store_embeddings(Connection& conn, const std::vector<CompletedEmbedding>& batch);

struct EmbeddingFailure {
  EmbeddingKey key;
  std::string provider_id;
  std::string model_name;
  std::string message;
};

// Upserts the `error` row of the key (empty vector store id, dimension 0, no
// runtime provider). Over an existing row only status, error and created_at
// change.
Status record_embedding_error(const std::filesystem::path& catalogue_path, const EmbeddingFailure& failure);
// The same on an open connection from open_connection.
Status record_embedding_error(Connection& conn, const EmbeddingFailure& failure);

}  // namespace qv::catalogue
