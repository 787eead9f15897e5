// The libraries as the front end lists them: `SourceFolder` records read from
// the catalogue with their display status and counters, and the whole
// `LibraryState` (folders plus the indexing counters). Used by the application
// core at start-up and after every change of the library set or of a scan.
//
// Thread rule: every operation opens its own connection(s); any thread may call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/asset_counts.h"
#include "catalogue/connection.h"
#include "catalogue/statement.h"
#include "core/records/library_state.h"
#include "core/result.h"

namespace qv::catalogue {

inline constexpr const char* kSavedSizeLabel = "Saved";

// The display status of a library from its own status and the status of its
// scan job (the empty text when it has none). First matching rule:
//   missing, any          -> "missing"
//   other,   error        -> "error"
//   other,   queued|running -> "queued"
//   other,   paused       -> "paused"
//   other,   completed    -> "ready"
//   paused,  anything else -> "paused"
//   other,   anything else -> "queued"
std::string source_folder_status(std::string_view library_status, std::string_view scan_job_status);

// One row of the listing query (id, name, root path, library status, scan
// job status) with the library's counts as a SourceFolder: size label
// "Saved", selected true. A column of another type fails with the reading
// layer's text.
Result<SourceFolder> map_source_folder_row(Row& row, const LibraryAssetCounts& counts);

// Every `active` and `missing` library, newest `updated_at` first, then by
// name (byte order). `discovered` counts distinct assets with a current
// location in the library, whatever their status; `indexed` those of them
// with a ready embedding of any profile. Configured connection.
Result<std::vector<SourceFolder>> list_source_folders(const std::filesystem::path& catalogue_path);
// The same on an open connection from open_connection.
Result<std::vector<SourceFolder>> list_source_folders(Connection& conn);

// list_source_folders and the indexing counters for `priority_strategy`, both
// from one taking of the per-asset counts (asset_counts.h). Nothing partial:
// any failure is returned alone.
// `isPaused` is false; the caller puts in its indexing control's state.
Result<LibraryState> load_library_state(const std::filesystem::path& catalogue_path,
                                        std::string_view priority_strategy);
// The same on an open connection from open_connection.
Result<LibraryState> load_library_state(Connection& conn, std::string_view priority_strategy);

}  // namespace qv::catalogue
