// The library set as the catalogue holds it: saving the user's choice of
// folders, the library statuses that the folder watcher moves, and the check
// for libraries waiting to be purged. Used by the folder-choice command, the
// start-up maintenance, the folder watcher and library_purge.cpp.
//
// Library statuses (the `status` column of `libraries`):
//
//   (none) --choice--> active --next choice leaves it out--> paused --purge--> removed
//                        |  ^                                   |
//        watcher: root   |  | root back / relocated / chosen    | watcher: root gone
//        gone            v  |                                   v
//                       missing <-------------------------------+
//
//   Any status --remove_library--> removed; removed --chosen again--> active.
//
// Invariants:
//   1. A `libraries` row is never deleted outside a factory reset; a library
//      chosen again reuses its row and keeps its `created_at`.
//   2. A `missing` library is not purged: an unplugged drive must not cost the
//      user its thumbnails, embeddings and vectors. Only `paused` libraries
//      (left out of the chosen set by the user) and earlier `removed` ones are
//      purged (library_purge.h).
//   3. Every status change sets `updated_at`, which moves the library to the
//      top of the source-folder list.
//
// Thread rule: every operation opens its own connection; any thread may call.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "catalogue/connection.h"
#include "core/records/library_state.h"
#include "core/result.h"

namespace qv::catalogue {

// Makes `folders` the library set, in one transaction on a plain connection:
// every library becomes `paused`, then each folder (in order; reads its `id`,
// `name` and `path`) is upserted `active` with the new name and root, keeping
// an existing row's `created_at`. A failure rolls everything back and returns
// SQLite's text.
Status save_library_selection(const std::filesystem::path& catalogue_path, const std::vector<SourceFolder>& folders);
// The same on an open connection.
Status save_library_selection(Connection& conn, const std::vector<SourceFolder>& folders);

// True when some library is neither `active` nor `removed` (so `paused` or
// `missing`). One existence query on the caller's connection.
Result<bool> has_inactive_libraries(Connection& conn);

// True when some library is `paused`: the libraries a purge would act on.
// Missing libraries do not count (invariant 2).
Result<bool> has_paused_libraries(Connection& conn);

// Marks the library `missing` unless it is already `missing` or `removed`.
// Returns whether a row changed (false for an unknown id).
Result<bool> mark_library_missing(const std::filesystem::path& catalogue_path, std::string_view library_id);
// The same on an open connection.
Result<bool> mark_library_missing(Connection& conn, std::string_view library_id);

// Marks a `missing` library `active` again. Returns whether a row changed.
Result<bool> mark_library_found(const std::filesystem::path& catalogue_path, std::string_view library_id);
// The same on an open connection.
Result<bool> mark_library_found(Connection& conn, std::string_view library_id);

}  // namespace qv::catalogue
