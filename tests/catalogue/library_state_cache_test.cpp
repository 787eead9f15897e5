// The kept library state: read again exactly when something was committed
// to the catalogue since (by any connection), or the strategy changed.
#include "catalogue/library_state_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "catalogue/query.h"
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

// Every commit elsewhere makes SQLite drop a connection's memory map of the
// file, and the next reading then faults in every page it touches again
// (most of the catalogue's index pages): the kept connection reads through
// a page cache as large as the read connections' instead.
TEST_F(LibraryStateCacheTest, TheKeptConnectionReadsThroughItsPageCacheNotAMemoryMap) {
  add_asset_in("a");
  EXPECT_EQ(discovered(), 1u);
  add_asset_in("b");
  EXPECT_EQ(discovered(), 2u);
  auto mapped = cache_.mapped_bytes();
  ASSERT_TRUE(mapped.ok()) << mapped.error();
  EXPECT_EQ(*mapped, 0);
  auto reader = catalogue_.connect();
  ASSERT_TRUE(configure_read_connection(reader).ok());
  auto read_cache = query_value<std::int64_t>(reader, "PRAGMA cache_size");
  ASSERT_TRUE(read_cache.ok()) << read_cache.error();
  auto kept_cache = cache_.page_cache_size();
  ASSERT_TRUE(kept_cache.ok()) << kept_cache.error();
  EXPECT_EQ(*kept_cache, *read_cache);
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
