// The bodies of the library commands: choosing folders (adding to the library
// set and purging what the catalogue no longer keeps), listing assets,
// removing a library, cleaning missing assets and relocating a library.
//
// Folder choice merge rules (folder keys: core/ids.h library_folder_key):
//   - the current libraries stay, in their order; of two with one key the
//     first wins;
//   - a chosen root that repeats a kept key, lies strictly inside one, or
//     contains one, is dropped without a message; so is a later chosen root
//     inside or around an earlier one;
//   - a root whose key is empty is skipped;
//   - every catalogue library outside the merged list is paused, then purged
//     with its thumbnails and vectors.
// The current libraries are the state's list joined with every active or
// missing library of the catalogue: a state that never loaded its list (a
// failed start-up load) must not make one choice purge every library.
//
// Thread rule: the dispatcher's thread; the AppState lock is taken only for
// copies and the final store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/argument_records.h"
#include "app/read_connections.h"
#include "catalogue/library_purge.h"
#include "catalogue/listing_positions.h"
#include "core/records/asset_result.h"
#include "core/records/database_status.h"
#include "core/records/library_state.h"
#include "core/result.h"
#include "vectors/vector_store.h"
#include "state/app_state.h"

namespace qv::app {


// The SourceFolder made for a newly chosen root.
SourceFolder new_source_folder(const std::string& path);

// The merged library list: `current` kept (first of each key), then each of
// `chosen` that meets no kept or earlier accepted key.
std::vector<SourceFolder> merge_library_roots(const std::vector<SourceFolder>& current,
                                              const std::vector<std::string>& chosen);

// purge_asset_files of data_folders.h on `vectors`, the process's store (its
// writer lock orders removals against appends); none: a store on the vector
// folder.
void purge_asset_files(const DatabaseStatus& database, const catalogue::LibraryFiles& files,
                       vectors::VectorStore* vectors);

Result<std::vector<SourceFolder>> choose_folders(state::AppState& state, const DatabaseStatus& database,
                                                 const std::vector<std::string>& paths,
                                                 const AddLibraryOptions& options, vectors::VectorStore* vectors);

// The page through `positions` when given (catalogue::list_assets), so the
// grid's next page is read from where its last one ended (or from where the
// listing's order table says), on a connection of `connections` when given:
// a kept connection keeps the listing's pages cached between pages.
Result<std::vector<AssetResult>> list_library_assets(const DatabaseStatus& database,
                                                     std::optional<std::uint64_t> limit,
                                                     std::optional<std::uint64_t> offset,
                                                     catalogue::ListingPositions* positions,
                                                     ReadConnectionPools* connections = nullptr);

Result<LibraryState> remove_folder_index(state::AppState& state, const DatabaseStatus& database,
                                         const std::string& library_id, vectors::VectorStore* vectors);

Result<LibraryState> clean_missing_assets(state::AppState& state, const DatabaseStatus& database);

Result<LibraryState> relocate_folder(state::AppState& state, const DatabaseStatus& database,
                                     const std::string& library_id, const std::string& new_path);

}  // namespace qv::app
