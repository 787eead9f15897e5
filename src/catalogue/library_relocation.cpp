// Relocation of a library to a new root; see library_relocation.h.
#include "catalogue/library_relocation.h"

#include <system_error>
#include <vector>

#include "catalogue/query.h"
#include "catalogue/transaction.h"
#include "core/path_helpers.h"

namespace qv::catalogue {
namespace {

// Uses the overload that reports through `error` instead of throwing, so a path that cannot be
// examined yields false rather than an exception.
bool is_existing_folder(std::string_view path) {
  if (path.empty()) return false;
  std::error_code error;
  bool folder = std::filesystem::is_directory(std::filesystem::path(std::string(path)), error);
  return folder && !error;
}

// The platform separator here is "/"; the stored paths of the old root may
// still use "\" and are read through relative_components_within.
std::string join_below_root(std::string_view new_root, const std::vector<std::string>& components) {
  // With components "2020" and "a.jpg", the root "/new" gives "/new/2020/a.jpg" and the root "/"
  // gives "/2020/a.jpg". With no components the result is the root with a trailing "/".
  std::string path(new_root);
  if (path.empty() || path.back() != '/') path += '/';
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) path += '/';
    path += components[i];
  }
  return path;
}

}  // namespace

Result<std::optional<std::string>> query_library_root(Connection& conn, std::string_view library_id) {
  // The result is nested: the outer optional tells whether a row exists, the inner one whether its
  // `root_path` is non-null. Both cases of absence end as an empty optional, so relocate_library
  // answers "library not found" to either.
  QV_TRY(auto root, query_optional_row(conn, "SELECT root_path FROM libraries WHERE id = ?1", {library_id},
                                       [](Row& row) { return row.try_get<std::optional<std::string>>(0); }));
  if (!root) return std::optional<std::string>();
  return std::move(*root);
}

Result<std::pair<std::string, std::string>> map_location_path_row(Row& row) {
  QV_TRY(auto id, row.try_get<std::string>(0));
  QV_TRY(auto path, row.try_get<std::string>(1));
  return std::pair<std::string, std::string>(std::move(id), std::move(path));
}

std::string library_name_from_root(std::string_view root) {
  std::string_view last;
  std::size_t start = 0;
  // The bound is inclusive so that the piece after a final "/" is visited too; `start` then passes
  // the size and the loop ends. "/media/photos/" splits into "", "media", "photos" and "", and the
  // last one kept is "photos".
  while (start <= root.size()) {
    std::size_t end = root.find('/', start);
    if (end == std::string_view::npos) end = root.size();
    std::string_view component = root.substr(start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  // A trailing ".." is not resolved against the component before it: "/a/.." gives the fallback
  // name, not a name taken from "/a".
  if (last.empty() || last == "..") return kFallbackLibraryName;
  return std::string(last);
}

Status relocate_library(Connection& conn, std::string_view library_id, std::string_view new_root) {
  // Read before the transaction overwrites `root_path`, because the stored file paths are measured
  // against the old root further down.
  QV_TRY(auto old_root, query_library_root(conn, library_id));
  if (!old_root) return fail(kLibraryNotFoundMessage);
  if (!is_existing_folder(new_root)) return fail(kNewFolderNotReadableMessage);

  QV_TRY(auto locations, query_rows(conn,
      "SELECT id, path FROM asset_locations WHERE library_id = ?1 AND is_current = 1 ORDER BY id", {library_id},
      [](Row& row) { return map_location_path_row(row); }));

  return in_write_transaction(conn, [&]() -> Status {
    // The status is set whatever it was before, so a missing, paused or removed library becomes
    // active as well.
    QV_TRY_STATUS(execute(conn,
        "UPDATE libraries SET name = ?2, root_path = ?3, status = 'active', updated_at = datetime('now') "
        "WHERE id = ?1",
        {library_id, library_name_from_root(new_root), new_root}));
    QV_TRY(Statement move_location, Statement::prepare(conn,
        "UPDATE asset_locations SET path = ?2, last_seen_at = datetime('now') WHERE id = ?1"));
    for (const auto& [location_id, path] : locations) {
      // With old root "/old/pics", the path "/old/pics/2020/a.jpg" yields "2020" and "a.jpg",
      // which are then joined below the new root.
      auto components = relative_components_within(path, *old_root);
      if (!components) continue;
      QV_TRY_STATUS(move_location.bind_all({location_id, join_below_root(new_root, *components)}));
      QV_TRY_STATUS(move_location.run_to_end());
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // next location depends on this. The `continue` above leaves before anything is bound.
      move_location.reset();
    }
    return {};
  });
}

Status relocate_library(const std::filesystem::path& catalogue_path, std::string_view library_id,
                        std::string_view new_root) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return relocate_library(conn, library_id, new_root);
}

}  // namespace qv::catalogue
