// Compact JSON writing of vector records (see vector_record.h).
#include "vectors/vector_record.h"

#include "core/json_writer.h"

namespace qv::vectors {

// Converts records between owning and borrowed form and writes them as compact JSON onto the end
// of a caller's string. view_of turns an owned record into a view without copying its texts or
// floats, and the serializers work on views, so owned records and records read out of a block go
// through one writer. to_record and to_vector go the other way and copy everything, so their
// result outlives the memory the view points into.
std::vector<float> StridedFloats::to_vector() const {
  std::vector<float> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back((*this)[i]);
  return out;
}

VectorRecord VectorRecordView::to_record() const {
  return VectorRecord{std::string(vector_store_id), std::string(asset_id), std::string(model_profile_id),
                      std::string(model_version),   std::string(modality), embedding_dim,
                      vector.to_vector()};
}

// The view must not outlive `record` or be used after its strings or vector change. Stride 1: an
// owned vector is contiguous.
VectorRecordView view_of(const VectorRecord& record) {
  return VectorRecordView{record.vector_store_id,
                          record.asset_id,
                          record.model_profile_id,
                          record.model_version,
                          record.modality,
                          record.embedding_dim,
                          StridedFloats{record.vector.data(), record.vector.size(), 1}};
}

void serialize_vector_record(const VectorRecordView& record, std::string& out) {
  out += "{\"vectorStoreId\":";
  append_json_string(out, record.vector_store_id);
  out += ",\"assetId\":";
  append_json_string(out, record.asset_id);
  out += ",\"modelProfileId\":";
  append_json_string(out, record.model_profile_id);
  out += ",\"modelVersion\":";
  append_json_string(out, record.model_version);
  out += ",\"modality\":";
  append_json_string(out, record.modality);
  out += ",\"embeddingDim\":";
  out += std::to_string(record.embedding_dim);
  out += ",\"vector\":[";
  for (std::size_t i = 0; i < record.vector.size(); ++i) {
    if (i != 0) out.push_back(',');
    // Indexing applies the stride: with stride 4, component 2 comes from first[8].
    append_json_float(out, record.vector[i]);
  }
  out += "]}";
}

// An empty span gives {"records":[]}.
void serialize_vector_records_object(std::span<const VectorRecordView> records, std::string& out) {
  out += "{\"records\":[";
  bool first = true;
  for (const VectorRecordView& record : records) {
    if (!first) out.push_back(',');
    first = false;
    serialize_vector_record(record, out);
  }
  out += "]}";
}

}  // namespace qv::vectors
