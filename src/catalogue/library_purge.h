// Taking libraries out of the catalogue: removal of one library by the user,
// and the purge of every library left out of the chosen set. Both drop the
// search data (thumbnail, embedding, job, view and collection rows) of the
// assets no remaining library holds; the two listings name those assets and
// their thumbnail files beforehand, so the caller can delete the files and the
// stored vectors, which live outside the catalogue. Used by the remove and
// folder-choice commands and by the start-up maintenance.
//
// Calling order: list_library_only_files, remove_library, then delete the
// listed files and vectors; list_inactive_library_files, purge_inactive_libraries,
// then delete. The lists must be taken first: afterwards they come back empty.
//
// Invariants:
//   1. Rows of `libraries`, `asset_locations` and `assets` are never deleted;
//      statuses and `is_current` change. Keyword-index rows stay and are
//      hidden by the visible-asset rule.
//   2. A library whose status is "active" or "missing" holds its assets: an
//      asset with a current location in such a library keeps its search data.
//      A missing library (an unplugged drive) is never purged; it waits to be
//      found again or removed by the user (library_set.h, invariant 2).
//   3. The set of assets to drop is computed once into a temporary table and
//      every update and delete refers to it.
//
// Thread rule: each call opens its own plain connection; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/connection.h"
#include "core/result.h"

namespace qv::catalogue {

// What a removal or purge will drop, listed before the change.
struct LibraryFiles {
  std::vector<std::string> asset_ids;        // distinct, ascending
  std::vector<std::string> thumbnail_paths;  // distinct `thumb_path` values of those assets, whatever
                                             // the thumbnail's status; a failed thumbnail gives ""

  // The thumbnail paths that name a file: `thumbnail_paths` without "". A
  // caller that deletes files must use these: an empty path would name the
  // working directory or, joined to the thumbnails folder, the folder itself.
  std::vector<std::string> deletable_thumbnail_paths() const;

  bool operator==(const LibraryFiles&) const = default;
};

// The library-only assets of the library: current there, and not current in
// any other active or missing library; with their thumbnail paths.
Result<LibraryFiles> list_library_only_files(const std::filesystem::path& catalogue_path,
                                             std::string_view library_id);
// The same on an open connection.
Result<LibraryFiles> list_library_only_files(Connection& conn, std::string_view library_id);

// In one transaction: the library becomes "removed" and all its locations not
// current; every asset of the catalogue without a current location becomes
// "removed"; the library-only assets (computed first) lose their thumbnail,
// embedding, job, view and collection rows; the library's scan job goes and
// its unresolved error items are resolved. An unknown id changes no library
// but still removes every asset without a current location.
Status remove_library(const std::filesystem::path& catalogue_path, std::string_view library_id);
// The same on an open connection.
Status remove_library(Connection& conn, std::string_view library_id);

// Every asset id the catalogue holds, whatever its status, ascending: what
// files and vector records outside the catalogue may belong to.
Result<std::vector<std::string>> list_all_asset_ids(const std::filesystem::path& catalogue_path);

// The assets a purge would drop: located (current or not) in a library that
// is neither active nor missing (so paused or removed), and not current in
// any active or missing library; with their thumbnail paths. Two empty lists
// when no library is paused.
Result<LibraryFiles> list_inactive_library_files(const std::filesystem::path& catalogue_path);
// The same on an open connection.
Result<LibraryFiles> list_inactive_library_files(Connection& conn);

// When some library is "paused", in one transaction: every library neither
// active nor missing becomes "removed" with its current locations made not
// current; the assets of list_inactive_library_files (computed first) become
// "removed" and lose their thumbnail, embedding, job, view and collection
// rows; the scan jobs of those libraries go; their unresolved error items,
// and those of the dropped assets, are resolved. Nothing changes when no
// library is paused.
Status purge_inactive_libraries(const std::filesystem::path& catalogue_path);
// The same on an open connection.
Status purge_inactive_libraries(Connection& conn);

}  // namespace qv::catalogue
