// Reading one vector file: a bucket file (.ndjson, one batch per line) or a
// shard (.json, one object). Used by the file cache (vector_file_cache), the
// removal (vector_removal) and tests; the search reads through the cache.
//
// Line rules of bucket files: lines split at LF, one CR before the LF
// dropped, each line trimmed of Unicode white space, empty lines skipped,
// lines numbered from 1 counting every line. The first line that does not
// read fails the whole file with
//   "failed to parse vector append batch {line} in {path}: {reader's text}".
// A last line without its line feed that does not read is an append that a
// killed process never finished (the write stopped at a page boundary): it
// is left out, as if it had never been written, and the next append or
// removal cuts it off. An unterminated last line that reads is kept.
// A shard that does not read fails with the reader's text alone. A file whose
// metadata cannot be read (missing, for one) loads as no records.
//
// Each line or shard is tried with the compact fast parser first and read by
// the strict reader when the fast parser declines it.
//
// Thread rule: pure over the file system; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "vectors/vector_block.h"
#include "vectors/vector_record.h"

namespace qv::vectors {

enum class VectorFileKind {
  kBuckets,  // .ndjson: one batch per line
  kShard,    // anything else: one shard object
};

VectorFileKind vector_file_kind(const std::filesystem::path& path);

// The records of one file in file order, or an error text.
Result<std::vector<VectorRecord>> load_vector_file(const std::filesystem::path& path);

// The same reading, into a block (the form the caches keep).
Result<std::shared_ptr<const VectorBlock>> load_vector_block(const std::filesystem::path& path);

// The length of the part of bucket-file content that loads: all of it, or
// all but an unterminated last line that does not read.
std::size_t complete_bucket_content_length(std::string_view content);

// Whether `tail`, the text after a bucket file's last line feed, reads as a
// line (a blank one included).
bool unterminated_bucket_tail_reads(std::string_view tail);

// Reads file content already in memory. `display_path` names the file in
// failure texts. Bucket content must be valid UTF-8 (the file loader checks).
Result<std::shared_ptr<const VectorBlock>> parse_vector_file_content(std::string_view content, VectorFileKind kind,
                                                                     std::string_view display_path);

}  // namespace qv::vectors
