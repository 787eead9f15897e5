// The statistics fixtures of planner_statistics.h reach the planner.
#include "planner_statistics.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "catalogue/scan_indexes.h"
#include "catalogue_test_support.h"

namespace qv::testing {
namespace {

// The details of the plan of `sql` on `conn`, in order.
std::vector<std::string> plan_of(catalogue::Connection& conn, const std::string& sql) {
  std::vector<std::string> details;
  sqlite3_stmt* plan = nullptr;
  if (sqlite3_prepare_v2(conn.handle(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(conn.handle()) << " in: " << sql;
  }
  while (plan != nullptr && sqlite3_step(plan) == SQLITE_ROW) {
    details.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)));
  }
  sqlite3_finalize(plan);
  return details;
}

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
    const auto steps = plan_of(planned, free_join);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps[0], c.first_step) << describe(c.kind);
  }
}

}  // namespace
}  // namespace qv::testing
