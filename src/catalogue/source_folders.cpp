// Listing the libraries as source folders and loading the library state; see
// source_folders.h.
#include "catalogue/source_folders.h"

#include <algorithm>
#include <cstdint>

#include "catalogue/embedding_sql.h"
#include "catalogue/indexing_summary.h"
#include "catalogue/query.h"

namespace qv::catalogue {
namespace {

// "indexed" uses the same has-a-usable-vector rule as the indexing summary, so
// the per-folder counts and the library-wide counter agree.
std::string source_folder_query() {
  return "SELECT lib.id, lib.name, lib.root_path, lib.status, COALESCE(job.status, ''), "
         "(SELECT COUNT(DISTINCT cur.asset_id) FROM asset_locations cur "
         "  WHERE cur.library_id = lib.id AND cur.is_current = 1), "
         "(SELECT COUNT(DISTINCT cur.asset_id) FROM asset_locations cur "
         "  WHERE cur.library_id = lib.id AND cur.is_current = 1 AND " +
         sql::has_usable_vector("cur.asset_id") +
         ") "
         "FROM libraries lib "
         "LEFT JOIN index_jobs job ON job.id = 'scan-' || lib.id AND job.job_type = 'scan_library' "
         "WHERE lib.status IN ('active', 'missing') "
         "ORDER BY lib.updated_at DESC, lib.name ASC";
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

Result<SourceFolder> map_source_folder_row(Row& row) {
  SourceFolder folder;
  QV_TRY(folder.id, row.try_get<std::string>(0));
  QV_TRY(folder.name, row.try_get<std::string>(1));
  QV_TRY(folder.path, row.try_get<std::string>(2));
  QV_TRY(auto library_status, row.try_get<std::string>(3));
  QV_TRY(auto scan_job_status, row.try_get<std::string>(4));
  QV_TRY(auto discovered, row.try_get<std::int64_t>(5));
  QV_TRY(auto indexed, row.try_get<std::int64_t>(6));
  folder.size_label = kSavedSizeLabel;
  folder.selected = true;
  folder.status = source_folder_status(library_status, scan_job_status);
  folder.discovered = static_cast<std::uint64_t>(std::max<std::int64_t>(discovered, 0));
  folder.indexed = static_cast<std::uint64_t>(std::max<std::int64_t>(indexed, 0));
  return folder;
}

Result<std::vector<SourceFolder>> list_source_folders(Connection& conn) {
  return query_rows(conn, source_folder_query(), {}, [](Row& row) { return map_source_folder_row(row); });
}

Result<std::vector<SourceFolder>> list_source_folders(const std::filesystem::path& catalogue_path) {
  QV_TRY(Connection conn, open_connection(catalogue_path));
  return list_source_folders(conn);
}

Result<LibraryState> load_library_state(Connection& conn, std::string_view priority_strategy) {
  LibraryState state;
  QV_TRY(state.source_folders, list_source_folders(conn));
  QV_TRY(state.indexing_summary, load_indexing_summary(conn, priority_strategy));
  return state;
}

Result<LibraryState> load_library_state(const std::filesystem::path& catalogue_path,
                                        std::string_view priority_strategy) {
  QV_TRY(Connection conn, open_connection(catalogue_path));
  return load_library_state(conn, priority_strategy);
}

}  // namespace qv::catalogue
