// The kept library state: read again exactly when something was committed
// to the catalogue since (by any connection), or the strategy changed.
#include "catalogue/library_state_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using qv::testing::exec_ok;

class LibraryStateCacheTest : public qv::testing::LibrariesTest {
 protected:
  std::uint64_t discovered(const std::string& strategy = "Balanced") {
    auto loaded = cache_.load(catalogue_.sqlite_path(), strategy);
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    if (!loaded.ok()) return 0;
    EXPECT_EQ(loaded->indexing_summary.priority_strategy, strategy);
    return loaded->indexing_summary.discovered;
  }

  LibraryStateCache cache_;
};

TEST_F(LibraryStateCacheTest, ReadsAgainOnlyAfterACommitOrForAnotherStrategy) {
  add_asset_in("a");
  EXPECT_EQ(discovered(), 1u);
  EXPECT_EQ(discovered(), 1u);
  EXPECT_EQ(cache_.readings(), 1u);

  add_asset_in("b");  // committed on another connection
  EXPECT_EQ(discovered(), 2u);
  EXPECT_EQ(cache_.readings(), 2u);

  // A transaction still open on another connection changes nothing yet.
  exec_ok(conn_, "BEGIN");
  add_asset_in("c");
  EXPECT_EQ(discovered(), 2u);
  EXPECT_EQ(cache_.readings(), 2u);
  exec_ok(conn_, "COMMIT");
  EXPECT_EQ(discovered(), 3u);
  EXPECT_EQ(cache_.readings(), 3u);

  EXPECT_EQ(discovered("Materials first"), 3u);
  EXPECT_EQ(cache_.readings(), 4u);

  // A library moved to missing changes the list, not the asset count.
  exec_ok(conn_, "UPDATE libraries SET status = 'missing' WHERE id = 'lib2'");
  auto loaded = cache_.load(catalogue_.sqlite_path(), "Materials first");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(cache_.readings(), 5u);
}

TEST_F(LibraryStateCacheTest, AFailedReadingIsReportedAndNotKept) {
  LibraryStateCache cache;
  auto missing = cache.load(catalogue_.dir() / "no-such-folder" / "catalogue.sqlite3", "Balanced");
  EXPECT_FALSE(missing.ok());
  add_asset_in("a");
  EXPECT_EQ(discovered(), 1u);
}

}  // namespace
}  // namespace qv::catalogue
