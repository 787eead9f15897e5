// The records the catalogue hands to the indexing threads as work: one
// EmbeddingCandidate per asset (and path) to embed, one ThumbnailCandidate per
// asset (and path) that needs a thumbnail. Made by the embedding queue
// (embedding_job_queue.h) and the work lists (work_lists.h); consumed by the
// embedding run and the thumbnail stage. Neither has a JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "catalogue/statement.h"
#include "core/result.h"

namespace qv::catalogue {

struct EmbeddingCandidate {
  std::string asset_id;
  std::string path;  // the current location that makes the asset visible
  std::string file_name;
  std::optional<std::uint64_t> file_size;  // absent when null or negative in the catalogue
  std::optional<std::uint32_t> width;      // absent when null, negative or >= 2^32
  std::optional<std::uint32_t> height;     // same rule as width

  bool operator==(const EmbeddingCandidate&) const = default;
};

struct ThumbnailCandidate {
  std::string asset_id;
  std::string path;  // the current location that makes the asset visible

  bool operator==(const ThumbnailCandidate&) const = default;
};

// Maps a row of (asset id, path, file name, file size, width, height). The
// first three columns must be text, the last three integer or null; any other
// storage type fails with the reading layer's column error text.
Result<EmbeddingCandidate> embedding_candidate_from_row(const Row& row);

// Maps a row of (asset id, path); both must be text.
Result<ThumbnailCandidate> thumbnail_candidate_from_row(const Row& row);

}  // namespace qv::catalogue
