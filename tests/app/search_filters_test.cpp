/*
 * Runs one fixed page of five assets through the filter with several kind and tag lists and
 * compares the ids that remain, in page order.
 */
#include "app/search_filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::app {
namespace {

AssetResult asset(std::string id, std::string kind, std::vector<std::string> tags) {
  AssetResult result;
  result.id = std::move(id);
  result.kind = std::move(kind);
  result.tags = std::move(tags);
  return result;
}

std::vector<std::string> ids(const std::vector<AssetResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.id);
  return out;
}

TEST(SearchFilters, KindsThenEveryTagExactAndInOrder) {
  const std::vector<AssetResult> page = {asset("1", "chair", {"discovered", "jpg"}), asset("2", "lamp", {"jpg"}),
                                         asset("3", "chair", {}), asset("4", "Chair", {"discovered", "jpg"}),
                                         asset("5", "rug", {"discovered", "JPG"})};
  struct Case {
    std::vector<std::string> kinds, tags, expected;
  };
  // An empty list lets everything through; several kinds mean any of them, several tags mean all
  // of them, in whichever order they are asked for. Asking for jpg and discovered keeps 1 and 4: 2
  // lacks discovered, and 5 has JPG, which differs in case.
  const std::vector<Case> cases = {
      {{}, {}, {"1", "2", "3", "4", "5"}},
      {{"chair"}, {}, {"1", "3"}},
      {{"chair", "rug"}, {}, {"1", "3", "5"}},
      {{}, {"jpg"}, {"1", "2", "4"}},
      {{}, {"jpg", "discovered"}, {"1", "4"}},
      {{"chair"}, {"jpg"}, {"1"}},
      {{"room"}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(apply_search_filters(page, c.kinds, c.tags)), c.expected)
        << ::testing::PrintToString(c.kinds) << " " << ::testing::PrintToString(c.tags);
  }
}

}  // namespace
}  // namespace qv::app
