// The strict reader of vector records, batches and shards: every form the
// file format allows, with the JSON reader's failure texts. The file loader
// (vector_file) uses it for every line or shard the fast parser
// (fast_batch_parser) does not take, so both always agree.
//
//   - keys exact and case-sensitive, in any order; unknown keys skipped;
//   - every record key required ("missing field `vector`"), none twice
//     ("duplicate field `assetId`"); the same for `records`;
//   - `embeddingDim` a non-negative JSON integer (768.0, -1 and 7.68e2 fail);
//   - `vector` an array of numbers, each rounded once to the nearest f32
//     (beyond the f32 range: infinite); null or anything else fails;
//   - a record may be an array of its seven values in key order, a batch or
//     shard an array holding the record array;
//   - nothing but white space after the value.
//
// Thread rule: pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/json_value.h"
#include "core/result.h"
#include "vectors/vector_record.h"

namespace qv::vectors {

enum class VectorRecordField {
  kVectorStoreId,
  kAssetId,
  kModelProfileId,
  kModelVersion,
  kModality,
  kEmbeddingDim,
  kVector,
};

// The field a key names, or nullopt for an unknown key.
std::optional<VectorRecordField> match_vector_record_field(std::string_view key);
// The key of a field, as written.
std::string_view vector_record_key(VectorRecordField field);

Result<VectorRecord> deserialize_vector_record(const JsonValue& value);
Result<VectorAppendBatch> deserialize_vector_append_batch(const JsonValue& value);
Result<VectorShard> deserialize_vector_shard(const JsonValue& value);

// Parse and decode in one step; the failure is the reader's text.
Result<VectorAppendBatch> read_vector_append_batch(std::string_view text);
Result<VectorShard> read_vector_shard(std::string_view text);

}  // namespace qv::vectors
