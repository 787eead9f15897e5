/*
 * Drops unwanted results from a page, with passes judging one result at a time.
 */
#include "app/search_filters.h"

#include <algorithm>

namespace qv::app {

namespace {

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Kinds are alternatives, tags are joint demands: with tags "a" and "b", a result tagged only "a"
// goes. An empty tag list passes, as all_of is true for an empty range.
bool passes(const AssetResult& result, const std::vector<std::string>& kinds, const std::vector<std::string>& tags) {
  if (!kinds.empty() && !contains(kinds, result.kind)) return false;
  return std::all_of(tags.begin(), tags.end(), [&](const std::string& tag) { return contains(result.tags, tag); });
}

}  // namespace

std::vector<AssetResult> apply_search_filters(std::vector<AssetResult> results, const std::vector<std::string>& kinds,
                                              const std::vector<std::string>& tags) {
  std::erase_if(results, [&](const AssetResult& result) { return !passes(result, kinds, tags); });
  return results;
}

}  // namespace qv::app
