// The kind and tag filters of both searches, applied to a page after it was
// cut: a filtered page can be shorter than asked, and filtering never brings
// in further results.
//
// Thread rule: pure.
#pragma once

#include <string>
#include <vector>

#include "core/records/asset_result.h"

namespace qv::app {

// Keeps, in order, the results whose kind is one of `kinds` (when that list
// is not empty) and that carry every tag of `tags` (when that list is not
// empty). Comparisons are exact and case-sensitive. Returns the kept list.
std::vector<AssetResult> apply_search_filters(std::vector<AssetResult> results, const std::vector<std::string>& kinds,
                                              const std::vector<std::string>& tags);

}  // namespace qv::app
