// Pointing a library at the folder it was moved to: the library keeps its id
// and becomes active, and the paths of its current files are carried over
// from the old root to the new one. Assets keep their ids, thumbnails,
// embeddings and keyword-index rows (those keep the old paths until the next
// scan refreshes them). Used by the relocate command and by the folder
// watcher when it finds a vanished root elsewhere.
//
// Thread rule: each call opens its own plain connection; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "catalogue/connection.h"
#include "catalogue/statement.h"
#include "core/result.h"

namespace qv::catalogue {

inline constexpr const char* kLibraryNotFoundMessage = "library not found";
inline constexpr const char* kNewFolderNotReadableMessage = "new folder is not readable";
inline constexpr const char* kFallbackLibraryName = "Folder";

// The library's root path; absent when no row has the id.
Result<std::optional<std::string>> query_library_root(Connection& conn, std::string_view library_id);

// One row (location id, path) of a library's current locations.
Result<std::pair<std::string, std::string>> map_location_path_row(Row& row);

// The display name of a root: its last "/"-separated component ("." and
// empty components are passed over), or "Folder" when there is none (the
// file-system root) or it is "..".
std::string library_name_from_root(std::string_view root);

// Moves the library to `new_root`:
//   - "library not found" when no library has the id (checked first);
//   - "new folder is not readable" when `new_root` is not an existing folder
//     (links followed; a path that cannot be examined counts as none);
//   - otherwise, in one transaction, the library gets the new name
//     (library_name_from_root), `root_path` = `new_root` exactly as given,
//     status "active"; each of its current locations that lies inside the old
//     root (relative_components_within: separators "\" or "/" and letter case
//     ignored) gets the new root, "/" and its components joined with "/". A
//     "/" is only added when the new root does not end with one. Locations
//     outside the old root, and locations not current, are left alone.
// Any failure rolls back: the library and its locations are unchanged.
Status relocate_library(const std::filesystem::path& catalogue_path, std::string_view library_id,
                        std::string_view new_root);
// The same on an open connection.
Status relocate_library(Connection& conn, std::string_view library_id, std::string_view new_root);

}  // namespace qv::catalogue
