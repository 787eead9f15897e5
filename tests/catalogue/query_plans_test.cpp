// The plans of the statements that summarise the library, on a catalogue
// without table statistics: none may search a low-selectivity index prefix
// once per row of another table (at 20,000 assets such a plan took half a
// minute for one count).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/asset_listing.h"
#include "catalogue/embedding_job_queue.h"
#include "catalogue/error_items.h"
#include "catalogue/indexing_summary.h"
#include "catalogue/scan_indexes.h"
#include "catalogue/source_folders.h"
#include "catalogue/work_lists.h"
#include "catalogue_test_support.h"
#include "query_plan_check.h"

namespace qv::catalogue {
namespace {

using qv::testing::exec_ok;
using qv::testing::per_row_searches;
using qv::testing::StatementRecorder;

class QueryPlansTest : public qv::testing::LibrariesTest {
 protected:
  void SetUp() override {
    LibrariesTest::SetUp();
    auto prepared = prepare_scan_indexes(conn_);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    for (int i = 0; i < 4; ++i) add_asset_in("asset-" + std::to_string(i));
    exec_ok(conn_, "INSERT INTO thumbnails (asset_id, thumb_path, status) VALUES ('asset-0', '/t/0.jpg', 'ready'),"
                   " ('asset-1', '/t/1.jpg', 'error')");
  }

  // Fails the test for every bad plan among the statements recorded.
  void expect_linear_plans(const StatementRecorder& recorder) {
    auto plain = catalogue_.connect();  // no statistics: nothing ran ANALYZE
    ASSERT_FALSE(recorder.statements().empty());
    for (const std::string& sql : recorder.statements()) {
      for (const std::string& bad : per_row_searches(plain, sql)) ADD_FAILURE() << bad;
    }
  }
};

TEST_F(QueryPlansTest, TheSummaryAndTheStatesBuiltOnItReadEachRowOnce) {
  StatementRecorder recorder;
  {
    auto conn = catalogue_.connect();
    auto summary = load_indexing_summary(conn, "Balanced");
    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_EQ(summary->discovered, 4u);
    EXPECT_EQ(summary->thumbnails, 1u);
    auto state = load_library_state(conn, "Balanced");
    ASSERT_TRUE(state.ok()) << state.error();
  }
  expect_linear_plans(recorder);
}

TEST_F(QueryPlansTest, TheErrorListAndTheWorkListsReadEachRowOnce) {
  StatementRecorder recorder;
  auto errors = list_error_items(catalogue_.sqlite_path(), std::nullopt);
  ASSERT_TRUE(errors.ok()) << errors.error();
  EXPECT_EQ(errors->size(), 1u);
  auto thumbnails = list_assets_missing_thumbnail(catalogue_.sqlite_path(), std::nullopt);
  ASSERT_TRUE(thumbnails.ok()) << thumbnails.error();
  EXPECT_EQ(thumbnails->size(), 2u);
  auto embeddings = list_assets_missing_embedding(catalogue_.sqlite_path(), {"siglip2_base", "1", "image", 10});
  ASSERT_TRUE(embeddings.ok()) << embeddings.error();
  auto page = list_assets(conn_, 60, 0, std::nullopt);
  ASSERT_TRUE(page.ok()) << page.error();
  expect_linear_plans(recorder);
}

// The checker itself: the plan that took 31 s at 20,000 assets is caught.
TEST_F(QueryPlansTest, ThePerRowSearchOfCurrentLocationsIsCaught) {
  auto bad = per_row_searches(conn_,
      "SELECT COUNT(DISTINCT t.asset_id) FROM thumbnails t"
      " JOIN asset_locations l ON l.asset_id = t.asset_id AND l.is_current = 1"
      " JOIN libraries lib ON lib.id = l.library_id AND lib.status = 'active' WHERE t.status = 'ready'");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_NE(bad[0].find("(is_current=?)"), std::string::npos) << bad[0];
  EXPECT_TRUE(per_row_searches(conn_, "SELECT COUNT(*) FROM asset_locations WHERE is_current = 1").empty());
}

}  // namespace
}  // namespace qv::catalogue
