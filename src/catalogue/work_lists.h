// The work lists of the indexing threads: the visible assets that still lack
// a ready embedding of one profile, version and modality (the embedding run)
// and those that still need a thumbnail (the thumbnail stage). Each call
// opens its own configured connection; a row that cannot be read fails the
// whole list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/connection.h"
#include "catalogue/list_limit.h"
#include "catalogue/work_candidates.h"
#include "core/result.h"

namespace qv::catalogue {

// Both lists: absent or negative 5000, 0 becomes 1, at most 5000.
inline constexpr ListLimitRule kWorkListLimit{5000, 5000};

struct MissingEmbeddingQuery {
  std::string profile_id;
  std::string model_version;
  std::string modality;
  std::optional<std::int64_t> limit;
};

// Visible assets (one row per current path) without a `ready` embeddings row
// of exactly this profile, version and modality, newest last_seen_at first.
// The state of their jobs plays no part.
Result<std::vector<EmbeddingCandidate>> list_assets_missing_embedding(const std::filesystem::path& catalogue_path,
                                                                      const MissingEmbeddingQuery& query);
// The same on an open connection from open_connection.
Result<std::vector<EmbeddingCandidate>> list_assets_missing_embedding(Connection& conn,
                                                                      const MissingEmbeddingQuery& query);

// Visible assets (one row per current path) with no thumbnails row, or whose
// HEIC/HEIF thumbnail failed with exactly "unsupported thumbnail format" (a
// later decoder may read it); newest last_seen_at first.
Result<std::vector<ThumbnailCandidate>> list_assets_missing_thumbnail(const std::filesystem::path& catalogue_path,
                                                                      std::optional<std::int64_t> limit);
// The same on an open connection from open_connection.
Result<std::vector<ThumbnailCandidate>> list_assets_missing_thumbnail(Connection& conn,
                                                                      std::optional<std::int64_t> limit);

// Whether a visible asset has no thumbnails row at all: thumbnails a stage
// cut short never made (a failed one has its row). Start-up asks it.
Result<bool> has_asset_without_thumbnail(const std::filesystem::path& catalogue_path);

}  // namespace qv::catalogue
