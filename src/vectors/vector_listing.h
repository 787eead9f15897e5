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
#include "vectors/vector_layout.h"

namespace qv::vectors {

// The shard <S>.json (when it is a regular file, links followed) and every
// file below the <S>.buckets folder, where S = vector_file_stem(modality,
// dimension). Neither present: empty. A walk failure is the error.
Result<std::vector<std::filesystem::path>> list_vector_files(const std::filesystem::path& version_folder,
                                                             std::string_view modality, std::uint64_t dimension);

// A listed vector file and its metadata (links followed).
struct ListedVectorFile {
  std::filesystem::path path;
  FileMetadata metadata;
};

// list_vector_files, then read_file_metadata of each listed file: the same
// files in the same order with their metadata, or the first error of either
// step. A warm search takes these on every query to check its cache, so the
// usual folder (files only, directly in the bucket folder) is read through
// one open folder: names read once, each file stated by its name within it,
// instead of a walk of path objects and a stat of every full path. Anything
// else (a subfolder, an entry whose type or metadata cannot be read, a folder
// that cannot be opened) takes the two steps as they are, so the answer and
// every error text stay theirs.
Result<std::vector<ListedVectorFile>> list_vector_files_with_metadata(const std::filesystem::path& version_folder,
                                                                     std::string_view modality,
                                                                     std::uint64_t dimension);

// Every .ndjson or .json file (any ASCII case) below `folder`, recursively, in
// the order the file system lists them; folders are entered by their own
// type (links to folders are not followed). A folder whose metadata cannot
// be read gives an empty list; one that cannot be listed, or an entry that
// cannot be read, gives the I/O error's text.
Result<std::vector<std::filesystem::path>> walk_vector_files(const std::filesystem::path& folder);

}  // namespace qv::vectors
