// The records of the vector store and their compact JSON form. The store's
// writers (vector_append, vector_removal) serialise through here; the readers
// (vector_record_reader, fast_batch_parser) read the same shape back.
//
// File formats:
//
//   | file            | content                                                        |
//   |-----------------|----------------------------------------------------------------|
//   | NN.ndjson       | one VectorAppendBatch per line: {"records":[record,...]} + LF  |
//   | <modality>-D.json | one VectorShard, {"records":[record,...]}, no trailing LF    |
//
//   VectorRecord, keys in the order written:
//
//   | key              | JSON type           | notes                                 |
//   |------------------|---------------------|---------------------------------------|
//   | "vectorStoreId"  | string              | not blank (appends check)             |
//   | "assetId"        | string              | not blank; chooses the bucket         |
//   | "modelProfileId" | string              |                                       |
//   | "modelVersion"   | string              |                                       |
//   | "modality"       | string              | "image" from the embedding run        |
//   | "embeddingDim"   | non-negative integer| > 0 and == vector length (appends)    |
//   | "vector"         | array of numbers    | f32, shortest round-trip text, finite |
//
// Thread rule: plain data and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::vectors {

struct VectorRecord {
  std::string vector_store_id;
  std::string asset_id;
  std::string model_profile_id;
  std::string model_version;
  std::string modality;
  std::uint64_t embedding_dim = 0;
  std::vector<float> vector;

  friend bool operator==(const VectorRecord&, const VectorRecord&) = default;
};

// One line of a bucket file.
struct VectorAppendBatch {
  std::vector<VectorRecord> records;
};

// The whole content of a shard file.
struct VectorShard {
  std::vector<VectorRecord> records;
};

// Components that may lie at a fixed stride in memory (the store keeps parsed
// vectors interleaved for scoring; see vector_block.h).
struct StridedFloats {
  const float* first = nullptr;
  std::size_t count = 0;
  std::size_t stride = 1;

  float operator[](std::size_t i) const { return first[i * stride]; }
  std::size_t size() const { return count; }
  std::vector<float> to_vector() const;
};

// A read-only look at one record without owning its texts or floats. Valid as
// long as whatever it points into.
struct VectorRecordView {
  std::string_view vector_store_id;
  std::string_view asset_id;
  std::string_view model_profile_id;
  std::string_view model_version;
  std::string_view modality;
  std::uint64_t embedding_dim = 0;
  StridedFloats vector;

  VectorRecord to_record() const;
};

VectorRecordView view_of(const VectorRecord& record);

// Appends the compact JSON object of one record to `out`. A memory sink
// cannot fail; file writers build the text first and write it whole.
void serialize_vector_record(const VectorRecordView& record, std::string& out);
inline void serialize_vector_record(const VectorRecord& record, std::string& out) {
  serialize_vector_record(view_of(record), out);
}

// Appends {"records":[...]} for the given records, without a line feed.
void serialize_vector_records_object(std::span<const VectorRecordView> records, std::string& out);

}  // namespace qv::vectors
