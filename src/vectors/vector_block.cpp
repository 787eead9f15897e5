// Building and reading VectorBlock (see vector_block.h).
#include "vectors/vector_block.h"

#include <cstdlib>
#include <cmath>
#include <cstring>
#include <map>
#include <new>

namespace qv::vectors {
namespace {

// Rounds the byte count up to a multiple of 64, since aligned_alloc expects a size that fits the
// alignment: 10 floats are 40 bytes and become 64. Zero floats give a null pointer, which the
// destructor may pass to free. The memory comes back uninitialized, so finish() clears it.
float* allocate_tiles(std::size_t floats) {
  if (floats == 0) return nullptr;
  std::size_t bytes = floats * sizeof(float);
  bytes = (bytes + 63) / 64 * 64;
  void* memory = std::aligned_alloc(64, bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return static_cast<float*>(memory);
}

}  // namespace

VectorBlock::~VectorBlock() { std::free(tiles_); }

// Both ids of a record sit back to back in texts_, so one offset and two lengths find them. For
// offset 10 with lengths 4 and 6, the store id covers bytes 10 to 13 and the asset id 14 to 19.
// The returned view is valid only while the block lives.
std::string_view VectorBlock::vector_store_id(std::size_t i) const {
  const Entry& e = entries_[i];
  return std::string_view(texts_).substr(e.text_offset, e.vector_store_id_length);
}

std::string_view VectorBlock::asset_id(std::size_t i) const {
  const Entry& e = entries_[i];
  return std::string_view(texts_).substr(e.text_offset + e.vector_store_id_length, e.asset_id_length);
}

// Assembles a view without copying: texts point into the arena and the interned metas, floats into
// the tiles or the loose array. The caller must keep the block alive while using it.
VectorRecordView VectorBlock::record(std::size_t i) const {
  const Entry& e = entries_[i];
  const Meta& meta = metas_[e.meta];
  StridedFloats floats;
  floats.count = e.count;
  if (e.tiled) {
    // With eight lanes and a tile_dim_ of 4, slot 11 is tile 1, lane 3, so its first float is at 1
    // * 4 * 8 + 3 = 35. Its next components follow at 43, 51 and 59, which is why the stride is
    // the lane count.
    const std::size_t tile = e.location / kVectorTileLanes;
    const std::size_t lane = e.location % kVectorTileLanes;
    floats.first = tiles_ + tile * tile_dim_ * kVectorTileLanes + lane;
    floats.stride = kVectorTileLanes;
  } else {
    floats.first = loose_floats_.data() + e.location;
    floats.stride = 1;
  }
  return VectorRecordView{vector_store_id(i), asset_id(i),  meta.model_profile_id, meta.model_version,
                          meta.modality,      e.embedding_dim, floats};
}

std::vector<VectorRecord> VectorBlock::to_records() const {
  std::vector<VectorRecord> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(record(i).to_record());
  return out;
}


VectorBlockBuilder::VectorBlockBuilder() = default;

VectorBlockBuilder::Mark VectorBlockBuilder::mark() const { return Mark{pending_.size(), texts_.size(), float_count()}; }

// For 1000 bytes of text this reserves 516 floats, or 2064 bytes. The extra 16 keeps the
// reservation above zero for empty text.
void VectorBlockBuilder::reserve_for_text(std::size_t bytes) { floats_.reserve((bytes / 2 + 16) * sizeof(float)); }

// Cuts the three growing buffers back to their sizes at the mark, which must come from this
// builder's current filling. metas_ is left alone: a meta interned since the mark stays at its
// index and can be reused by later records.
void VectorBlockBuilder::rollback(const Mark& mark) {
  pending_.resize(mark.records);
  texts_.resize(mark.texts);
  floats_.resize_down(mark.floats * sizeof(float));
}

// Returns the index of an equal meta, adding one only when none matches. Neighbouring records tend
// to share their meta, so the last index is tried before the linear scan; the size test covers the
// empty list, where last_meta_ is 0 but points at nothing.
std::uint32_t VectorBlockBuilder::intern_meta(std::string_view profile, std::string_view version,
                                              std::string_view modality) {
  auto same = [&](const VectorBlock::Meta& m) {
    return m.model_profile_id == profile && m.model_version == version && m.modality == modality;
  };
  if (last_meta_ < metas_.size() && same(metas_[last_meta_])) return last_meta_;
  for (std::uint32_t i = 0; i < metas_.size(); ++i) {
    if (same(metas_[i])) return last_meta_ = i;
  }
  metas_.push_back(VectorBlock::Meta{std::string(profile), std::string(version), std::string(modality)});
  return last_meta_ = static_cast<std::uint32_t>(metas_.size() - 1);
}

// Opens a record by copying its texts and noting where its floats will start. The count stays 0
// until end_record(), so components must be pushed directly after this call and before another
// record begins.
void VectorBlockBuilder::begin_record(std::string_view vector_store_id, std::string_view asset_id,
                                      std::string_view model_profile_id, std::string_view model_version,
                                      std::string_view modality, std::uint64_t embedding_dim) {
  Pending p;
  p.text_offset = texts_.size();
  p.vector_store_id_length = static_cast<std::uint32_t>(vector_store_id.size());
  p.asset_id_length = static_cast<std::uint32_t>(asset_id.size());
  texts_.append(vector_store_id);
  texts_.append(asset_id);
  p.embedding_dim = embedding_dim;
  p.float_offset = float_count();
  p.count = 0;
  p.meta = intern_meta(model_profile_id, model_version, modality);
  pending_.push_back(p);
}

void VectorBlockBuilder::end_record() {
  Pending& p = pending_.back();
  // The count comes from what was pushed, not from the declared embedding_dim, so the two may
  // differ.
  p.count = float_count() - p.float_offset;
}

void VectorBlockBuilder::add(const VectorRecordView& record) {
  begin_record(record.vector_store_id, record.asset_id, record.model_profile_id, record.model_version,
               record.modality, record.embedding_dim);
  // Making room for the whole vector up front spares push_component from growing the buffer one
  // float at a time.
  floats_.reserve(floats_.size() + record.vector.size() * sizeof(float));
  for (std::size_t i = 0; i < record.vector.size(); ++i) push_component(record.vector[i]);
  end_record();
}

// Works in passes: pick the tiled count, size all arrays, place each record in file order, then
// compute the tile norms. The constructor is private, so the block is made with new here, where
// friendship applies, instead of through make_shared.
std::shared_ptr<const VectorBlock> VectorBlockBuilder::finish() {
  std::shared_ptr<VectorBlock> block(new VectorBlock());

  // The most common component count is tiled; ties go to the count seen first.
  std::size_t tile_dim = 0;
  {
    std::map<std::uint64_t, std::pair<std::size_t, std::size_t>> seen;  // count -> (records, first index)
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      auto [it, inserted] = seen.try_emplace(pending_[i].count, 0, i);
      ++it->second.first;
    }
    std::size_t best_records = 0, best_first = 0;
    for (const auto& [count, stats] : seen) {
      // Records without components are never tiled. If there are no others, tile_dim stays 0, no
      // tiles are allocated and every record is loose.
      if (count == 0) continue;
      // The map runs by ascending count, not by first appearance, so ties need the explicit index
      // test. For counts 5, 3, 3, 5 both have two records; 3 is met first in the map, then 5
      // replaces it because its first index 0 is below 1.
      if (stats.first > best_records || (stats.first == best_records && stats.second < best_first)) {
        best_records = stats.first;
        best_first = stats.second;
        tile_dim = static_cast<std::size_t>(count);
      }
    }
  }

  std::size_t tiled = 0;
  std::size_t loose_floats = 0;
  for (const Pending& p : pending_) {
    if (tile_dim != 0 && p.count == tile_dim) {
      ++tiled;
    } else {
      loose_floats += p.count;
    }
  }

  block->texts_ = std::move(texts_);
  block->texts_.shrink_to_fit();
  block->metas_ = std::move(metas_);
  block->tile_dim_ = tile_dim;
  // Rounds up to whole tiles: with eight lanes, 10 tiled records need 2 tiles, leaving 6 of the 16
  // slots empty.
  block->tile_count_ = (tiled + kVectorTileLanes - 1) / kVectorTileLanes;
  const std::size_t tile_floats = tile_dim * kVectorTileLanes;
  block->tiles_ = allocate_tiles(block->tile_count_ * tile_floats);
  // Lanes without a record must hold zeros, because the kernels read whole tiles, including the
  // unfilled end of the last one.
  if (block->tiles_ != nullptr) std::memset(block->tiles_, 0, block->tile_count_ * tile_floats * sizeof(float));
  block->slot_records_.assign(block->tile_count_ * kVectorTileLanes, VectorBlock::kNoRecord);
  block->slot_norm_roots_.assign(block->tile_count_ * kVectorTileLanes, 0.0f);
  block->loose_floats_.reserve(loose_floats);
  block->entries_.reserve(pending_.size());

  std::size_t next_slot = 0;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const Pending& p = pending_[i];
    VectorBlock::Entry e;
    e.text_offset = p.text_offset;
    e.vector_store_id_length = p.vector_store_id_length;
    e.asset_id_length = p.asset_id_length;
    e.embedding_dim = p.embedding_dim;
    e.count = p.count;
    e.meta = p.meta;
    e.squared_norm = 0.0f;
    const float* source = float_data() + p.float_offset;
    if (tile_dim != 0 && p.count == tile_dim) {
      e.tiled = true;
      e.location = next_slot;
      float* tile = block->tiles_ + (next_slot / kVectorTileLanes) * tile_floats + next_slot % kVectorTileLanes;
      // Transposes the row into its lane: component j lands j * kVectorTileLanes floats after the
      // lane's start, so the same component of all records in a tile is contiguous.
      for (std::size_t j = 0; j < tile_dim; ++j) tile[j * kVectorTileLanes] = source[j];
      block->slot_records_[next_slot] = static_cast<std::uint32_t>(i);
      ++next_slot;
    } else {
      e.tiled = false;
      e.location = block->loose_floats_.size();
      block->loose_floats_.insert(block->loose_floats_.end(), source, source + p.count);
      // Loose records get their norm here; tiled ones keep the 0 set above until the per-tile pass
      // below fills it in.
      e.squared_norm = ordered_squared_norm(std::span<const float>(source, p.count));
      block->loose_records_.push_back(static_cast<std::uint32_t>(i));
    }
    block->entries_.push_back(e);
  }

  float norms[kVectorTileLanes];
  for (std::size_t t = 0; t < block->tile_count_; ++t) {
    squared_norms_of_tile(block->tiles_ + t * tile_floats, tile_dim, norms);
    for (std::size_t lane = 0; lane < kVectorTileLanes; ++lane) {
      const std::uint32_t r = block->slot_records_[t * kVectorTileLanes + lane];
      // Empty slots have no entry to update, and their norm root stays at the 0 assigned earlier.
      if (r == VectorBlock::kNoRecord) continue;
      block->entries_[r].squared_norm = norms[lane];
      block->slot_norm_roots_[t * kVectorTileLanes + lane] = std::sqrt(norms[lane]);
    }
  }

  // Resets every member so the builder can collect a new block. metas_ was moved from and needs
  // the clear to be surely empty, and last_meta_ must not refer to the old list.
  texts_ = std::string();
  metas_.clear();
  pending_ = std::vector<Pending>();
  floats_.release();
  last_meta_ = 0;
  return block;
}

}  // namespace qv::vectors
