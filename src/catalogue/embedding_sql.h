// SQL fragments shared by the embedding queue, the work lists, the indexing
// summary and the error list, so that "visible", "large" and "has a usable
// vector" mean the same thing in every query. Fragments are fixed texts over
// fixed table aliases; no outside input is ever spliced into them.
//
// Aliases the fragments expect: `a` for assets, `l` for asset_locations,
// `lib` for libraries.
#pragma once

#include <string>
#include <string_view>

#include "catalogue/embedding_jobs.h"

namespace qv::catalogue::sql {

// Joins assets `a` to each of its current locations `l` in an active library
// `lib`: one result row per such location. CROSS JOIN keeps the tables in
// this order and the unary + keeps is_current out of index choice, so the
// locations are found by asset id for each asset. Left free, SQLite picks on
// a catalogue without statistics (every new one) the is_current index as if
// it were selective and walks every current location once per asset:
// quadratic in the size of the library. The asset index is named as well:
// with statistics taken from a catalogue of one location a pass over all of
// them looked cheaper, again once per asset.
inline constexpr std::string_view kCurrentActiveLocations =
    " CROSS JOIN asset_locations l INDEXED BY idx_asset_locations_asset_current ON l.asset_id = a.id"
    " AND +l.is_current = 1"
    " CROSS JOIN libraries lib ON lib.id = l.library_id AND lib.status = 'active'";

// With kCurrentActiveLocations, the visible-asset rule.
inline constexpr std::string_view kAssetListable = "a.status NOT IN ('deleted', 'missing', 'removed')";

// The large-asset rule of the embedding queue for assets `a`: more than
// 16,000,000 pixels or more than 8 MiB, a missing value counting as 0.
inline constexpr std::string_view kAssetIsLarge =
    "(COALESCE(a.width, 0) * COALESCE(a.height, 0) > 16000000 OR COALESCE(a.file_size, 0) > 8388608)";

// True when the asset named by `asset_column` has a vector that search uses,
// for any profile, version or modality. That is every `ready` embeddings row,
// and also an `error` row that still carries a vector store id: such a row
// was `ready` until a later re-embed failed over it, and its vector is still
// in the vector store and still found by search. Counting it keeps the asset
// indexed rather than hiding a working vector behind the failed retry.
//
// Two look-ups on the (status, asset_id, ...) index, pinned: the common case,
// a ready row, is answered by the index alone, and only an asset's error rows
// are read from the table (for their vector store id). Looked up by the asset
// id index instead, every row would be fetched from the table for its status:
// a random page per asset once the library outgrows the page cache.
inline std::string has_usable_vector(std::string_view asset_column) {
  const std::string column(asset_column);
  return "(EXISTS (SELECT 1 FROM embeddings e INDEXED BY idx_embeddings_ready_asset_model"
         " WHERE e.status = 'ready' AND e.asset_id = " + column +
         ") OR EXISTS (SELECT 1 FROM embeddings e INDEXED BY idx_embeddings_ready_asset_model"
         " WHERE e.status = 'error' AND e.asset_id = " + column + " AND e.vector_store_id <> ''))";
}

// True when the job whose attempts are in `attempts_column` has used up the
// fixed retry limit. The limit is written into the text so that the summary
// counts, which take no parameters, share it with the error list.
inline std::string retry_limit_reached(std::string_view attempts_column) {
  std::string text(attempts_column);
  text += " >= ";
  text += std::to_string(kEmbeddingRetryLimit);
  return text;
}

}  // namespace qv::catalogue::sql
