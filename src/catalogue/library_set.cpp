// Saving the library set and moving single libraries between statuses; see
// library_set.h.
#include "catalogue/library_set.h"

#include "catalogue/query.h"
#include "catalogue/transaction.h"

namespace qv::catalogue {

// Pauses everything and then reactivates the chosen folders, so whatever is still paused at the
// end was left out. With A and B stored and B and C chosen, A ends paused, B active and C is added
// as active. An empty list leaves every library paused.
Status save_library_selection(Connection& conn, const std::vector<SourceFolder>& folders) {
  return in_write_transaction(conn, [&]() -> Status {
    // Has no condition, so missing and removed libraries become paused too unless they are among
    // the folders.
    QV_TRY_STATUS(execute(conn, "UPDATE libraries SET status = 'paused', updated_at = datetime('now')"));
    // A known id keeps its row and `created_at`, while name, root, status and `updated_at` are
    // replaced. If an id occurs twice in the list, the later folder wins.
    QV_TRY(Statement upsert, Statement::prepare(conn,
        "INSERT INTO libraries (id, name, root_path, status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'active', datetime('now'), datetime('now')) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, root_path = excluded.root_path, "
        "status = 'active', updated_at = excluded.updated_at"));
    for (const SourceFolder& folder : folders) {
      QV_TRY_STATUS(upsert.bind_all({folder.id, folder.name, folder.path}));
      QV_TRY_STATUS(upsert.run_to_end());
      upsert.reset();
    }
    return {};
  });
}

Status save_library_selection(const std::filesystem::path& catalogue_path, const std::vector<SourceFolder>& folders) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return save_library_selection(conn, folders);
}

Result<bool> has_inactive_libraries(Connection& conn) {
  // Counts missing libraries as inactive but not removed ones, so this can be true while
  // has_paused_libraries is false.
  QV_TRY(auto found, query_optional_value<std::int64_t>(
                         conn, "SELECT 1 FROM libraries WHERE status NOT IN ('active', 'removed') LIMIT 1"));
  return found.has_value();
}

Result<bool> has_paused_libraries(Connection& conn) {
  QV_TRY(auto found, query_optional_value<std::int64_t>(conn, "SELECT 1 FROM libraries WHERE status = 'paused' LIMIT 1"));
  return found.has_value();
}

Result<bool> mark_library_missing(Connection& conn, std::string_view library_id) {
  // A paused library may become missing, which takes it out of reach of a purge; a removed one
  // stays removed. Repeating the call changes no row and returns false.
  QV_TRY(auto changed, execute(conn,
                               "UPDATE libraries SET status = 'missing', updated_at = datetime('now') "
                               "WHERE id = ?1 AND status NOT IN ('missing', 'removed')",
                               {library_id}));
  return changed > 0;
}

Result<bool> mark_library_missing(const std::filesystem::path& catalogue_path, std::string_view library_id) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return mark_library_missing(conn, library_id);
}

Result<bool> mark_library_found(Connection& conn, std::string_view library_id) {
  // Only a missing library is brought back, so finding the folder of a paused or removed one does
  // not reactivate it. False also covers an unknown id.
  QV_TRY(auto changed, execute(conn,
                               "UPDATE libraries SET status = 'active', updated_at = datetime('now') "
                               "WHERE id = ?1 AND status = 'missing'",
                               {library_id}));
  return changed > 0;
}

Result<bool> mark_library_found(const std::filesystem::path& catalogue_path, std::string_view library_id) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return mark_library_found(conn, library_id);
}

}  // namespace qv::catalogue
