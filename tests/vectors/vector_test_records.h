// Small builders shared by the vector store tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vectors/vector_record.h"

namespace qv::testing {

using vectors::VectorRecord;
using vectors::VectorRecordView;

// Fills in a whole record from just an asset id and a vector, deriving the record id and
// dimension, and serializes lists of such records through views into one line.
inline VectorRecord make_vector_record(std::string asset_id, std::vector<float> vector,
                                       std::string profile = "siglip2_base", std::string version = "base-patch16-224",
                                       std::string modality = "image") {
  VectorRecord record;
  // Built before the move below empties `asset_id`; "a1" gives "vec-a1".
  record.vector_store_id = "vec-" + asset_id;
  record.asset_id = std::move(asset_id);
  record.model_profile_id = std::move(profile);
  record.model_version = std::move(version);
  record.modality = std::move(modality);
  // Read before `vector` is moved from, or the dimension would no longer match the stored data.
  record.embedding_dim = vector.size();
  record.vector = std::move(vector);
  return record;
}

// The compact line the store writes for `records` (with its line feed).
inline std::string batch_line(const std::vector<VectorRecord>& records) {
  std::vector<VectorRecordView> views;
  for (const VectorRecord& r : records) views.push_back(view_of(r));
  std::string out;
  // An empty `records` still reaches the serializer, and the line feed is added regardless.
  serialize_vector_records_object(views, out);
  out.push_back('\n');
  return out;
}

}  // namespace qv::testing
