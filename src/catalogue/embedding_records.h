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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/connection.h"
#include "catalogue/embedding_jobs.h"
#include "core/result.h"

namespace qv::catalogue {

// An asset's content signature (`assets.partial_hash`, which may be null) as
// it stood when a job read the asset's file.
struct ReadSignature {
  std::optional<std::string> partial_hash;

  bool operator==(const ReadSignature&) const = default;
};

// The asset's signature now. An asset without a row reads as a null one.
Result<ReadSignature> read_asset_signature(Connection& conn, std::string_view asset_id);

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
  // The signature the job read with the file. A rescan that found the file
  // rewritten changed it (and dropped the asset's embeddings): a result for
  // content that is no longer there is never stored. None: not checked.
  std::optional<ReadSignature> read_signature;
};

// Which records are still for the asset's current content (true) and which
// were made from content a rescan has replaced since (false); the job of each
// of the latter goes back to "queued" so that the next run embeds the new
// content. In one write transaction.
Result<std::vector<bool>> hold_back_replaced_content(const std::filesystem::path& catalogue_path,
                                                     const std::vector<CompletedEmbedding>& batch);

// "{asset}:{profile}:{version}:{modality}": the job id without "embedding:".
std::string embedding_row_id(const EmbeddingKey& key);

// In one transaction: upserts a `ready` row per record (in order), then sets
// each record's job `completed` (a missing job is no error). A record whose
// asset no longer has the signature it was read with is not stored and its
// job is queued again instead (as hold_back_replaced_content). An empty list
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
