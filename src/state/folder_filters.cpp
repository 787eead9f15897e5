// Folder list filters; see folder_filters.h.
#include "state/folder_filters.h"

namespace qv::state {

// Scans the whole list and copies each match, so the input stays untouched, folders sharing an id
// are all kept, and no match gives an empty list, not an error.
std::vector<SourceFolder> retain_folders_by_id(const std::vector<SourceFolder>& folders, std::string_view id) {
  std::vector<SourceFolder> kept;
  for (const auto& folder : folders) {
    if (folder.id == id) kept.push_back(folder);
  }
  return kept;
}

std::vector<SourceFolder> retain_folders_in_set(const std::vector<SourceFolder>& folders,
                                                const std::set<std::string, std::less<>>& ids) {
  std::vector<SourceFolder> kept;
  for (const auto& folder : folders) {
    // An id in the set that no folder carries is silently ignored.
    if (ids.contains(folder.id)) kept.push_back(folder);
  }
  return kept;
}

}  // namespace qv::state
