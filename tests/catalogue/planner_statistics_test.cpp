// The statistics fixtures of planner_statistics.h reach the planner.
#include "planner_statistics.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "catalogue/scan_indexes.h"
#include "catalogue_test_support.h"
#include "query_plan_check.h"

namespace qv::testing {
namespace {

// Each kind, loaded after any other, is what a connection opened afterwards
// plans with. A join planned freely shows it: with one-row statistics a pass
// over the locations looks cheaper than their path index.
TEST(PlannerStatisticsTest, EachKindIsWhatTheNextConnectionPlansWith) {
  FreshCatalogue catalogue;
  auto conn = catalogue.connect();
  ASSERT_TRUE(catalogue::prepare_scan_indexes(conn).ok());
  const std::string free_join =
      "SELECT a.id FROM asset_locations l JOIN assets a ON a.id = l.asset_id WHERE l.library_id = ?1 AND l.path = ?2";
  const std::string path_search = "SEARCH l USING INDEX idx_asset_locations_path (path=?)";
  const struct {
    PlannerStatistics kind;
    std::string rows;
    std::string first_step;
  } cases[] = {
      {PlannerStatistics::kSmallCatalogue, "15", "SCAN l"},
      {PlannerStatistics::kNone, "no table", path_search},
      {PlannerStatistics::kSampledLarge, "45", path_search},
      {PlannerStatistics::kSmallCatalogue, "15", "SCAN l"},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(load_planner_statistics(conn, c.kind));
    auto planned = catalogue.connect();
    const bool has_table =
        dump_rows(planned, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'") ==
        std::vector<std::string>{"1"};
    EXPECT_EQ(has_table ? dump_rows(planned, "SELECT COUNT(*) FROM sqlite_stat1")[0] : "no table", c.rows)
        << describe(c.kind);
    const auto steps = plan_details(planned, free_join);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps[0], c.first_step) << describe(c.kind);
  }
}

}  // namespace
}  // namespace qv::testing
