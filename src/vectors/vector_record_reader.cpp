// Strict decoding of vector records, batches and shards (see vector_record_reader.h).
#include "vectors/vector_record_reader.h"

#include <array>

#include "core/json_decode.h"
#include "core/json_reader.h"

namespace qv::vectors {
namespace {

// Turns JSON text or parsed values into records, batches and shards. The text functions parse
// first and hand the value to the matching decoder; batches and shards share
// decode_records_object, which decodes each list element as a VectorRecord. This table must keep
// the order of the VectorRecordField enumerators, because lookups in both directions cast between
// position and enumerator.
constexpr std::array<std::string_view, 7> kRecordKeys = {
    "vectorStoreId", "assetId", "modelProfileId", "modelVersion", "modality", "embeddingDim", "vector",
};

Result<std::vector<VectorRecord>> decode_records(const JsonValue& value) {
  return json::as_list(value, [](const JsonValue& element) { return deserialize_vector_record(element); });
}

// Batches and shards share one shape under different names.
Result<std::vector<VectorRecord>> decode_records_object(const JsonValue& value, std::string_view name) {
  std::vector<VectorRecord> records;
  json::RecordReader reader(name);
  // The handler fills the local `records` while read runs below, so the list is returned only once
  // read has succeeded.
  reader.required("records", [&](const JsonValue& v) { return json::assign(records, decode_records(v)); });
  QV_TRY_STATUS(reader.read(value));
  return records;
}

}  // namespace

// The match is exact, so "AssetId" gives nullopt. The position found is the enumerator:
// "embeddingDim" sits at index 5, which is kEmbeddingDim.
std::optional<VectorRecordField> match_vector_record_field(std::string_view key) {
  for (std::size_t i = 0; i < kRecordKeys.size(); ++i) {
    if (kRecordKeys[i] == key) return static_cast<VectorRecordField>(i);
  }
  return std::nullopt;
}

std::string_view vector_record_key(VectorRecordField field) { return kRecordKeys[static_cast<std::size_t>(field)]; }

Result<VectorRecord> deserialize_vector_record(const JsonValue& value) {
  VectorRecord record;
  json::RecordReader reader("VectorRecord");
  auto key = [](VectorRecordField f) { return vector_record_key(f); };
  // Keep these calls in key table order: a record written as an array has no keys, so its values
  // can be told apart only by position.
  reader
      .required(key(VectorRecordField::kVectorStoreId),
                [&](const JsonValue& v) { return json::assign(record.vector_store_id, json::as_string(v)); })
      .required(key(VectorRecordField::kAssetId),
                [&](const JsonValue& v) { return json::assign(record.asset_id, json::as_string(v)); })
      .required(key(VectorRecordField::kModelProfileId),
                [&](const JsonValue& v) { return json::assign(record.model_profile_id, json::as_string(v)); })
      .required(key(VectorRecordField::kModelVersion),
                [&](const JsonValue& v) { return json::assign(record.model_version, json::as_string(v)); })
      .required(key(VectorRecordField::kModality),
                [&](const JsonValue& v) { return json::assign(record.modality, json::as_string(v)); })
      .required(key(VectorRecordField::kEmbeddingDim),
                [&](const JsonValue& v) { return json::assign(record.embedding_dim, json::as_u64(v)); })
      .required(key(VectorRecordField::kVector),
                [&](const JsonValue& v) { return json::assign(record.vector, json::as_f32_list(v)); });
  // Nothing here compares embeddingDim with the vector's length. A record where the two differ
  // still decodes, and cosine_score later gives no hit for it.
  QV_TRY_STATUS(reader.read(value));
  return record;
}

Result<VectorAppendBatch> deserialize_vector_append_batch(const JsonValue& value) {
  QV_TRY(auto records, decode_records_object(value, "VectorAppendBatch"));
  return VectorAppendBatch{std::move(records)};
}

Result<VectorShard> deserialize_vector_shard(const JsonValue& value) {
  QV_TRY(auto records, decode_records_object(value, "VectorShard"));
  return VectorShard{std::move(records)};
}

Result<VectorAppendBatch> read_vector_append_batch(std::string_view text) {
  QV_TRY(JsonValue value, parse_json(text));
  return deserialize_vector_append_batch(value);
}

Result<VectorShard> read_vector_shard(std::string_view text) {
  QV_TRY(JsonValue value, parse_json(text));
  return deserialize_vector_shard(value);
}

}  // namespace qv::vectors
