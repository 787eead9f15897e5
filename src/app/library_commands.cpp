/*
 * Changes the set of libraries and reads pages of their assets. A command that changes the set
 * writes the catalogue first and the state last, so a failed catalogue write returns before the
 * state is touched. Where thumbnails and vectors go too, the list of files is read while the
 * catalogue still has the rows, and the files are removed once the rows are gone. The counters are
 * then read again, because the state's copy describes the catalogue before the change.
 */
#include "app/library_commands.h"

#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "app/data_folders.h"
#include "app/dispatcher_bodies.h"
#include "catalogue/asset_listing.h"
#include "catalogue/connection.h"
#include "catalogue/indexing_summary.h"
#include "catalogue/library_relocation.h"
#include "catalogue/library_set.h"
#include "catalogue/scan_bookkeeping.h"
#include "catalogue/source_folders.h"
#include "core/ids.h"

namespace qv::app {
namespace {

// The asset list's page counts: a value beyond the signed range counts as not
// given (unlike the other lists' limits, which saturate into their caps).
std::optional<std::int64_t> signed_count_or_absent(std::optional<std::uint64_t> count) {
  // The comparison is made unsigned, before the cast: 2^63 - 1 still passes, while 2^63 would turn
  // negative as a signed value and so becomes absent.
  if (!count || *count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*count);
}

namespace fs = std::filesystem;

// Key `inner` lies strictly inside key `outer`.
bool strictly_inside(const std::string& inner, const std::string& outer) {
  // A shared prefix is not enough, the match must end at a separator: "/a/b/c" is inside "/a/b",
  // but "/a/bc" is not, since the character after the prefix is 'c'. Equal keys fail the size
  // test.
  if (inner.size() <= outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  // An outer key that ends in '/' already carries its separator. `outer` must not be empty, as
  // back() needs a character; merge_library_roots passes only non-empty keys.
  return outer.back() == '/' || inner[outer.size()] == '/';
}

// The current libraries: the state's list, then every active or missing
// library of the catalogue the state does not show.
Result<std::vector<SourceFolder>> current_libraries(state::AppState& state, const DatabaseStatus& database) {
  QV_TRY(LibraryState shown, state.snapshot_library_state());
  QV_TRY(auto stored, catalogue::list_source_folders(database.sqlite_path));
  std::vector<SourceFolder> current = std::move(shown.source_folders);
  std::set<std::string> ids;
  for (const auto& folder : current) ids.insert(folder.id);
  for (auto& folder : stored) {
    // insert().second is true only for a new id, so for a library known to both sides the state's
    // record wins and the catalogue's is skipped. Two ids with one folder key both pass here;
    // merge_library_roots keeps the first.
    if (ids.insert(folder.id).second) current.push_back(std::move(folder));
  }
  return current;
}


}  // namespace

// The name is the part after the last separator of either kind: "/home/Photos" gives "Photos", a
// path without a separator is its own name, and "/home/Photos/" leaves nothing and becomes
// "Folder".
SourceFolder new_source_folder(const std::string& path) {
  std::size_t cut = path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (name.empty()) name = "Folder";
  SourceFolder folder;
  folder.id = make_library_id(path);
  folder.name = std::move(name);
  folder.path = path;
  folder.size_label = "Scanning";
  folder.status = "queued";
  folder.selected = true;
  return folder;
}

std::vector<SourceFolder> merge_library_roots(const std::vector<SourceFolder>& current,
                                              const std::vector<std::string>& chosen) {
  // Holds the keys a chosen root may not nest with. It is filled from the current libraries up
  // front and grows with each accepted root: after "/q/x" is accepted, a later "/q" is dropped.
  std::vector<std::string> accepted;
  for (const auto& folder : current) {
    std::string key = library_folder_key(folder.path);
    if (!key.empty()) accepted.push_back(std::move(key));
  }
  std::set<std::string> seen;
  std::vector<SourceFolder> result;
  auto consider = [&](const std::string& path) {
    std::string key = library_folder_key(path);
    // A key counts as seen even if its root is then dropped, so a repeat ends here.
    if (key.empty() || !seen.insert(key).second) return;
    // A current library is found again by key and copied whole, with its id and status. It returns
    // before the nesting test, so current libraries "/p" and "/p/a" both stay, while a chosen
    // "/p/b" is dropped.
    for (const auto& folder : current) {
      if (library_folder_key(folder.path) == key) {
        result.push_back(folder);
        return;
      }
    }
    for (const auto& kept : accepted) {
      if (strictly_inside(key, kept) || strictly_inside(kept, key)) return;
    }
    accepted.push_back(key);
    result.push_back(new_source_folder(path));
  };
  for (const auto& folder : current) consider(folder.path);
  for (const auto& path : chosen) consider(path);
  return result;
}

// The inner calls pass a store by reference, which selects the overload of data_folders.h; passing
// the pointer on would call this function again.
void purge_asset_files(const DatabaseStatus& database, const catalogue::LibraryFiles& files,
                       vectors::VectorStore* vectors) {
  if (vectors != nullptr) {
    purge_asset_files(database, *vectors, files);
    return;
  }
  vectors::VectorStore own(database.vector_store_dir);
  purge_asset_files(database, own, files);
}

Result<std::vector<SourceFolder>> choose_folders(state::AppState& state, const DatabaseStatus& database,
                                                 const std::vector<std::string>& paths,
                                                 const AddLibraryOptions& options, vectors::VectorStore* vectors) {
  QV_TRY(std::vector<SourceFolder> current, current_libraries(state, database));
  const std::string strategy = options.priority_strategy.value_or(kDefaultPriorityStrategy);
  // With nothing shown, stored or chosen there is nothing to save, so the catalogue and the state
  // stay untouched.
  if (current.empty() && paths.empty()) return current;

  std::vector<SourceFolder> merged = merge_library_roots(current, paths);
  QV_TRY_STATUS(catalogue::save_library_selection(database.sqlite_path, merged));
  // Must stand between the two writes: saving the selection makes the left-out libraries inactive,
  // and the purge then deletes the rows this list is read from.
  QV_TRY(auto dropped, catalogue::list_inactive_library_files(database.sqlite_path));
  QV_TRY_STATUS(catalogue::purge_inactive_libraries(database.sqlite_path));
  purge_asset_files(database, dropped, vectors);

  // Counted after the purge, so assets of dropped libraries are not in the numbers.
  QV_TRY(auto conn, catalogue::open_connection(database.sqlite_path));
  QV_TRY(IndexingSummary summary, catalogue::load_indexing_summary(conn, strategy));
  summary.is_paused = false;
  // The list and its counters are stored in one update, so a reader does not meet the new list
  // with the old numbers.
  return state.update([&](AppStateData& data) {
    data.source_folders = merged;
    data.indexing_summary = summary;
    data.low_power_mode = options.low_power_mode;
    return data.source_folders;
  });
}

Result<std::vector<AssetResult>> list_library_assets(const DatabaseStatus& database,
                                                     std::optional<std::uint64_t> limit,
                                                     std::optional<std::uint64_t> offset,
                                                     catalogue::ListingPositions* positions,
                                                     ReadConnectionPools* connections) {
  catalogue::AssetPage page = catalogue::bound_asset_page(signed_count_or_absent(limit), signed_count_or_absent(offset));
  auto list = [&](catalogue::Connection& conn) {
    if (positions != nullptr) return catalogue::list_assets(conn, *positions, page.limit, page.offset, std::nullopt);
    return catalogue::list_assets(conn, page.limit, page.offset, std::nullopt);
  };
  if (connections != nullptr) {
    QV_TRY(auto lease, connections->acquire(database.sqlite_path));
    // The lease must live until the listing is done, as `list` only borrows its connection.
    return list(lease.connection());
  }
  QV_TRY(auto conn, catalogue::open_connection(database.sqlite_path));
  return list(conn);
}

Result<LibraryState> remove_folder_index(state::AppState& state, const DatabaseStatus& database,
                                         const std::string& library_id, vectors::VectorStore* vectors) {
  // Read before the removal, so a state that cannot answer stops the command while the catalogue
  // is still unchanged.
  QV_TRY(auto strategy, state.priority_strategy());
  // Read before remove_library, after which the catalogue could no longer tell which files
  // belonged to this library alone.
  QV_TRY(auto files, catalogue::list_library_only_files(database.sqlite_path, library_id));
  QV_TRY_STATUS(catalogue::remove_library(database.sqlite_path, library_id));
  purge_asset_files(database, files, vectors);
  return state.refresh_library_state(database.sqlite_path, strategy);
}

// Changes catalogue rows and then reloads the counters; unlike remove_folder_index it does not
// call purge_asset_files.
Result<LibraryState> clean_missing_assets(state::AppState& state, const DatabaseStatus& database) {
  QV_TRY(auto strategy, state.priority_strategy());
  QV_TRY_STATUS(catalogue::clean_missing_assets(database.sqlite_path));
  return state.refresh_library_state(database.sqlite_path, strategy);
}

// A failed relocation returns its error before the refresh, so the state keeps showing the list it
// had.
Result<LibraryState> relocate_folder(state::AppState& state, const DatabaseStatus& database,
                                     const std::string& library_id, const std::string& new_path) {
  QV_TRY(auto strategy, state.priority_strategy());
  QV_TRY_STATUS(catalogue::relocate_library(database.sqlite_path, library_id, new_path));
  return state.refresh_library_state(database.sqlite_path, strategy);
}

}  // namespace qv::app
