// The application's data folders beside the catalogue, and the two ways the
// application core deletes files in them: emptying a whole folder (the factory
// reset) and deleting the files of purged assets (the start-up maintenance and
// the library commands).
//
//   <appDataDir>/zendrithai.sqlite3   the catalogue (never touched here)
//   <appDataDir>/thumbnails           one JPEG per asset
//   <appDataDir>/vectors              the vector store
//   <appDataDir>/embedding-proxies    reduced copies of large images
//   <appDataDir>/models               installed models
//
// Safety rules, whatever the catalogue holds:
//   1. Deleting files of purged assets removes only entries that lie directly
//      in the thumbnails folder (its real path) and proxies named after the
//      asset in the proxies folder; a thumbnail path the catalogue holds that
//      points elsewhere, or at a folder, is left alone.
//   2. Emptying a folder never follows a symbolic link inside it: the link
//      itself is removed, the place it points to is not entered.
//
// Thread rule: no lock; any thread. The vector store orders its own writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalogue/library_purge.h"
#include "core/records/database_status.h"
#include "core/result.h"
#include "vectors/vector_store.h"

namespace qv::app {

inline constexpr const char* kEmbeddingProxiesFolderName = "embedding-proxies";

// <appDataDir>/embedding-proxies (beside the vectors folder).
std::filesystem::path embedding_proxies_dir(const DatabaseStatus& status);

// Called with each entry clear_data_directory reaches, at every depth, before
// it looks at the entry (tests: another writer removes entries there).
using EntryObserver = std::function<void(const std::filesystem::path& entry)>;

// Empties `dir` and makes sure it exists afterwards:
//   - something at `dir` that is not a directory (a link to a directory
//     counts as one): "{dir} is not a directory";
//   - each entry is removed: a directory that is not a link with everything
//     in it, anything else (files, links) as a file; a listing or removal
//     failure ends the call with the system's text, entries removed before
//     stay removed. An entry that is gone by the time it is reached (another
//     writer deleted or renamed it after the listing) counts as removed;
//   - finally the folder and its missing parents are created (system text on
//     failure).
Status clear_data_directory(const std::filesystem::path& dir, const EntryObserver& before_each = {});

// Deletes what purged assets leave outside the catalogue: the listed
// thumbnail files that lie in the thumbnails folder, the assets' embedding
// proxies, and their vectors. Every failure is ignored (the rows are already
// gone; a file left behind is only wasted space).
void purge_asset_files(const DatabaseStatus& status, vectors::VectorStore& store,
                       const catalogue::LibraryFiles& files);

// What purge_orphan_files took away.
struct OrphanCounts {
  std::uint64_t thumbnail_files = 0;
  std::uint64_t vector_records = 0;
  // Found on the way (the listing reads every vector file): the vector files
  // holding repeated records, for VectorStore::remove_duplicates_in.
  std::vector<std::filesystem::path> files_with_duplicates;
};

// Deletes what belongs to no asset of the catalogue (a factory reset or a
// purge cut short leaves such files for good): "<asset id>.jpg" files that
// lie directly in the thumbnails folder, and vector records, whose asset id
// the catalogue does not hold. Both are listed before the catalogue is read,
// and an asset's row is written before its thumbnail and its vectors, so a
// scan or embedding run working meanwhile never loses what it has just made.
// Temporary files another (killed) process left ("<name>.tmp-<pid>-<n>")
// are removed too, this process's own are not; failures there are ignored.
// Other files (links, folders) are left alone. The first
// failure to list or remove ends the call with its text.
// `stop` (when given) is asked before each pass and between files: once it
// answers true the call ends with what it took away so far (the rest waits
// for the next start).
Result<OrphanCounts> purge_orphan_files(const DatabaseStatus& status, vectors::VectorStore& store,
                                        const vectors::StopAsked& stop = {});

}  // namespace qv::app
