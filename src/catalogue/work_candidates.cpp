// Row mappers of the work records; see work_candidates.h.
#include "catalogue/work_candidates.h"

#include <limits>

namespace qv::catalogue {
namespace {

// Null and negative both become absent; 0 is kept as a real size.
std::optional<std::uint64_t> non_negative(std::optional<std::int64_t> stored) {
  if (!stored || *stored < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*stored);
}

std::optional<std::uint32_t> pixel_count(std::optional<std::int64_t> stored) {
  // The upper test comes before the cast, which would otherwise wrap: 4294967295 is kept,
  // 4294967296 is absent instead of 0.
  if (!stored || *stored < 0 || *stored > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*stored);
}

}  // namespace

Result<EmbeddingCandidate> embedding_candidate_from_row(const Row& row) {
  EmbeddingCandidate candidate;
  QV_TRY(candidate.asset_id, row.try_get<std::string>(0));
  QV_TRY(candidate.path, row.try_get<std::string>(1));
  QV_TRY(candidate.file_name, row.try_get<std::string>(2));
  // Read as signed so that a negative number becomes an absent field below; an unsigned read would
  // fail the whole row as out of range.
  QV_TRY(auto file_size, row.try_get<std::optional<std::int64_t>>(3));
  QV_TRY(auto width, row.try_get<std::optional<std::int64_t>>(4));
  QV_TRY(auto height, row.try_get<std::optional<std::int64_t>>(5));
  candidate.file_size = non_negative(file_size);
  candidate.width = pixel_count(width);
  candidate.height = pixel_count(height);
  return candidate;
}

// Columns past the second are ignored, which lets missing_thumbnail_sql also select last_seen_at
// for its ordering.
Result<ThumbnailCandidate> thumbnail_candidate_from_row(const Row& row) {
  ThumbnailCandidate candidate;
  QV_TRY(candidate.asset_id, row.try_get<std::string>(0));
  QV_TRY(candidate.path, row.try_get<std::string>(1));
  return candidate;
}

}  // namespace qv::catalogue
