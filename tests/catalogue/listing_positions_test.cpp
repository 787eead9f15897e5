// Listing pages read after the end of the page before them give exactly the
// rows the listing counted from the start (OFFSET) gives at that moment,
// whatever was committed between the pages.
#include "catalogue/listing_positions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/asset_listing.h"
#include "catalogue/catalogue_writes.h"
#include "catalogue/listing_order.h"
#include "catalogue/matching_order.h"
#include "catalogue/query.h"
#include "catalogue/transaction.h"
#include "catalogue/scan_indexes.h"
#include "catalogue_test_support.h"
#include "planner_statistics.h"
#include "statement_steps.h"

namespace qv::catalogue {
namespace {

using qv::testing::exec_ok;
using qv::testing::FreshCatalogue;
using qv::testing::insert_asset;
using qv::testing::insert_library;
using qv::testing::insert_location;

// Four times, so that most rows tie with many others on last_seen_at.
const char* const kTimes[] = {"2024-03-01 10:00:00", "2024-02-01 10:00:00", "2024-01-01 10:00:00",
                              "2023-12-01 10:00:00"};

// Asset ids in an order unrelated to the order of the rows, as hashed ids are.
std::string asset_id(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "asset-%08x", static_cast<unsigned>((i * 2654435761u) % 4294967296u));
  return id;
}

// Each row as its id and path, so that a difference names the row.
std::vector<std::string> rows_of(const std::vector<AssetResult>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.id + " " + row.path);
  return out;
}

// A catalogue of two active libraries and a paused one, the assets added to
// it, and the changes made between pages.
class PagedCatalogue {
 public:
  PagedCatalogue() {
    conn_ = catalogue_.connect();
    insert_library(conn_, {.id = "lib-a"});
    insert_library(conn_, {.id = "lib-b"});
    insert_library(conn_, {.id = "lib-p", .status = "paused"});
  }

  // `count` assets from number `first` on: most "discovered", some of other
  // visible statuses (the listing's second arm) and some hidden; some at a
  // second current path, an old path or only in the paused library.
  void add_assets(int first, int count) {
    for (int i = first; i < first + count; ++i) {
      std::string status = "discovered";
      if (i % 9 == 4) status = "indexed";
      if (i % 13 == 6) status = "archived";
      if (i % 23 == 10) status = "cached";  // the same arm as "archived"
      if (i % 17 == 8) status = "missing";
      const std::string id = asset_id(i);
      const std::string name = (i % 3 == 0 ? "room-" : "photo-") + std::to_string(i) + ".jpg";
      insert_asset(conn_, {.id = id, .file_name = name, .status = status, .last_seen_at = kTimes[(i * 7) % 4]});
      insert_location(conn_, id, i % 19 == 3 ? "lib-p" : "lib-a", "/a/" + name);
      if (i % 5 == 1) insert_location(conn_, id, "lib-b", "/b/" + name);
      if (i % 11 == 2) insert_location(conn_, id, "lib-a", "/a/old/" + name, false);
    }
  }

  // A change between two pages, by number; some move rows before the last
  // page's end, some after it, some at its time.
  void change(int step) {
    const std::string id = asset_id(step * 31 % 90);
    const std::string added = std::to_string(++changes_);
    if (step % 14 >= 7) {
      quiet_change(step);
      return;
    }
    switch (step % 7) {
      case 1:  // a new newest asset
        insert_asset(conn_,
                     {.id = "new-" + added, .file_name = "photo-new.jpg", .last_seen_at = "2025-01-01 00:00:00"});
        insert_location(conn_, "new-" + added, "lib-a", "/a/new-" + added + ".jpg");
        break;
      case 2:  // a new asset at one of the tied times
        insert_asset(conn_, {.id = "tie-" + added, .file_name = "room-tie.jpg", .last_seen_at = kTimes[step % 4]});
        insert_location(conn_, "tie-" + added, "lib-a", "/a/tie-" + added + ".jpg");
        break;
      case 3:
        exec_ok(conn_, "UPDATE assets SET status = 'removed' WHERE id = '" + id + "'");
        break;
      case 4:
        exec_ok(conn_, "UPDATE asset_locations SET is_current = 0 WHERE asset_id = '" + id + "'");
        break;
      case 5:
        exec_ok(conn_, "UPDATE libraries SET status = CASE status WHEN 'active' THEN 'paused' ELSE 'active' END"
                       " WHERE id = 'lib-b'");
        break;
      case 6:
        exec_ok(conn_, "UPDATE assets SET last_seen_at = '" + std::string(kTimes[step % 4]) + "' WHERE id = '" + id +
                           "'");
        break;
      default:  // nothing: the next page is read after the last one's end
        break;
    }
  }

  // A commit that leaves every listing as it was (by number), or one that
  // looks like it but changes the listing too, or a write the positions
  // cannot account for: a connection of the same file without the
  // catalogue layer's hooks, as another process's would be.
  void quiet_change(int step) {
    const std::string id = asset_id(step * 31 % 90);
    const std::string added = std::to_string(++changes_);
    switch (step % 7) {
      case 0:  // opening an asset records a view
        exec_ok(conn_, "INSERT OR REPLACE INTO recent_asset_views (asset_id, source, viewed_at)"
                       " VALUES ('" + id + "', 'grid', datetime('now'))");
        break;
      case 1:  // a search is remembered
        exec_ok(conn_, "INSERT INTO recent_searches (id, query_text, search_type, created_at, last_used_at)"
                       " VALUES ('search-" + added + "', 'room', 'keyword', datetime('now'), datetime('now'))");
        break;
      case 2:  // a job's status moves, and a setting is written in the same transaction
        exec_ok(conn_, "BEGIN; INSERT OR REPLACE INTO index_jobs (id, asset_id, job_type, status, created_at,"
                       " updated_at) VALUES ('job-1', '" + id + "', 'thumbnail', 'running', 'now', 'now');"
                       " INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES ('k', '" + added +
                       "', 'now'); COMMIT");
        break;
      case 3:  // a file added, then a view recorded, in one transaction
        exec_ok(conn_, "BEGIN");
        insert_asset(conn_, {.id = "mixed-" + added, .file_name = "photo-mixed.jpg", .last_seen_at = kTimes[step % 4]});
        insert_location(conn_, "mixed-" + added, "lib-a", "/a/mixed-" + added + ".jpg");
        exec_ok(conn_, "INSERT OR REPLACE INTO recent_asset_views (asset_id, source, viewed_at)"
                       " VALUES ('" + id + "', 'grid', datetime('now'))");
        exec_ok(conn_, "COMMIT");
        break;
      case 4:  // another process hides an asset
        unhooked_exec("UPDATE assets SET status = 'removed' WHERE id = '" + id + "'");
        break;
      case 5:  // another process adds a newest file
        unhooked_exec("INSERT INTO assets (id, file_name, first_seen_at, last_seen_at, status) VALUES ('far-" +
                      added + "', 'photo-far.jpg', 'now', '2026-01-01 00:00:00', 'discovered');"
                      " INSERT INTO asset_locations (id, asset_id, library_id, path, first_seen_at, last_seen_at)"
                      " VALUES ('far-loc-" + added + "', 'far-" + added + "', 'lib-a', '/a/far-" + added +
                      ".jpg', 'now', 'now')");
        break;
      default:  // the schema changes with a row of a table no listing reads
        exec_ok(conn_, "BEGIN; CREATE TABLE IF NOT EXISTS scratch_" + added + " (x);"
                       " INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES ('k', 'v', 'now'); COMMIT");
        break;
    }
  }

  void unhooked_exec(const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(catalogue_.sqlite_path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(raw, 5000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(raw);
  }

  // Pages the listing through with `positions`, calling change(step) before
  // each page; each page must be the page counted from the start at that
  // moment. Returns the number of pages.
  int page_through(const std::optional<std::string>& pattern, std::int64_t limit, bool with_changes) {
    auto reader = catalogue_.connect();
    std::int64_t offset = 0;
    int pages = 0;
    for (int step = 0; step < 400; ++step) {
      if (with_changes) change(step);
      auto expected = list_assets(conn_, limit, offset, pattern);
      EXPECT_TRUE(expected.ok()) << expected.error();
      auto got = list_assets(reader, positions_, limit, offset, pattern);
      EXPECT_TRUE(got.ok()) << got.error();
      if (!expected.ok() || !got.ok()) return pages;
      EXPECT_EQ(rows_of(*got), rows_of(*expected)) << "page at " << offset << " (step " << step << ")";
      if (got->empty()) return pages;
      ++pages;
      offset += static_cast<std::int64_t>(got->size());
    }
    ADD_FAILURE() << "the listing did not end";
    return pages;
  }

  FreshCatalogue catalogue_;
  Connection conn_;
  ListingPositions positions_;
  int changes_ = 0;
};

class ListingPositionsTest : public ::testing::Test, public PagedCatalogue {};

// Each page but the first is read after the one before (when that one ended
// on a row it can continue from) and gives the rows counted from the start,
// for every page size, with statistics or without; together the pages are
// the whole listing.
TEST_F(ListingPositionsTest, PagesOfAnUnchangedCatalogueAreReadFromTheLastEndAndMatchTheCountedPages) {
  add_assets(0, 90);
  ASSERT_TRUE(prepare_scan_indexes(conn_).ok());
  for (const qv::testing::PlannerStatistics statistics : qv::testing::kEveryPlannerStatistics) {
    ASSERT_NO_FATAL_FAILURE(qv::testing::load_planner_statistics(conn_, statistics));
    for (const std::int64_t limit : {1, 2, 7, 60}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", " + qv::testing::describe(statistics));
      auto reader = catalogue_.connect();
      auto whole = list_assets(conn_, -1, 0, std::nullopt);
      ASSERT_TRUE(whole.ok()) << whole.error();
      std::vector<AssetResult> paged;
      std::uint64_t continuable = 0;
      const std::uint64_t resumed_before = positions_.resumed_pages();
      for (std::int64_t offset = 0;;) {
        auto page = list_assets(reader, positions_, limit, offset, std::nullopt);
        ASSERT_TRUE(page.ok()) << page.error();
        auto counted = list_assets(conn_, limit, offset, std::nullopt);
        ASSERT_TRUE(counted.ok()) << counted.error();
        ASSERT_EQ(rows_of(*page), rows_of(*counted)) << "page at " << offset;
        if (page->empty()) break;
        // The second arm's rows (statuses other than "discovered") are not
        // continued from.
        auto status = query_value<std::string>(conn_, "SELECT status FROM assets WHERE id = ?1", {page->back().id});
        ASSERT_TRUE(status.ok()) << status.error();
        if (*status == "discovered") ++continuable;
        paged.insert(paged.end(), page->begin(), page->end());
        offset += static_cast<std::int64_t>(page->size());
      }
      EXPECT_EQ(rows_of(paged), rows_of(*whole));
      EXPECT_EQ(positions_.resumed_pages() - resumed_before, continuable);
      EXPECT_GT(continuable, 0u);
    }
  }
}

// Files added, removed, hidden and moved in time between pages: every page
// is the page OFFSET gives at that moment, for the plain listing and for
// the filtered forms (trigram candidates, short-literal candidates, and the
// walk in listing order where the catalogue has no trigram tables).
TEST(ListingPositions, ChangesBetweenPagesAreFollowedAsTheCountedPagesFollowThem) {
  struct Case {
    const char* name;
    std::optional<std::string> pattern;
    bool trigram_tables;
  };
  const Case cases[] = {
      {"plain", std::nullopt, false},
      {"trigram candidates", "%oto%", true},
      {"short literal candidates", "%o%", true},
      {"walk", "%o%", false},
      {"walk of a three-letter run", "%oom%", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PagedCatalogue catalogue;
    if (c.trigram_tables) {
      auto prepared = prepare_scan_indexes(catalogue.conn_);
      ASSERT_TRUE(prepared.ok()) << prepared.error();
    }
    catalogue.add_assets(0, 90);
    for (const std::int64_t limit : {3, 8}) catalogue.page_through(c.pattern, limit, true);
    // Unchanged between pages, the same listing is read from its ends.
    const std::uint64_t resumed_before = catalogue.positions_.resumed_pages();
    const int pages = catalogue.page_through(c.pattern, 5, false);
    EXPECT_GT(pages, 3);
    EXPECT_GE(catalogue.positions_.resumed_pages() - resumed_before, static_cast<std::uint64_t>(pages / 2));
  }
}

// A commit that lands after the page's snapshot was taken but before the
// check after it: the page is the snapshot's, and its end is not kept, as
// the catalogue it would be used on is already another.
TEST_F(ListingPositionsTest, ACommitRightAfterThePagesSnapshotIsNotTakenForTheNextPage) {
  add_assets(0, 40);
  bool armed = false;
  int added = 0;
  ListingPositions positions([&] {
    if (!armed) return;
    armed = false;
    auto writer = catalogue_.connect();
    const std::string id = "late-" + std::to_string(added++);
    insert_asset(writer, {.id = id, .file_name = "late.jpg", .last_seen_at = "2025-01-01 00:00:00"});
    insert_location(writer, id, "lib-a", "/a/" + id + ".jpg");
  });
  auto reader = catalogue_.connect();
  auto first = list_assets(reader, positions, 4, 0, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();

  auto before_commit = list_assets(conn_, 4, 4, std::nullopt);
  ASSERT_TRUE(before_commit.ok()) << before_commit.error();
  armed = true;
  auto second = list_assets(reader, positions, 4, 4, std::nullopt);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(added, 1);
  EXPECT_EQ(rows_of(*second), rows_of(*before_commit));

  auto third = list_assets(reader, positions, 4, 8, std::nullopt);
  ASSERT_TRUE(third.ok()) << third.error();
  auto counted = list_assets(conn_, 4, 8, std::nullopt);
  ASSERT_TRUE(counted.ok()) << counted.error();
  EXPECT_EQ(rows_of(*third), rows_of(*counted));
  // The second page saw the check move, so it was counted too; the third
  // had no end to continue from.
  EXPECT_EQ(positions.resumed_pages(), 0u);
}

// Only the next offset of the same listing of the same catalogue continues:
// another offset, another pattern or another catalogue is counted afresh.
TEST_F(ListingPositionsTest, OnlyTheFollowingOffsetOfTheSameListingAndCatalogueContinues) {
  add_assets(0, 40);
  FreshCatalogue other;
  auto other_conn = other.connect();
  insert_library(other_conn, {.id = "lib-a"});
  for (int i = 0; i < 20; ++i) {
    insert_asset(other_conn, {.id = "other-" + std::to_string(i), .file_name = "photo.jpg"});
    insert_location(other_conn, "other-" + std::to_string(i), "lib-a", "/o/" + std::to_string(i));
  }
  auto reader = catalogue_.connect();
  auto other_reader = other.connect();
  const struct {
    Connection* conn;
    std::int64_t offset;
    std::optional<std::string> pattern;
    std::uint64_t resumed;
  } steps[] = {
      {&reader, 0, std::nullopt, 0},         {&reader, 5, std::nullopt, 1},
      {&other_reader, 10, std::nullopt, 1},  // another catalogue at the offset that follows
      {&reader, 11, std::nullopt, 1},        // not the offset that follows
      {&reader, 10, "%photo%", 1},           // another listing
      {&reader, 16, std::nullopt, 2},
      {&reader, -3, std::nullopt, 2},  // read as 0: its end is not at 2
      {&reader, 2, std::nullopt, 2},
  };
  for (const auto& step : steps) {
    auto page = list_assets(*step.conn, positions_, 5, step.offset, step.pattern);
    ASSERT_TRUE(page.ok()) << page.error();
    auto counted = list_assets(*step.conn, 5, step.offset, step.pattern);
    ASSERT_TRUE(counted.ok()) << counted.error();
    EXPECT_EQ(rows_of(*page), rows_of(*counted)) << step.offset;
    EXPECT_EQ(positions_.resumed_pages(), step.resumed) << step.offset;
  }
}

// Going back: after pages 0 and 5 (each ending on a row it can be continued
// from, so each left an end behind), page 0 again and then page 3 are the
// pages counted from the start, not the pages after the last end.
TEST_F(ListingPositionsTest, AnEarlierOffsetAfterPagesThatLeftAnEndIsCountedFromTheStart) {
  for (int i = 0; i < 30; ++i) {
    const std::string id = asset_id(i);
    const std::string name = "photo-" + std::to_string(i) + ".jpg";
    insert_asset(conn_, {.id = id, .file_name = name, .last_seen_at = kTimes[(i * 7) % 4]});
    insert_location(conn_, id, "lib-a", "/a/" + name);
  }
  const std::optional<std::string> patterns[] = {std::nullopt, "%oto%"};
  for (const std::optional<std::string>& pattern : patterns) {
    SCOPED_TRACE(pattern.value_or("plain"));
    auto reader = catalogue_.connect();
    ListingPositions positions;
    for (const std::int64_t offset : {0, 5, 0, 3, 8}) {
      auto page = list_assets(reader, positions, 5, offset, pattern);
      ASSERT_TRUE(page.ok()) << page.error();
      auto counted = list_assets(conn_, 5, offset, pattern);
      ASSERT_TRUE(counted.ok()) << counted.error();
      ASSERT_EQ(counted->size(), 5u);
      EXPECT_EQ(rows_of(*page), rows_of(*counted)) << "page at " << offset;
    }
  }
}

// Inside the caller's own transaction, the page is counted from the start:
// its snapshot may be older than anything the positions know of.
TEST_F(ListingPositionsTest, APageInsideTheCallersTransactionIsCountedFromTheStart) {
  add_assets(0, 30);
  auto reader = catalogue_.connect();
  ASSERT_TRUE(list_assets(reader, positions_, 5, 0, std::nullopt).ok());
  exec_ok(reader, "BEGIN");
  auto page = list_assets(reader, positions_, 5, 5, std::nullopt);
  ASSERT_TRUE(page.ok()) << page.error();
  exec_ok(reader, "COMMIT");
  auto counted = list_assets(conn_, 5, 5, std::nullopt);
  ASSERT_TRUE(counted.ok()) << counted.error();
  EXPECT_EQ(rows_of(*page), rows_of(*counted));
  EXPECT_EQ(positions_.resumed_pages(), 0u);
}


// Pages at offsets that follow no page read before (a jump through the
// grid), with the catalogue changing between them: each is the page OFFSET
// gives at that moment, read from where the listing's order table says.
TEST(ListingPositions, JumpsToAnyOffsetAreReadThroughTheOrderTableAndMatchTheCountedPages) {
  PagedCatalogue catalogue;
  catalogue.add_assets(0, 90);
  ListingPositions positions({}, /*order_table_offset=*/1);
  auto reader = catalogue.catalogue_.connect();
  for (const bool with_changes : {false, true}) {
    SCOPED_TRACE(with_changes ? "changing" : "unchanged");
    const std::uint64_t sought_before = positions.sought_pages();
    const std::uint64_t tables_before = positions.order_tables_read();
    int pages = 0;
    // Offsets in a scattered order, so that none follows the page before.
    for (int step = 0; step < 130; ++step) {
      const std::int64_t offset = (step * 37) % 131;
      const std::int64_t limit = 1 + step % 6;
      if (with_changes) catalogue.change(step);
      auto got = list_assets(reader, positions, limit, offset, std::nullopt);
      ASSERT_TRUE(got.ok()) << got.error();
      auto counted = list_assets(catalogue.conn_, limit, offset, std::nullopt);
      ASSERT_TRUE(counted.ok()) << counted.error();
      ASSERT_EQ(rows_of(*got), rows_of(*counted)) << "page at " << offset << " (step " << step << ")";
      if (!got->empty()) ++pages;
    }
    EXPECT_GT(positions.sought_pages() - sought_before, static_cast<std::uint64_t>(pages / 2));
    // Unchanged, one table serves every jump; changed, a table patched for
    // each of this process's commits but those that changed the libraries,
    // and read again after those and another process's.
    if (with_changes) {
      EXPECT_GT(positions.order_tables_read() - tables_before, 10u);
      EXPECT_GT(positions.order_tables_patched(), 20u);
    } else {
      EXPECT_EQ(positions.order_tables_read() - tables_before, 1u);
    }
  }
}

// Patches an order table for each round of changes (PagedCatalogue::change
// steps, then `also`) and expects it to hold, row for row, what the table
// read afresh then holds; a round of only the libraries changing gives no
// patch. Keeps the last table read and the listing commits counted for it.
template <typename Table>
class PatchRounds {
 public:
  using Reader = std::function<Result<std::shared_ptr<const Table>>(Connection&)>;

  PatchRounds(PagedCatalogue& catalogue, Reader read)
      : catalogue_(catalogue), reader_(catalogue.catalogue_.connect()), read_(std::move(read)) {}

  void start() {
    struct stat file {};
    ASSERT_EQ(::stat(catalogue_.catalogue_.sqlite_path().c_str(), &file), 0);
    device_ = static_cast<std::uint64_t>(file.st_dev);
    inode_ = static_cast<std::uint64_t>(file.st_ino);
    table_ = read_table();
    ASSERT_TRUE(table_);
    counted_ = listing_commits();
  }

  void run(const std::vector<std::vector<int>>& rounds, const std::function<void(std::size_t)>& also) {
    int patches = 0;
    for (std::size_t round = 0; round < rounds.size(); ++round) {
      for (const int step : rounds[round]) catalogue_.change(step + 14 * static_cast<int>(round));
      if (also) also(round);
      const std::uint64_t now = listing_commits();
      auto changes = listing_order_changes(device_, inode_, counted_, now);
      ASSERT_TRUE(changes) << "round " << round;
      EXPECT_EQ(changes->size(), now - counted_);
      std::shared_ptr<const ListingOrderTable> patch;
      ASSERT_NO_FATAL_FAILURE(patch = patched(*changes));
      auto fresh = read_table();
      ASSERT_TRUE(fresh);
      if (rounds[round] == std::vector<int>{5}) {
        EXPECT_FALSE(patch) << "the libraries changed";
      } else {
        ASSERT_TRUE(patch) << "round " << round;
        ++patches;
        EXPECT_EQ(dynamic_cast<const Table&>(*patch).keys(), fresh->keys()) << "round " << round;
      }
      table_ = fresh;
      counted_ = now;
    }
    EXPECT_EQ(patches, static_cast<int>(std::count_if(rounds.begin(), rounds.end(), [](const auto& steps) {
                return steps != std::vector<int>{5};
              })));
  }

  // The kept table patched for what was committed since it was read.
  std::shared_ptr<const ListingOrderTable> patched_now() {
    auto changes = listing_order_changes(device_, inode_, counted_, listing_commits());
    EXPECT_TRUE(changes);
    return changes ? patched(*changes) : nullptr;
  }

  std::shared_ptr<const Table> read_table() {
    auto tx = Transaction::begin(reader_);
    EXPECT_TRUE(tx.ok());
    auto table = read_(reader_);
    EXPECT_TRUE(table.ok()) << table.error();
    return table.ok() ? *table : nullptr;
  }

  const Table& table() const { return *table_; }

 private:
  std::uint64_t listing_commits() const { return catalogue_write_counts(device_, inode_).listing_commits; }

  std::shared_ptr<const ListingOrderTable> patched(const std::vector<ListingOrderChange>& changes) {
    auto tx = Transaction::begin(reader_);
    EXPECT_TRUE(tx.ok());
    auto made = table_->patched(reader_, changes);
    EXPECT_TRUE(made.ok()) << made.error();
    return made.ok() ? *made : nullptr;
  }

  PagedCatalogue& catalogue_;
  Connection reader_;
  Reader read_;
  std::shared_ptr<const Table> table_;
  std::uint64_t counted_ = 0;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// A table patched for each of this process's commits holds, row for row,
// what the table read afresh after it holds: new rows at every place in the
// order (newest, inside a tie, beside rows of other statuses), rows hidden,
// moved in time or losing their locations, many commits patched at once,
// and one transaction that changes many assets. A change of the active
// libraries is not patched.
TEST(ListingOrder, APatchedTableHoldsTheRowsOfATableReadAfresh) {
  PagedCatalogue catalogue;
  catalogue.add_assets(0, 300);
  PatchRounds<PlainListingOrder> rounds(catalogue, [](Connection& conn) { return PlainListingOrder::read(conn); });
  ASSERT_NO_FATAL_FAILURE(rounds.start());
  rounds.run({{1}, {2}, {3}, {4}, {6}, {1, 2, 3}, {4, 6, 2, 1}, {5}, {2}}, {});

  // One transaction that changes more assets than a patch reads one by one.
  exec_ok(catalogue.conn_, "UPDATE assets SET last_seen_at = '2026-06-01 00:00:00'");
  auto made = rounds.patched_now();
  if (made) {
    auto fresh = rounds.read_table();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(dynamic_cast<const PlainListingOrder&>(*made).keys(), fresh->keys());
  }
}

// Rows stepped by the listing's statement for each page, read through
// SQLite's own statement counters as each statement ends.
class ListingSteps {
 public:
  explicit ListingSteps(Connection& conn) : conn_(conn) {
    sqlite3_trace_v2(conn_.handle(), SQLITE_TRACE_PROFILE, &on_profile, this);
  }
  ~ListingSteps() { sqlite3_trace_v2(conn_.handle(), 0, nullptr, nullptr); }
  ListingSteps(const ListingSteps&) = delete;
  ListingSteps& operator=(const ListingSteps&) = delete;

  // Steps of the listing's statements since the last call.
  long take() { return std::exchange(steps_, 0); }

 private:
  static int on_profile(unsigned, void* self, void* stmt, void*) {
    auto* statement = static_cast<sqlite3_stmt*>(stmt);
    // The plain listing is the one statement that merges its arms.
    if (std::string(sqlite3_sql(statement)).find("UNION ALL") != std::string::npos) {
      static_cast<ListingSteps*>(self)->steps_ += sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 0);
    }
    return 0;
  }

  Connection& conn_;
  long steps_ = 0;
};

// A deep page costs the listing's statement about what the first page
// costs, whether jumped to, read after a commit that left the listing as it
// was (a view recorded) or after one that changed it (a file added), and
// stays the page OFFSET gives.
TEST_F(ListingPositionsTest, ADeepPageStepsAboutAsManyRowsAsTheFirstAfterACommitOrAJump) {
  exec_ok(conn_, "BEGIN");
  add_assets(0, 2000);
  exec_ok(conn_, "COMMIT");
  auto reader = catalogue_.connect();
  ListingSteps steps(reader);
  ListingPositions positions({}, /*order_table_offset=*/1000);
  const std::int64_t limit = 60;
  auto page_at = [&](std::int64_t offset) {
    auto got = list_assets(reader, positions, limit, offset, std::nullopt);
    EXPECT_TRUE(got.ok()) << got.error();
    const long stepped = steps.take();
    auto counted = list_assets(conn_, limit, offset, std::nullopt);
    EXPECT_TRUE(counted.ok()) << counted.error();
    if (got.ok() && counted.ok()) {
      EXPECT_EQ(rows_of(*got), rows_of(*counted)) << "page at " << offset;
    }
    return stepped;
  };
  const long first = page_at(0);
  ASSERT_GT(first, 0);
  const struct {
    const char* name;
    std::function<void()> before;
    std::int64_t offset;
  } cases[] = {
      {"a jump", [] {}, 1500},
      {"the next page", [] {}, 1560},
      {"after a view was recorded",
       [&] {
         exec_ok(conn_, "INSERT OR REPLACE INTO recent_asset_views (asset_id, source, viewed_at)"
                        " VALUES ('" + asset_id(7) + "', 'grid', datetime('now'))");
       },
       1620},
      {"after a file was added",
       [&] {
         insert_asset(conn_, {.id = "added", .file_name = "added.jpg", .last_seen_at = "2025-01-01 00:00:00"});
         insert_location(conn_, "added", "lib-a", "/a/added.jpg");
       },
       1680},
      {"a jump back", [] {}, 1200},
  };
  for (const auto& c : cases) {
    c.before();
    const long stepped = page_at(c.offset);
    EXPECT_LE(stepped, 3 * first) << c.name << ": " << stepped << " steps, the first page " << first;
  }
}

}  // namespace
}  // namespace qv::catalogue

namespace qv::catalogue {
namespace {

// Commits that leave the listings as they were (a view recorded, a search
// remembered, a job's status with a setting) keep the last page's end and
// the order table: a deep page after one, read on or jumped to, costs every
// statement SQLite runs for it (the order table's passes and the positions'
// own checks included) about what the first page costs, and stays the page
// OFFSET gives.
TEST_F(ListingPositionsTest, ADeepPageAfterACommitNoListingReadsCostsAboutTheFirstPage) {
  exec_ok(conn_, "BEGIN");
  add_assets(0, 2000);
  exec_ok(conn_, "COMMIT");
  qv::testing::StepCounter counter;  // counts the connections opened from here on
  auto reader = catalogue_.connect();
  ListingPositions positions({}, /*order_table_offset=*/1000);
  const std::int64_t limit = 60;
  auto page_at = [&](std::int64_t offset) -> std::uint64_t {
    counter.take();
    auto got = list_assets(reader, positions, limit, offset, std::nullopt);
    EXPECT_TRUE(got.ok()) << got.error();
    const std::uint64_t stepped = counter.take();
    auto counted = list_assets(conn_, limit, offset, std::nullopt);
    EXPECT_TRUE(counted.ok()) << counted.error();
    if (got.ok() && counted.ok()) {
      EXPECT_EQ(rows_of(*got), rows_of(*counted)) << "page at " << offset;
    }
    return stepped;
  };
  const std::uint64_t first = page_at(0);
  ASSERT_GT(first, 0u);
  (void)page_at(1500);  // reads the order table
  const std::uint64_t tables = positions.order_tables_read();
  std::int64_t next = 1560;
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE("commit " + std::to_string(kind));
    quiet_change(kind * 7 + kind);  // the view, the search, the job with a setting
    const std::uint64_t read_on = page_at(next);
    EXPECT_LE(read_on, 3 * first) << "the page read on: " << read_on << " steps, the first page " << first;
    next += limit;
    quiet_change(kind * 7 + kind);
    const std::uint64_t jumped = page_at(1100 + 100 * kind);
    EXPECT_LE(jumped, 3 * first) << "a jump: " << jumped << " steps, the first page " << first;
  }
  EXPECT_EQ(positions.order_tables_read(), tables);
  EXPECT_EQ(positions.order_tables_patched(), 0u);
  // A commit of this process that changes a few assets (one added newest or
  // at a tied time, one hidden, one's locations taken away, one seen again):
  // the table is patched for them, and a jump still costs about the first
  // page, look-ups included.
  std::int64_t jump = 1700;
  for (const int kind : {1, 2, 3, 4, 6}) {
    SCOPED_TRACE("listing change " + std::to_string(kind));
    change(kind);
    const std::uint64_t jumped = page_at(jump);
    EXPECT_LE(jumped, 3 * first) << "a jump: " << jumped << " steps, the first page " << first;
    jump -= 97;
  }
  EXPECT_EQ(positions.order_tables_read(), tables);
  EXPECT_EQ(positions.order_tables_patched(), 5u);
  // Only reading the order again tells what these did: the active libraries
  // changed, or another process committed.
  change(5);
  (void)page_at(1800);
  EXPECT_EQ(positions.order_tables_read(), tables + 1);
  quiet_change(5);
  (void)page_at(1300);
  EXPECT_EQ(positions.order_tables_read(), tables + 2);
}

}  // namespace
}  // namespace qv::catalogue

namespace qv::catalogue {
namespace {

// Warming in the background: a full page of a listing with no table kept
// has one read on the positions' own thread, so that a later jump (the
// first deep page after start-up, or after another process's commit) reads
// none; this process's commits patch the warmed table as any other.
TEST_F(ListingPositionsTest, AFullPageWarmsTheOrderTableSoThatALaterJumpReadsNone) {
  exec_ok(conn_, "BEGIN");
  add_assets(0, 2000);
  exec_ok(conn_, "COMMIT");
  auto reader = catalogue_.connect();
  ListingPositions positions({}, /*order_table_offset=*/1000, ListingPositions::Warming::in_background);
  const std::int64_t limit = 60;
  auto page_at = [&](std::int64_t offset) {
    auto got = list_assets(reader, positions, limit, offset, std::nullopt);
    ASSERT_TRUE(got.ok()) << got.error();
    auto counted = list_assets(conn_, limit, offset, std::nullopt);
    ASSERT_TRUE(counted.ok()) << counted.error();
    EXPECT_EQ(rows_of(*got), rows_of(*counted)) << "page at " << offset;
  };
  page_at(0);
  positions.wait_for_warming();
  EXPECT_EQ(positions.order_tables_warmed(), 1u);
  page_at(1500);
  EXPECT_EQ(positions.sought_pages(), 1u);
  change(1);  // a file added by this process
  page_at(1700);
  EXPECT_EQ(positions.order_tables_patched(), 1u);
  EXPECT_EQ(positions.sought_pages(), 2u);
  quiet_change(5);  // another process adds a file: nothing kept holds
  page_at(0);
  positions.wait_for_warming();
  EXPECT_EQ(positions.order_tables_warmed(), 2u);
  page_at(1600);
  EXPECT_EQ(positions.sought_pages(), 3u);
  EXPECT_EQ(positions.order_tables_read(), 0u) << "every jump found its table read already";
}

}  // namespace
}  // namespace qv::catalogue

namespace qv::catalogue {
namespace {

// A table read while one of this process's commits was not yet known to
// have ended (its connection's log hook replaced, as PRAGMA
// wal_autocheckpoint does) is still patched for the later commits, that one
// included, and gives the pages OFFSET gives.
TEST_F(ListingPositionsTest, ATableReadBesideACommitNotKnownToHaveEndedIsPatchedLater) {
  exec_ok(conn_, "BEGIN");
  add_assets(0, 400);
  exec_ok(conn_, "COMMIT");
  auto reader = catalogue_.connect();
  auto other_writer = catalogue_.connect();
  exec_ok(other_writer, "PRAGMA wal_autocheckpoint = 1000");
  ListingPositions positions({}, /*order_table_offset=*/100);
  const std::int64_t limit = 30;
  auto page_at = [&](std::int64_t offset) {
    auto got = list_assets(reader, positions, limit, offset, std::nullopt);
    ASSERT_TRUE(got.ok()) << got.error();
    auto counted = list_assets(conn_, limit, offset, std::nullopt);
    ASSERT_TRUE(counted.ok()) << counted.error();
    EXPECT_EQ(rows_of(*got), rows_of(*counted)) << "page at " << offset;
  };
  insert_asset(other_writer, {.id = "unended", .file_name = "unended.jpg", .last_seen_at = "2025-01-01 00:00:00"});
  page_at(200);  // the table is read with that commit's end unknown
  EXPECT_EQ(positions.order_tables_read(), 1u);
  change(2);  // a file added at a tied time
  insert_location(other_writer, "unended", "lib-a", "/a/unended.jpg");  // ends the first, begins another
  page_at(250);
  page_at(120);
  EXPECT_EQ(positions.order_tables_read(), 1u);
  EXPECT_EQ(positions.order_tables_patched(), 1u);
}

}  // namespace
}  // namespace qv::catalogue

namespace qv::catalogue {
namespace {

// A substring's listing has its order table read in the background after
// its first full page; jumps into it then start where the table says, give
// the pages OFFSET gives whatever was committed between (the table patched
// for this process's commits, read again after the libraries changed or
// another process committed), and never read a table on demand.
TEST(ListingPositions, SubstringPagesJumpedToThroughTheWarmedTableMatchTheCountedPages) {
  PagedCatalogue catalogue;
  catalogue.add_assets(0, 150);
  ListingPositions positions({}, /*order_table_offset=*/1, ListingPositions::Warming::in_background);
  auto reader = catalogue.catalogue_.connect();
  const std::optional<std::string> pattern = "%room%";
  int jumps = 0;
  for (int step = 0; step < 90; ++step) {
    catalogue.change(step);
    auto first = list_assets(reader, positions, 4, 0, pattern);
    ASSERT_TRUE(first.ok()) << first.error();
    positions.wait_for_warming();
    const std::int64_t offset = 1 + (step * 37) % 41;
    const std::int64_t limit = 1 + step % 6;
    // Offset 4 follows the first page: read on from its end instead.
    const std::uint64_t sought = positions.sought_pages() + positions.resumed_pages();
    auto got = list_assets(reader, positions, limit, offset, pattern);
    ASSERT_TRUE(got.ok()) << got.error();
    auto counted = list_assets(catalogue.conn_, limit, offset, pattern);
    ASSERT_TRUE(counted.ok()) << counted.error();
    ASSERT_EQ(rows_of(*got), rows_of(*counted)) << "page at " << offset << " (step " << step << ")";
    // Only the libraries changing (step % 14 == 5) leaves a table that
    // cannot be patched: that jump is counted, and asks for a new one, read
    // before the next change (a reading taken while this process commits
    // may take the commit for another process's and forget the table).
    positions.wait_for_warming();
    if (step % 14 != 5) {
      ASSERT_FALSE(got->empty()) << "the listing is longer than every offset asked";
      EXPECT_EQ(positions.sought_pages() + positions.resumed_pages(), sought + 1) << "step " << step;
      ++jumps;
    }
  }
  EXPECT_GT(jumps, 80);
  EXPECT_EQ(positions.order_tables_read(), 0u);
  EXPECT_GT(positions.order_tables_patched(), 20u);
  EXPECT_GT(positions.order_tables_warmed(), 5u);
}

// Patched for each of this process's commits, a substring's table holds
// row for row what the table read afresh holds.
TEST(MatchingListingOrder, APatchedTableHoldsTheRowsOfATableReadAfresh) {
  PagedCatalogue catalogue;
  catalogue.add_assets(0, 200);
  const std::string pattern = "%room%";
  PatchRounds<MatchingListingOrder> rounds(
      catalogue, [&](Connection& conn) { return MatchingListingOrder::read(conn, pattern); });
  ASSERT_NO_FATAL_FAILURE(rounds.start());
  EXPECT_EQ(rounds.table().size(), [&] {
    auto listed = list_assets(catalogue.conn_, -1, 0, pattern);
    return listed.ok() ? listed->size() : 0u;
  }());
  rounds.run({{1}, {2}, {3}, {4}, {6}, {2, 3, 6}, {5}, {2, 4}}, [&](std::size_t round) {
    // A renamed file comes to match, another stops.
    exec_ok(catalogue.conn_, "UPDATE assets SET file_name = 'room-renamed-" + std::to_string(round) +
                                 ".jpg' WHERE id = '" + asset_id(static_cast<int>(round) * 3 + 1) + "'");
  });
}

}  // namespace
}  // namespace qv::catalogue
