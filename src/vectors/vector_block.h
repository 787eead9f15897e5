// VectorBlock: the parsed records of one vector file, laid out for scoring.
// The file cache (vector_file_cache) hands blocks out as shared read-only
// lists; the merged search cache (vector_search) refers to them instead of
// copying floats.
//
// Layout:
//   - records keep file order; texts live in one arena, and the three texts
//     that repeat on every record (profile, version, modality) are interned;
//   - the records whose component count is the block's most common one
//     ("tile_dim") are stored in tiles of kVectorTileLanes records, component
//     major (vector_kernels.h), so one query scores eight records per
//     instruction; the others ("loose" records) keep their floats row-major;
//   - each record's squared norm (the ordered f32 sum of its squared
//     components) is computed once at build time, and for tiled records its
//     square root too, in slot order.
//
// Thread rule: a built block is immutable and may be read from any thread.
// A builder belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vectors/mapped_buffer.h"
#include "vectors/vector_kernels.h"
#include "vectors/vector_record.h"

namespace qv::vectors {

class VectorBlock {
 public:
  static constexpr std::uint32_t kNoRecord = 0xffffffffu;

  VectorBlock(const VectorBlock&) = delete;
  VectorBlock& operator=(const VectorBlock&) = delete;
  ~VectorBlock();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  VectorRecordView record(std::size_t i) const;
  std::string_view asset_id(std::size_t i) const;
  std::string_view vector_store_id(std::size_t i) const;
  std::uint64_t embedding_dim(std::size_t i) const { return entries_[i].embedding_dim; }
  std::size_t component_count(std::size_t i) const { return entries_[i].count; }
  float squared_norm(std::size_t i) const { return entries_[i].squared_norm; }
  std::vector<VectorRecord> to_records() const;

  // --- scoring layout ---
  std::size_t tile_dim() const { return tile_dim_; }
  std::size_t tile_count() const { return tile_count_; }
  // The first tile; tile t starts tile_dim() * kVectorTileLanes floats later.
  const float* tiles() const { return tiles_; }
  // Record held in tile slot s (t * kVectorTileLanes + lane), or kNoRecord.
  std::uint32_t record_in_slot(std::size_t slot) const { return slot_records_[slot]; }
  // The square root of each slot's squared norm (0 for an empty slot), one
  // float per slot: the search divides whole tiles of dot products by them.
  const float* slot_norm_roots() const { return slot_norm_roots_.data(); }
  bool is_tiled(std::size_t i) const { return entries_[i].tiled; }
  // Requires: is_tiled(i).
  std::size_t slot_of(std::size_t i) const { return static_cast<std::size_t>(entries_[i].location); }
  // Records that are not tiled, ascending.
  const std::vector<std::uint32_t>& loose_records() const { return loose_records_; }

 private:
  friend class VectorBlockBuilder;
  VectorBlock() = default;

  struct Meta {
    std::string model_profile_id;
    std::string model_version;
    std::string modality;
  };
  struct Entry {
    std::uint64_t text_offset;     // vectorStoreId then assetId, back to back in texts_
    std::uint32_t vector_store_id_length;
    std::uint32_t asset_id_length;
    std::uint64_t embedding_dim;
    std::uint64_t count;           // components actually present
    std::uint64_t location;        // tile slot, or offset in loose_floats_
    std::uint32_t meta;            // index in metas_
    float squared_norm;
    bool tiled;
  };

  std::string texts_;
  std::vector<Meta> metas_;
  std::vector<Entry> entries_;
  std::size_t tile_dim_ = 0;
  std::size_t tile_count_ = 0;
  float* tiles_ = nullptr;  // 64-byte aligned, owned
  std::vector<std::uint32_t> slot_records_;
  std::vector<float> slot_norm_roots_;
  std::vector<std::uint32_t> loose_records_;
  std::vector<float> loose_floats_;
};

// Collects records (from the fast parser, the strict reader or a removal's
// kept list) and builds a block. Supports rolling back to a mark, so a line
// the fast parser abandons halfway can be re-read by the strict reader.
class VectorBlockBuilder {
 public:
  VectorBlockBuilder();

  struct Mark {
    std::size_t records = 0;
    std::size_t texts = 0;
    std::size_t floats = 0;
  };
  Mark mark() const;
  void rollback(const Mark& mark);

  void add(const VectorRecordView& record);
  void add(const VectorRecord& record) { add(view_of(record)); }

  // Piecewise form for parsers: begin, push every component, end.
  void begin_record(std::string_view vector_store_id, std::string_view asset_id, std::string_view model_profile_id,
                    std::string_view model_version, std::string_view modality, std::uint64_t embedding_dim);
  void push_component(float value) {
    if (floats_.size() + sizeof(float) > floats_.capacity()) floats_.reserve(floats_.size() + sizeof(float));
    std::memcpy(floats_.data() + floats_.size(), &value, sizeof value);
    floats_.grow(sizeof value);
  }

  // Prepares for parsing `bytes` of JSON text: every component takes at least
  // two bytes ("0,"), so that many floats of scratch are reserved (address
  // space only; untouched pages cost no memory).
  void reserve_for_text(std::size_t bytes);
  void end_record();

  std::size_t size() const { return pending_.size(); }

  // Builds the block; the builder is empty afterwards.
  std::shared_ptr<const VectorBlock> finish();

 private:
  struct Pending {
    std::uint64_t text_offset;
    std::uint32_t vector_store_id_length;
    std::uint32_t asset_id_length;
    std::uint64_t embedding_dim;
    std::uint64_t float_offset;
    std::uint64_t count;
    std::uint32_t meta;
  };
  std::uint32_t intern_meta(std::string_view profile, std::string_view version, std::string_view modality);

  std::string texts_;
  std::vector<VectorBlock::Meta> metas_;
  std::vector<Pending> pending_;
  // Row-major scratch, every record's components in order; mapped memory so
  // that it is returned whole once the block is built (mapped_buffer.h).
  MappedBuffer floats_;
  std::size_t float_count() const { return floats_.size() / sizeof(float); }
  const float* float_data() const { return reinterpret_cast<const float*>(floats_.data()); }
  std::uint32_t last_meta_ = 0;
};

}  // namespace qv::vectors
