// A fast reader for exactly the compact form the store writes:
//
//   {"records":[{"vectorStoreId":"..","assetId":"..","modelProfileId":"..",
//     "modelVersion":"..","modality":"..","embeddingDim":768,"vector":[0.5,..]},..]}
//
// keys in that order, no blanks, strings without escapes, components written
// as JSON floats (with '.' or an exponent). It parses straight into a
// VectorBlockBuilder without building a JSON tree. On any deviation from that
// form (blanks, escapes, other key orders, unknown keys, integer components,
// anything invalid) it rolls the builder back and reports false; the caller
// then reads the same text with the strict reader (vector_record_reader),
// which accepts every valid form and produces the failure texts. Numbers go
// through the same conversion as the strict reader, so the records are
// identical whichever reader took them.
//
// Thread rule: pure function over its arguments; any thread.
#pragma once

#include <string_view>

#include "vectors/vector_block.h"

namespace qv::vectors {

// Reads `text` (one batch line without its line end, or a whole shard; JSON
// white space around the object is allowed) into `builder`. True when the
// text was in the compact form and every record was added; false (builder
// unchanged) otherwise.
bool parse_compact_records(std::string_view text, VectorBlockBuilder& builder);

}  // namespace qv::vectors
