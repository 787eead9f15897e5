// Listing the libraries as source folders and loading the library state; see
// source_folders.h.
#include "catalogue/source_folders.h"

#include <algorithm>
#include <cstdint>

#include "catalogue/asset_counts.h"
#include "catalogue/indexing_summary.h"
#include "catalogue/query.h"

namespace qv::catalogue {
namespace {

// The counters come from the merge of asset_counts.h, which uses the same
// has-a-usable-vector rule as the indexing summary, so the per-folder counts
// and the library-wide counter agree. The scan job is looked up by its key
// in a subquery of its own, which SQLite plans as a search whatever its
// statistics say (joined, with statistics of a one-file catalogue, it read
// every job once per library).
constexpr std::string_view kSourceFolderSql =
    "SELECT lib.id, lib.name, lib.root_path, lib.status, COALESCE((SELECT job.status FROM index_jobs job"
    " WHERE job.id = 'scan-' || lib.id AND job.job_type = 'scan_library'), '') FROM libraries lib"
    " WHERE lib.status IN ('active', 'missing') ORDER BY lib.updated_at DESC, lib.name ASC";

Result<std::vector<SourceFolder>> list_folders_with(Connection& conn, const AssetCounts& counts) {
  return query_rows(conn, kSourceFolderSql, {}, [&counts](Row& row) -> Result<SourceFolder> {
    QV_TRY(auto id, row.try_get<std::string>(0));
    const auto found = counts.libraries.find(id);
    return map_source_folder_row(row, found != counts.libraries.end() ? found->second : LibraryAssetCounts{});
  });
}

}  // namespace

std::string source_folder_status(std::string_view library_status, std::string_view scan_job_status) {
  if (library_status == "missing") return "missing";
  if (scan_job_status == "error") return "error";
  if (scan_job_status == "queued" || scan_job_status == "running") return "queued";
  if (scan_job_status == "paused") return "paused";
  if (scan_job_status == "completed") return "ready";
  if (library_status == "paused") return "paused";
  return "queued";
}

Result<SourceFolder> map_source_folder_row(Row& row, const LibraryAssetCounts& counts) {
  SourceFolder folder;
  QV_TRY(folder.id, row.try_get<std::string>(0));
  QV_TRY(folder.name, row.try_get<std::string>(1));
  QV_TRY(folder.path, row.try_get<std::string>(2));
  QV_TRY(auto library_status, row.try_get<std::string>(3));
  QV_TRY(auto scan_job_status, row.try_get<std::string>(4));
  folder.size_label = kSavedSizeLabel;
  folder.selected = true;
  folder.status = source_folder_status(library_status, scan_job_status);
  folder.discovered = counts.discovered;
  folder.indexed = counts.indexed;
  return folder;
}

Result<std::vector<SourceFolder>> list_source_folders(Connection& conn) {
  QV_TRY(AssetCounts counts, count_assets(conn, AssetCountScope::kLibraries));
  return list_folders_with(conn, counts);
}

Result<std::vector<SourceFolder>> list_source_folders(const std::filesystem::path& catalogue_path) {
  QV_TRY(Connection conn, open_connection(catalogue_path));
  return list_source_folders(conn);
}

Result<LibraryState> load_library_state(Connection& conn, std::string_view priority_strategy) {
  QV_TRY(AssetCounts counts, count_assets(conn, AssetCountScope::kLibrariesAndSummary));
  LibraryState state;
  QV_TRY(state.source_folders, list_folders_with(conn, counts));
  QV_TRY(state.indexing_summary, load_indexing_summary(conn, priority_strategy, counts));
  return state;
}

Result<LibraryState> load_library_state(const std::filesystem::path& catalogue_path,
                                        std::string_view priority_strategy) {
  QV_TRY(Connection conn, open_connection(catalogue_path));
  return load_library_state(conn, priority_strategy);
}

}  // namespace qv::catalogue
