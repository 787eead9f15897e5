// The library root check; see root_check.h.
#include "indexing/root_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "catalogue/library_relocation.h"
#include "catalogue/library_set.h"
#include "catalogue/source_folders.h"
#include "catalogue/watch_events.h"
#include "core/path_helpers.h"
#include "indexing/root_relocation.h"

namespace qv::indexing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMissingStatus = "missing";

bool is_folder(const std::string& root) {
  struct stat info;
  return ::stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Relocates the library when its files are found in exactly one place;
// answers the new root text.
std::optional<std::string> try_relocate(const fs::path& catalogue_path, const SourceFolder& library,
                  const std::vector<std::string>& other_roots, const std::vector<fs::path>& user_folders) {
  auto rows = catalogue::list_rescan_paths(catalogue_path, library.id, kMaxRootSamples);
  if (!rows.ok() || rows->empty()) return std::nullopt;
  std::vector<RootSample> samples;
  for (const auto& row : *rows) {
    if (auto sample = sample_relative_path(row, library.path)) samples.push_back(std::move(*sample));
  }
  const auto moved_to = find_moved_root(library.path, samples, RelocationPlaces{user_folders, other_roots});
  if (!moved_to) return std::nullopt;
  std::string new_root = path_string(*moved_to);
  if (!catalogue::relocate_library(catalogue_path, library.id, new_root).ok()) return std::nullopt;
  return new_root;
}

// Answers the roots whose watch was added or added again; sets `stopped` and
// returns at once when the check is asked to stop. Tells `catch_up` (when
// set) of every watch it removes.
std::set<std::string> sync_watches(const std::vector<SourceFolder>& libraries, platform::DirectoryWatcher& watcher,
                                   std::set<std::string>& watched_roots, const std::function<bool()>& stop_asked,
                                   WatchCatchUp* catch_up, bool& stopped) {
  const auto stopping = [&] { return stop_asked && stop_asked(); };
  std::set<std::string> wanted;
  std::set<std::string> added;
  for (const auto& library : libraries) {
    if (is_folder(library.path)) wanted.insert(library.path);
  }
  for (const auto& root : wanted) {
    if (watched_roots.count(root) != 0 && watcher.is_watching(root)) continue;
    if (stopping()) {
      stopped = true;
      return added;
    }
    // A root whose folder vanished and came back between two checks lost its
    // watches with the old folder: it is watched afresh.
    if (watcher.add_root(root, stop_asked).ok()) {
      watched_roots.insert(root);
      added.insert(root);
    } else {
      watched_roots.erase(root);
      if (stopping()) {
        stopped = true;
        return added;
      }
    }
  }
  for (auto it = watched_roots.begin(); it != watched_roots.end();) {
    if (wanted.count(*it) != 0) {
      ++it;
      continue;
    }
    watcher.remove_root(*it);
    if (catch_up != nullptr) catch_up->watch_removed(*it);
    it = watched_roots.erase(it);
  }
  return added;
}

}  // namespace

RootCheckOutcome check_library_roots(const RootCheckContext& context) {
  RootCheckOutcome outcome;
  auto listed = catalogue::list_source_folders(context.catalogue_path);
  if (!listed.ok()) return outcome;
  std::vector<SourceFolder> libraries = std::move(listed).value();

  const auto stopping = [&] { return context.stop_asked && context.stop_asked(); };
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    if (stopping()) {
      outcome.stopped = true;
      return outcome;
    }
    SourceFolder& library = libraries[i];
    if (is_folder(library.path)) {
      if (library.status != kMissingStatus) continue;
      auto found = catalogue::mark_library_found(context.catalogue_path, library.id);
      if (found.ok() && *found) {
        outcome.rescan_library_ids.push_back(library.id);
        outcome.changed = true;
      }
      continue;
    }
    std::vector<std::string> other_roots;
    for (std::size_t j = 0; j < libraries.size(); ++j) {
      if (j != i) other_roots.push_back(libraries[j].path);
    }
    if (auto new_root = try_relocate(context.catalogue_path, library, other_roots, context.user_folders)) {
      outcome.rescan_library_ids.push_back(library.id);
      outcome.changed = true;
      // Later libraries of this check must not move into this one's new root.
      library.path = std::move(*new_root);
      continue;
    }
    auto missing = catalogue::mark_library_missing(context.catalogue_path, library.id);
    if (missing.ok() && *missing) outcome.changed = true;
  }

  if (outcome.changed) {
    auto again = catalogue::list_source_folders(context.catalogue_path);
    libraries = again.ok() ? std::move(again).value() : std::vector<SourceFolder>();
  }
  if (context.watcher != nullptr) {
    // Asked only once the watches are in place: a scan that begins later
    // walks a watched folder.
    const std::set<std::string> added = sync_watches(libraries, *context.watcher, *context.watched_roots,
                                                     context.stop_asked, context.catch_up, outcome.stopped);
    for (const auto& library : libraries) {
      if (added.count(library.path) == 0 || context.catch_up == nullptr) continue;
      if (!context.catch_up->watch_added(library.id, library.path)) continue;
      auto& ids = outcome.rescan_library_ids;
      if (std::find(ids.begin(), ids.end(), library.id) == ids.end()) ids.push_back(library.id);
    }
  }
  return outcome;
}

}  // namespace qv::indexing
