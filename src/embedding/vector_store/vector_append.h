// Adding finished embeddings to the vector store. The embedding run calls it
// once per flushed batch, before it records the batch in the catalogue.
//
// Records are checked first, all of them, and nothing is written when one
// fails:
//   | failure                                         | text                                          |
//   |-------------------------------------------------|-----------------------------------------------|
//   | vectorStoreId or assetId blank (Unicode spaces) | "vector record requires ids"                  |
//   | embeddingDim 0 or != number of components       | "vector dimension mismatch for asset {assetId}"|
//   | a NaN or infinite component                     | "vector contains non-finite values for {assetId}" |
// Then records are grouped by (profile, version, modality, dimension, bucket),
// the texts as they stand, groups in ascending order; each group becomes
// exactly one line at the end of its bucket file, records in input order.
// A group that fails ends the call: groups before it stay appended, none
// after it is written.
//
// Thread rule: any thread; file changes are ordered by the store's writer
// mutex (vector_file_writer.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/result.h"
#include "embedding/vector_store/vector_record.h"

namespace qv {

// The number of records written (all of them), or an error text.
Result<std::uint64_t> append_vector_records(const std::filesystem::path& store_root,
                                            std::span<const VectorRecord> records);

}  // namespace qv
