// Merging file blocks into one record per asset, and ranking them (see merged_vectors.h).
#include "vectors/merged_vectors.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "vectors/parallel_work.h"

namespace qv::vectors {
namespace {

// A unit of scoring work is about this many bytes of floats: handing a unit
// to a thread costs next to nothing, while the threads of a query finish up
// to one unit apart and the query waits for the last one, so units are small.
constexpr std::size_t kWorkUnitBytes = std::size_t{1} << 20;
// ... and never more tiles than this, which bounds the dot products buffered
// on the stack for small dimensions.
constexpr std::size_t kMaxTilesPerWorkUnit = 256;

std::size_t tiles_per_work_unit(std::size_t dim) {
  const std::size_t tile_bytes = dim * kVectorTileLanes * sizeof(float);
  return std::clamp<std::size_t>(kWorkUnitBytes / tile_bytes, 1, kMaxTilesPerWorkUnit);
}

struct Candidate {
  float score;
  std::uint32_t part;
  std::uint32_t record;
};

}  // namespace

std::shared_ptr<const MergedVectors> MergedVectors::merge(std::span<const std::shared_ptr<const VectorBlock>> blocks) {
  auto merged = std::make_shared<MergedVectors>();
  std::size_t total = 0;
  for (const auto& block : blocks) total += block->size();

  struct Location {
    std::uint32_t part;
    std::uint32_t record;
  };
  std::unordered_map<std::string_view, Location> latest;
  latest.reserve(total);
  for (std::uint32_t p = 0; p < blocks.size(); ++p) {
    const VectorBlock& block = *blocks[p];
    for (std::uint32_t r = 0; r < block.size(); ++r) latest.insert_or_assign(block.asset_id(r), Location{p, r});
  }

  merged->parts_.resize(blocks.size());
  for (std::size_t p = 0; p < blocks.size(); ++p) {
    merged->parts_[p].block = blocks[p];
    merged->parts_[p].tile_masks.assign(blocks[p]->tile_count(), 0);
  }
  for (const auto& [asset, where] : latest) {
    Part& part = merged->parts_[where.part];
    if (part.block->is_tiled(where.record)) {
      const std::size_t slot = part.block->slot_of(where.record);
      part.tile_masks[slot / kVectorTileLanes] |= static_cast<std::uint8_t>(1u << (slot % kVectorTileLanes));
    } else {
      part.loose.push_back(where.record);
    }
  }
  for (Part& part : merged->parts_) std::sort(part.loose.begin(), part.loose.end());
  // Parts that contribute nothing are dropped, so their blocks can go.
  std::erase_if(merged->parts_, [](const Part& part) {
    return part.loose.empty() &&
           std::all_of(part.tile_masks.begin(), part.tile_masks.end(), [](std::uint8_t m) { return m == 0; });
  });
  return merged;
}

std::vector<VectorSearchHit> MergedVectors::rank(std::span<const float> query, std::size_t limit,
                                                 std::size_t max_threads, WorkerPool* pool,
                                                 const std::function<void()>& alongside) const {
  std::vector<VectorSearchHit> hits;
  const std::size_t d = query.size();
  const float qq = ordered_squared_norm(query);
  if (d == 0 || qq == 0.0f || limit == 0) {
    if (alongside) alongside();
    return hits;
  }
  const float sqrt_qq = std::sqrt(qq);

  // Byte order of asset ids breaks ties between equal scores.
  auto better = [this](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return parts_[a.part].block->asset_id(a.record) < parts_[b.part].block->asset_id(b.record);
  };

  struct WorkUnit {
    std::uint32_t part;
    std::size_t first_tile;
    std::size_t end_tile;  // first_tile == end_tile: the part's loose records
  };
  const std::size_t tiles_per_unit = tiles_per_work_unit(d);
  std::vector<WorkUnit> units;
  for (std::uint32_t p = 0; p < parts_.size(); ++p) {
    const VectorBlock& block = *parts_[p].block;
    if (block.tile_dim() == d) {
      for (std::size_t t = 0; t < block.tile_count(); t += tiles_per_unit) {
        units.push_back(WorkUnit{p, t, std::min(block.tile_count(), t + tiles_per_unit)});
      }
    }
    if (!parts_[p].loose.empty()) units.push_back(WorkUnit{p, 0, 0});
  }

  // One heap per thread: the best `limit` of all is among the best `limit`
  // of each thread's share, whichever units each thread happened to take.
  const std::size_t slots = parallel_slots(units.size(), max_threads);
  std::vector<std::vector<Candidate>> slot_best(slots);
  const SlottedWork score_unit = [&](std::size_t slot, std::size_t u) {
    const WorkUnit& unit = units[u];
    const Part& part = parts_[unit.part];
    const VectorBlock& block = *part.block;
    std::vector<Candidate>& heap = slot_best[slot];
    if (heap.capacity() == 0) heap.reserve(std::min<std::size_t>(limit, 1024));
    auto offer_score = [&](float score, std::uint32_t record) {
      if (!std::isfinite(score)) return;
      const Candidate c{score, unit.part, record};
      if (heap.size() < limit) {
        heap.push_back(c);
        std::push_heap(heap.begin(), heap.end(), better);
      } else if (better(c, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), better);
        heap.back() = c;
        std::push_heap(heap.begin(), heap.end(), better);
      }
    };

    if (unit.first_tile == unit.end_tile) {
      for (std::uint32_t record : part.loose) {
        if (block.embedding_dim(record) != d || block.component_count(record) != d) continue;
        const float rr = block.squared_norm(record);
        if (rr == 0.0f) continue;
        const float denominator = std::sqrt(rr) * sqrt_qq;
        offer_score(ordered_dot(query, block.record(record).vector) / denominator, record);
      }
      return;
    }
    const std::size_t tile_floats = d * kVectorTileLanes;
    float dots[kMaxTilesPerWorkUnit * kVectorTileLanes];
    float scores[kMaxTilesPerWorkUnit * kVectorTileLanes];
    std::size_t t = unit.first_tile;
    while (t < unit.end_tile) {
      if (part.tile_masks[t] == 0) {
        ++t;
        continue;
      }
      std::size_t run_end = t + 1;
      while (run_end < unit.end_tile && part.tile_masks[run_end] != 0) ++run_end;
      dot_tile_range(query.data(), d, block.tiles() + t * tile_floats, run_end - t, dots);
      cosine_scores_of_tiles(dots, block.slot_norm_roots() + t * kVectorTileLanes, sqrt_qq, run_end - t, scores);
      // Most records score below the worst kept hit; only the others (and
      // ties, which the asset id decides) are looked up and offered.
      float floor = heap.size() < limit ? -std::numeric_limits<float>::infinity() : heap.front().score;
      for (std::size_t tile = t; tile < run_end; ++tile) {
        const std::uint8_t mask = part.tile_masks[tile];
        for (std::size_t lane = 0; lane < kVectorTileLanes; ++lane) {
          const float score = scores[(tile - t) * kVectorTileLanes + lane];
          if ((mask & (1u << lane)) == 0 || !(score >= floor)) continue;
          const std::uint32_t record = block.record_in_slot(tile * kVectorTileLanes + lane);
          if (block.embedding_dim(record) != d) continue;
          offer_score(score, record);
          if (heap.size() >= limit) floor = heap.front().score;
        }
      }
      t = run_end;
    }
  };
  if (pool != nullptr) {
    pool->run_in_slots(units.size(), slots, score_unit, alongside);
  } else {
    run_parallel_in_slots(units.size(), slots, score_unit, alongside);
  }

  std::vector<Candidate> all;
  for (const auto& best : slot_best) all.insert(all.end(), best.begin(), best.end());
  const std::size_t keep = std::min(limit, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), better);
  all.resize(keep);
  hits.reserve(keep);
  for (const Candidate& c : all) {
    const VectorBlock& block = *parts_[c.part].block;
    hits.push_back(VectorSearchHit{std::string(block.asset_id(c.record)), std::string(block.vector_store_id(c.record)),
                                   c.score});
  }
  return hits;
}

}  // namespace qv::vectors
