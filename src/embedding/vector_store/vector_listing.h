// Finding vector files: the files of one version folder, modality and
// dimension in reading order (for the search), and every vector file below a
// folder (for the removal).
//
// Reading order: the shard file first, then the bucket files in ascending
// path order (00.ndjson ... 63.ndjson), whatever order the file system lists
// them in. Appends add lines at the end of bucket files, so a later record of
// an asset always comes later in this order.
//
// Thread rule: pure over the file system; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qv::vectors {

// The shard <S>.json (when it is a regular file, links followed) and every
// file below the <S>.buckets folder, where S = vector_file_stem(modality,
// dimension). Neither present: empty. A walk failure is the error.
Result<std::vector<std::filesystem::path>> list_vector_files(const std::filesystem::path& version_folder,
                                                             std::string_view modality, std::uint64_t dimension);

// Every .ndjson or .json file (any ASCII case) below `folder`, recursively, in
// the order the file system lists them; folders are entered by their own
// type (links to folders are not followed). A folder whose metadata cannot
// be read gives an empty list; one that cannot be listed, or an entry that
// cannot be read, gives the I/O error's text.
Result<std::vector<std::filesystem::path>> walk_vector_files(const std::filesystem::path& folder);

}  // namespace qv::vectors
