// MergedVectors: the records a search scores, one per asset (the last in
// reading order), as references into the file blocks rather than copies.
// Built by vector_search from the blocks of the file cache, kept in its
// merged cache, and scored here.
//
// Scoring follows the cosine definition exactly (see vector_kernels.h for why
// the SIMD form gives bit-identical scores): a record scores only when its
// embeddingDim and component count both equal the query's length; its score
// is dot / (sqrt(rr) * sqrt(qq)) in f32, dropped when rr or qq is 0 or the
// score is not finite. Hits are ranked by score (higher first), equal scores
// by asset id in byte order, and cut to the limit with a bounded heap instead
// of a full sort.
//
// Thread rule: immutable once built; any number of threads may rank the same
// MergedVectors at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vectors/parallel_work.h"
#include "vectors/vector_block.h"

namespace qv::vectors {

struct VectorSearchHit {
  std::string asset_id;
  std::string vector_store_id;
  float score = 0.0f;

  friend bool operator==(const VectorSearchHit&, const VectorSearchHit&) = default;
};

class MergedVectors {
 public:
  // Merges the blocks in reading order: for every asset id, the last record
  // of the last block that holds it.
  static std::shared_ptr<const MergedVectors> merge(std::span<const std::shared_ptr<const VectorBlock>> blocks);

  // The ranked, cut hits for `query` (already checked finite and non-empty).
  // Large sets are scored on up to `max_threads` threads (0 = every processor),
  // the helpers of `pool` when given, else threads started for this call.
  // `alongside` (must not throw) runs exactly once on the calling thread while
  // the helpers score (see run_parallel), whatever the query.
  std::vector<VectorSearchHit> rank(std::span<const float> query, std::size_t limit, std::size_t max_threads = 0,
                                    WorkerPool* pool = nullptr, const std::function<void()>& alongside = {}) const;

 private:
  struct Part {
    std::shared_ptr<const VectorBlock> block;
    std::vector<std::uint8_t> tile_masks;  // bit l of tile t: slot t*8+l is a merged record
    std::vector<std::uint32_t> loose;      // merged records outside the tiles
  };

  std::vector<Part> parts_;
};

}  // namespace qv::vectors
