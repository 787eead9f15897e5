// Filters over a list of library folders, used to pick the libraries a scan
// pass covers: one library for the watcher's rescan, a chosen set for a scan
// the user started. Pure functions; they touch no state. Ids are compared as
// exact, case-sensitive texts.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/library_state.h"

namespace qv::state {

// The folders whose id equals `id`, in their order.
std::vector<SourceFolder> retain_folders_by_id(const std::vector<SourceFolder>& folders, std::string_view id);

// The folders whose id is in `ids`, in their order.
std::vector<SourceFolder> retain_folders_in_set(const std::vector<SourceFolder>& folders,
                                                const std::set<std::string, std::less<>>& ids);

}  // namespace qv::state
