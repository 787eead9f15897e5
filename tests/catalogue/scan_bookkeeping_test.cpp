/*
 * Runs the catalogue steps of a library scan one by one, then together in one transaction, and
 * compares table rows afterwards. A scan first marks the library's locations as not current, then
 * finds each file's asset by path or by content, writes it back as current and finally marks
 * assets left without a current location as missing; the steps depend on that order. The piecewise
 * form puts off the first step and works from a list of the locations seen. Many checks compare
 * last_seen_at with 2024-01-01 00:00:00, the time the seeded rows carry, to tell touched rows from
 * untouched ones. The last tests measure the cost of a look-up and the shape of the indexes behind
 * it.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "catalogue/query.h"
#include "catalogue/scan_bookkeeping.h"
#include "catalogue/scan_indexes.h"
#include "catalogue/search_rows.h"
#include "catalogue/transaction.h"
#include "catalogue_test_support.h"
#include "core/ids.h"

namespace qv::catalogue {
namespace {

using testing::dump_rows;
using testing::FreshCatalogue;
using testing::insert_asset;
using testing::insert_error_item;
using testing::insert_library;
using testing::insert_location;
using testing::insert_search_row;
using testing::set_partial_hash;

// Turns four tables into one sorted list of texts, so two states of the catalogue can be compared
// with a single equality. Each row starts with a word for its table, and ORDER BY 1 sorts the
// whole union, so the order in which rows are stored does not matter. The times are included to
// show rows that were touched but otherwise left the same.
std::vector<std::string> whole_catalogue(Connection& conn) {
  return dump_rows(conn,
      "SELECT 'loc ' || id || is_current || last_seen_at FROM asset_locations UNION ALL "
      "SELECT 'asset ' || id || status || last_seen_at FROM assets UNION ALL "
      "SELECT 'err ' || id || status || attempts || updated_at FROM error_items UNION ALL "
      "SELECT 'search ' || asset_id || '|' || path || '|' || tags FROM asset_search ORDER BY 1");
}

TEST(BeginLibraryScan, ClearsTheLibrarysLocationsAndResolvesOnlyItsScanItems) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  insert_library(conn, {.id = "L"});
  insert_library(conn, {.id = "O"});
  insert_asset(conn, {.id = "a", .file_name = "a.jpg"});
  // One asset with a location in each library, to show that the reset goes by the location's
  // library and not by its asset.
  insert_location(conn, "a", "L", "/L/a.jpg");
  insert_location(conn, "a", "O", "/O/a.jpg");
  insert_error_item(conn, {.id = "scan-L", .library_id = std::string("L")});
  // Differs from scan-L in its stage, while scan-O differs in its library; each has to stay open
  // for that one reason.
  insert_error_item(conn, {.id = "thumb-L", .library_id = std::string("L"), .stage = "thumbnail"});
  insert_error_item(conn, {.id = "scan-O", .library_id = std::string("O")});

  ASSERT_TRUE(begin_library_scan(conn, "L").ok());
  // The third column is 1 where last_seen_at has moved from its seeded value. L|0|1 is a location
  // that was cleared and stamped; O|1|0 was left alone.
  EXPECT_EQ(dump_rows(conn, "SELECT library_id, is_current, last_seen_at <> '2024-01-01 00:00:00' "
                            "FROM asset_locations ORDER BY 1"),
            (std::vector<std::string>{"L|0|1", "O|1|0"}));
  EXPECT_EQ(dump_rows(conn, "SELECT id, status FROM error_items ORDER BY id"),
            (std::vector<std::string>{"scan-L|resolved", "scan-O|open", "thumb-L|open"}));
}

class AssetLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = fresh_.connect();
    insert_library(conn_, {.id = "L"});
    insert_library(conn_, {.id = "O"});
    // This asset and newer-twin share hash, extension and, ignoring case, file name, so a content
    // look-up matches both and has to choose. Its location is also the one in the fixture that is
    // not current.
    add("plain", "L", "/L/Chair.JPG", "Chair.JPG", "JPG", "h1", "2024-01-01 00:00:00", false);
    add("newer-twin", "L", "/L/copy/chair.jpg", "chair.JPG", "JPG", "h1", "2024-02-01 00:00:00");
    add("accented", "L", "/L/Écran.png", "Écran.png", "png", "h2");
    add("no-ext", "L", "/L/README", "README", std::nullopt, "h3");
    add("no-hash", "L", "/L/nohash.jpg", "nohash.jpg", "jpg", std::nullopt);
    add("other-library", "O", "/O/x.jpg", "x.jpg", "jpg", "h4");
  }

  void add(const std::string& id, const std::string& lib, const std::string& path, const std::string& name,
           std::optional<std::string> ext, std::optional<std::string> hash,
           std::string last_seen = "2024-01-01 00:00:00", bool current = true) {
    insert_asset(conn_, {.id = id, .file_name = name, .extension = ext, .last_seen_at = last_seen});
    // The hash is written in a second step and can be absent, as for no-hash, which can then be
    // found by path but not by content.
    set_partial_hash(conn_, id, hash);
    insert_location(conn_, id, lib, path, current);
  }

  FreshCatalogue fresh_;
  Connection conn_;
};

TEST_F(AssetLookupTest, FindsByExactPathInTheLibraryCurrentOrNot) {
  // The library is fixed when the statements are prepared, so the look-ups below pass no library
  // of their own.
  auto lookups = AssetLookups::prepare(conn_, "L");
  ASSERT_TRUE(lookups.ok()) << lookups.error();
  struct Case {
    const char* path;
    std::optional<AssetMatch> match;
  };
  const Case cases[] = {
      {"/L/Chair.JPG", AssetMatch{"plain", "h1"}},  // its location is no longer current
      {"/L/chair.jpg", std::nullopt},               // paths compare exactly
      {"/L/nohash.jpg", AssetMatch{"no-hash", std::nullopt}},
      {"/O/x.jpg", std::nullopt},                   // another library's file
  };
  for (const auto& c : cases) {
    auto found = lookups->by_location(c.path);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(*found, c.match) << c.path;
    // The one-off form agrees.
    EXPECT_EQ(query_asset_by_location(conn_, "L", c.path).value_or(std::nullopt), c.match) << c.path;
    // So does the row form, which also names the location row it found.
    auto row = lookups->location_row(c.path);
    ASSERT_TRUE(row.ok()) << row.error();
    std::optional<LocationMatch> expected;
    // The fixture's helper names a location row "location-" followed by its path, so the expected
    // id can be built from the path.
    if (c.match) expected = LocationMatch{*c.match, std::string("location-") + c.path};
    EXPECT_EQ(*row, expected) << c.path;
  }
}

TEST_F(AssetLookupTest, FindsByContentWithAsciiCaseFoldedNamesAndExactExtensions) {
  auto lookups = AssetLookups::prepare(conn_, "L");
  ASSERT_TRUE(lookups.ok()) << lookups.error();
  struct Case {
    const char* hash;
    const char* name;
    const char* ext;
    std::optional<AssetMatch> match;
  };
  // In the first case "CHAIR.jpg" folds to chair.jpg and matches both plain and newer-twin; the
  // one last seen in February wins over January. A file without an extension is asked for with an
  // empty text, although its asset stores none.
  const Case cases[] = {
      {"h1", "CHAIR.jpg", "JPG", AssetMatch{"newer-twin", "h1"}},  // the latest last_seen_at wins
      {"h1", "chair.jpg", "jpg", std::nullopt},                      // extension case must match
      {"h2", "Écran.png", "png", AssetMatch{"accented", "h2"}},
      {"h2", "écran.png", "png", std::nullopt},  // only A-Z fold
      {"h3", "readme", "", AssetMatch{"no-ext", "h3"}},
      {"h9", "Chair.JPG", "JPG", std::nullopt},
      {"h4", "x.jpg", "jpg", std::nullopt},  // another library's file
  };
  for (const auto& c : cases) {
    auto found = lookups->by_content(c.hash, c.name, c.ext);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(*found, c.match) << c.hash << " " << c.name;
    EXPECT_EQ(query_asset_by_content(conn_, "L", c.hash, c.name, c.ext).value_or(std::nullopt), c.match) << c.name;
  }
}

TEST(RefreshSearchRow, LeavesExactlyOneRowWithTheLatestPathAndDefaultTags) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  // Two rows for one asset, as the schema's back-fill writes them (one per
  // location), and a row of another asset; written before the rowid table
  // existed, so they must be picked up when it is made.
  testing::exec_ok(conn, "DROP TABLE IF EXISTS asset_search_rowids");
  // Asset a starts with two rows, so its first refresh has to remove both, not just one.
  insert_search_row(conn, "a", "Chair.JPG", "/L/one/Chair.JPG", "jpg");
  insert_search_row(conn, "a", "Chair.JPG", "/L/two/Chair.JPG", "jpg");
  insert_search_row(conn, "b", "b.png", "/L/b.png", "png");

  struct Case {
    const char* asset;
    const char* name;
    const char* path;
    const char* ext;
    const char* tags;
  };
  // The first case replaces two rows by one, the second replaces the row the first has written,
  // and c and d have no row yet. Tags are "discovered" and the lower-cased extension, without a
  // trailing blank when there is none. ÉPS becomes éps, so this lowering goes beyond ASCII, unlike
  // the name folding in the content look-up.
  const Case cases[] = {
      {"a", "Chair.JPG", "/L/three/Chair.JPG", "JPG", "discovered jpg"},
      {"a", "Chair.JPG", "/L/four/Chair.JPG", "JPG", "discovered jpg"},
      {"c", "README", "/L/README", "", "discovered"},
      {"d", "Écran.ÉPS", "/L/Écran.ÉPS", "ÉPS", "discovered éps"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(refresh_search_row(conn, c.asset, c.name, c.path, c.ext).ok());
    // Every row of the asset is read, so equality with a list of one also shows that no older row
    // is left.
    EXPECT_EQ(dump_rows(conn, std::string("SELECT file_name, path, tags FROM asset_search WHERE asset_id = '") +
                                  c.asset + "'"),
              std::vector<std::string>{std::string(c.name) + "|" + c.path + "|" + c.tags});
  }
  EXPECT_EQ(dump_rows(conn, "SELECT asset_id, path FROM asset_search WHERE asset_id = 'b'"),
            std::vector<std::string>{"b|/L/b.png"});
  // The new row is found by the keyword index.
  EXPECT_EQ(dump_rows(conn, "SELECT asset_id FROM asset_search WHERE asset_search MATCH 'four'"),
            std::vector<std::string>{"a"});
}

TEST(RefreshSearchRow, StaleRowidEntriesNeverDeleteAnotherAssetsRow) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  // Writes the row for x and, in the rowid table, an entry that says where it is.
  ASSERT_TRUE(refresh_search_row(conn, "x", "x.jpg", "/L/x.jpg", "jpg").ok());
  // The factory reset empties the keyword index but not the rowid table; a
  // new row then takes the freed rowid.
  testing::exec_ok(conn, "DELETE FROM asset_search");
  insert_search_row(conn, "y", "y.jpg", "/L/y.jpg", "jpg");
  // Makes sure of the dangerous state first: the entry for x now points at the row of y. If SQLite
  // had picked another rowid, the checks below would pass without testing anything.
  ASSERT_EQ(dump_rows(conn, "SELECT COUNT(*) FROM asset_search s JOIN asset_search_rowids r "
                            "ON r.fts_rowid = s.rowid AND r.asset_id = 'x'"),
            std::vector<std::string>{"1"});

  // Deleting by the remembered rowid alone would remove y, so the row's asset id has to be checked
  // as well.
  ASSERT_TRUE(refresh_search_row(conn, "x", "x.jpg", "/L/x2.jpg", "jpg").ok());
  EXPECT_EQ(dump_rows(conn, "SELECT asset_id, path FROM asset_search ORDER BY asset_id"),
            (std::vector<std::string>{"x|/L/x2.jpg", "y|/L/y.jpg"}));
}

TEST(MarkUnlocatedAssetsMissing, MarksOnlyAssetsOfTheLibraryWithNoCurrentLocationAnywhere) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  insert_library(conn, {.id = "L"});
  insert_library(conn, {.id = "O"});
  const struct {
    const char* id;
    const char* status;
    const char* lib;
    bool current;
    const char* other_lib;  // a second location, current
  } assets[] = {
      {"gone", "discovered", "L", false, nullptr},
      {"already-missing", "missing", "L", false, nullptr},
      {"still-here", "discovered", "L", true, nullptr},
      {"moved-to-other", "discovered", "L", false, "O"},
      {"removed", "removed", "L", false, nullptr},
      {"deleted", "deleted", "L", false, nullptr},
      {"other-only", "discovered", "O", false, nullptr},
  };
  for (const auto& a : assets) {
    insert_asset(conn, {.id = a.id, .file_name = "f", .status = a.status});
    insert_location(conn, a.id, a.lib, std::string("/") + a.lib + "/" + a.id, a.current);
    if (a.other_lib) insert_location(conn, a.id, a.other_lib, std::string("/") + a.other_lib + "/" + a.id);
  }
  auto changed = mark_unlocated_assets_missing(conn, "L");
  ASSERT_TRUE(changed.ok()) << changed.error();
  // The count is of rows written, not of status changes, so already-missing is included; its
  // last_seen_at moves too.
  EXPECT_EQ(*changed, 2u);
  EXPECT_EQ(dump_rows(conn, "SELECT id, status, last_seen_at <> '2024-01-01 00:00:00' FROM assets ORDER BY id"),
            (std::vector<std::string>{"already-missing|missing|1", "deleted|deleted|0", "gone|missing|1",
                                      "moved-to-other|discovered|0", "other-only|discovered|0",
                                      "removed|removed|0", "still-here|discovered|0"}));
}

TEST(RecordScanError, OneRowPerLibraryPathAndKindReopenedWithEachRecording) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  insert_library(conn, {.id = "L"});
  ASSERT_TRUE(record_scan_error(conn, "L", "/L/sub", "read_error", "first").ok());
  ASSERT_TRUE(record_scan_error(conn, "L", "/L", "folder_unreadable", "folder is not readable").ok());
  // Both items are closed and backdated, so that the next recording shows what it reopens and what
  // it keeps.
  testing::exec_ok(conn, "UPDATE error_items SET status = 'resolved', created_at = '2024-01-01 00:00:00'");
  // Same library, path and kind but another message. The message is not part of the id, so this
  // lands on the first row.
  ASSERT_TRUE(record_scan_error(conn, "L", "/L/sub", "read_error", "second").ok());

  const std::string id = make_prefixed_id("error", {"L", "", "/L/sub", "scan", "read_error"});
  // The row is open again with the new message and a second attempt, while created_at keeps its
  // backdated value.
  EXPECT_EQ(dump_rows(conn, "SELECT id, library_id, asset_id, path, stage, error_kind, message, status, attempts, "
                            "created_at FROM error_items WHERE error_kind = 'read_error'"),
            std::vector<std::string>{id + "|L|NULL|/L/sub|scan|read_error|second|open|2|2024-01-01 00:00:00"});
  // The item of another kind stays resolved with one attempt, so reopening does not spread across
  // the library.
  EXPECT_EQ(dump_rows(conn, "SELECT status, attempts FROM error_items WHERE error_kind = 'folder_unreadable'"),
            std::vector<std::string>{"resolved|1"});
  auto unknown = record_scan_error(conn, "no-such-library", "/x", "read_error", "m");
  ASSERT_FALSE(unknown.ok());
  // The foreign key is what rejects an unknown library, so this relies on the connection having
  // foreign_keys switched on.
  EXPECT_EQ(unknown.error(), "FOREIGN KEY constraint failed");
}

TEST(CleanMissingAssets, RemovesMissingAssetsWithoutACurrentLocationAndKeepsTheirRows) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  insert_library(conn, {.id = "L"});
  const struct {
    const char* id;
    const char* status;
    // Of the three, lost is the one that is both missing and without a current location. The other
    // two each fail one half of that condition.
    bool current;
  } assets[] = {{"lost", "missing", false}, {"missing-but-current", "missing", true}, {"here", "discovered", false}};
  for (const auto& a : assets) {
    insert_asset(conn, {.id = a.id, .file_name = "f", .status = a.status});
    insert_location(conn, a.id, "L", std::string("/L/") + a.id, a.current);
    testing::insert_thumbnail(conn, a.id, std::string("/t/") + a.id);
    insert_search_row(conn, a.id, "f", std::string("/L/") + a.id, "discovered");
  }
  // The fallback of 99 keeps a failed call from passing as the expected count of 1.
  EXPECT_EQ(clean_missing_assets(fresh.sqlite_path()).value_or(99), 1u);
  EXPECT_EQ(dump_rows(conn, "SELECT id, status, last_seen_at <> '2024-01-01 00:00:00' FROM assets ORDER BY id"),
            (std::vector<std::string>{"here|discovered|0", "lost|removed|1", "missing-but-current|missing|0"}));
  // Cleaning changes the status and deletes nothing: three assets went in with a thumbnail and a
  // search row each, and three of both remain.
  EXPECT_EQ(dump_rows(conn, "SELECT COUNT(*) FROM thumbnails"), std::vector<std::string>{"3"});
  EXPECT_EQ(dump_rows(conn, "SELECT COUNT(*) FROM asset_search"), std::vector<std::string>{"3"});
}

// One library scan as the scan pass runs it: everything inside one
// transaction, so a rollback leaves the catalogue as it was.
void scan_library_once(Connection& conn) {
  // Has to come first: it marks the library's locations as not current, and each file found below
  // sets its own back to current. Run later, it would undo that work.
  ASSERT_TRUE(begin_library_scan(conn, "L").ok());
  auto lookups = AssetLookups::prepare(conn, "L");
  ASSERT_TRUE(lookups.ok()) << lookups.error();
  auto writer = SearchRowWriter::prepare(conn);
  ASSERT_TRUE(writer.ok()) << writer.error();
  // "kept" is found at its old path; "renamed" moved and is found by content;
  // "fresh" is new; "vanished" is not seen.
  const struct {
    const char* path;
    const char* name;
    const char* hash;
  } files[] = {{"/L/kept.jpg", "kept.jpg", "hk"}, {"/L/new/Renamed.jpg", "renamed.jpg", "hr"}, {"/L/fresh.jpg", "fresh.jpg", "hf"}};
  // The path is tried first. Content is asked for when the path is unknown, which is how a moved
  // file keeps its asset id instead of becoming a new asset.
  for (const auto& file : files) {
    auto match = lookups->by_location(file.path);
    ASSERT_TRUE(match.ok());
    if (!*match) match = lookups->by_content(file.hash, file.name, "jpg");
    ASSERT_TRUE(match.ok());
    // A file matched neither way gets an id made from its hash, so fresh.jpg becomes asset-hf.
    const std::string asset_id = *match ? (*match)->asset_id : std::string("asset-") + file.hash;
    // The upsert covers new and known assets alike and sets the status back to discovered, so an
    // asset once marked missing would return when its file is seen.
    testing::exec_ok(conn, "INSERT INTO assets (id, file_name, extension, partial_hash, first_seen_at, last_seen_at, status) "
                           "VALUES ('" + asset_id + "', '" + file.name + "', 'jpg', '" + file.hash +
                           "', datetime('now'), datetime('now'), 'discovered') "
                           "ON CONFLICT(id) DO UPDATE SET status = 'discovered', last_seen_at = datetime('now')");
    // The location id comes from the path, so a moved file gets a second location row. The row for
    // the old path stays as begin_library_scan left it, not current.
    testing::exec_ok(conn, "INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, last_seen_at) "
                           "VALUES ('location-" + std::string(file.path) + "', '" + asset_id + "', 'L', '" + file.path +
                           "', 1, datetime('now'), datetime('now')) "
                           "ON CONFLICT(id) DO UPDATE SET is_current = 1, last_seen_at = datetime('now')");
    ASSERT_TRUE(writer->refresh(asset_id, file.name, file.path, "jpg").ok());
  }
  // Runs after the last file, because until then an asset not yet reached looks the same as one
  // that is gone. The renamed asset is spared by its new location, which leaves vanished as the
  // one counted.
  auto missing = mark_unlocated_assets_missing(conn, "L");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, 1u);
  // Recorded after begin_library_scan, which would otherwise resolve the new item along with the
  // old ones.
  ASSERT_TRUE(record_scan_error(conn, "L", "/L/locked", "read_error", "permission denied").ok());
}

TEST(ScanInOneTransaction, CommitsTheWholeScanOrNothing) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  insert_library(conn, {.id = "L"});
  for (const auto& [id, path, hash] : {std::tuple{"kept", "/L/kept.jpg", "hk"}, std::tuple{"renamed", "/L/old/renamed.jpg", "hr"},
                                       std::tuple{"vanished", "/L/vanished.jpg", "hv"}}) {
    // The three assets stand for a file still in place, one that moved and one that is gone;
    // scan_library_once is given files to match.
    insert_asset(conn, {.id = id, .file_name = std::string(id) + ".jpg", .extension = "jpg"});
    set_partial_hash(conn, id, std::string(hash));
    insert_location(conn, id, "L", path);
    insert_search_row(conn, id, std::string(id) + ".jpg", path, "jpg");
  }
  insert_error_item(conn, {.id = "old-scan-item", .library_id = std::string("L")});
  const auto before = whole_catalogue(conn);

  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx.ok());
    // The prepared look-ups and the search row writer are local to this call, so they are gone
    // before the transaction ends.
    scan_library_once(conn);
    tx->rollback();
  }
  // The scan wrote to all four tables in this snapshot, so equality means that the rollback undid
  // every one of them, the keyword index included.
  EXPECT_EQ(whole_catalogue(conn), before);

  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx.ok());
    // The same scan again, from the same starting state, this time committed.
    scan_library_once(conn);
    ASSERT_TRUE(tx->commit().ok());
  }
  // The renamed asset has two rows: its new path is current and its old one is not. The vanished
  // asset keeps its location row but changes to missing.
  EXPECT_EQ(dump_rows(conn, "SELECT a.id, a.status, l.path, l.is_current FROM assets a "
                            "JOIN asset_locations l ON l.asset_id = a.id ORDER BY l.path"),
            (std::vector<std::string>{"asset-hf|discovered|/L/fresh.jpg|1", "kept|discovered|/L/kept.jpg|1",
                                      "renamed|discovered|/L/new/Renamed.jpg|1", "renamed|discovered|/L/old/renamed.jpg|0",
                                      "vanished|missing|/L/vanished.jpg|0"}));
  // The row of the vanished asset still has its seeded tag "jpg"; without a file to refresh it,
  // the scan left it alone.
  EXPECT_EQ(dump_rows(conn, "SELECT asset_id, path, tags FROM asset_search ORDER BY asset_id"),
            (std::vector<std::string>{"asset-hf|/L/fresh.jpg|discovered jpg", "kept|/L/kept.jpg|discovered jpg",
                                      "renamed|/L/new/Renamed.jpg|discovered jpg", "vanished|/L/vanished.jpg|jpg"}));
  // The item from before the scan is resolved and the one recorded during it is open.
  EXPECT_EQ(dump_rows(conn, "SELECT path, status FROM error_items ORDER BY path"),
            (std::vector<std::string>{"/L/locked|open", "/p|resolved"}));
}

// Counts the virtual-machine steps a connection runs, a measure of rows read
// that does not depend on the machine's speed.
class StepCounter {
 public:
  // SQLite holds one progress handler per connection, so a second counter on the same connection
  // would replace this one.
  explicit StepCounter(Connection& conn) : conn_(conn) {
    // The interval of 1 asks for a call at each virtual-machine instruction; a larger one would
    // count in coarser units.
    sqlite3_progress_handler(conn_.handle(), 1, &StepCounter::count, this);
  }
  // Takes the handler away again, since SQLite would otherwise go on calling it with a pointer to
  // a destroyed counter.
  ~StepCounter() { sqlite3_progress_handler(conn_.handle(), 0, nullptr, nullptr); }
  std::uint64_t steps() const { return steps_; }

 private:
  // Static because SQLite takes a plain function pointer; the counter itself arrives as the void
  // pointer. Returning anything but 0 would interrupt the running statement.
  static int count(void* self) {
    ++static_cast<StepCounter*>(self)->steps_;
    return 0;
  }
  Connection& conn_;
  std::uint64_t steps_ = 0;
};

// Files written in one go (one size, one second) share a signature. The
// fault: the content look-up's index covered the signature alone, so each
// look-up read every asset of it and a scan of such files was quadratic.
TEST(ContentLookUp, ReadsOnlyTheAssetsOfItsNameAmongThousandsOfOneSignature) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  insert_library(conn, {.id = "L"});
  constexpr int kShared = 2000;
  // One transaction for all the inserts, which spares a commit for each of the several thousand
  // statements.
  ASSERT_TRUE(in_transaction(conn, [&]() -> Status {
    for (int i = 0; i < kShared; ++i) {
      const std::string id = "tex-" + std::to_string(i);
      // Ids and file names differ on purpose, "tex-7" against "Texture-7.png", so a match has to
      // come from the name column.
      insert_asset(conn, {.id = id, .file_name = "Texture-" + std::to_string(i) + ".png", .extension = "png"});
      set_partial_hash(conn, id, std::string("3:1600000000"));
      insert_location(conn, id, "L", "/L/" + id + ".png");
    }
    return {};
  }).ok());
  auto lookups = AssetLookups::prepare(conn, "L");
  ASSERT_TRUE(lookups.ok()) << lookups.error();

  struct Case {
    const char* name;
    const char* ext;
    std::optional<AssetMatch> match;
  };
  // Two hits and two misses. The misses matter for the cost as well, since a look-up that finds
  // nothing must not fall back to reading every asset of the signature.
  const Case cases[] = {
      {"texture-1234.PNG", "png", AssetMatch{"tex-1234", "3:1600000000"}},
      {"Texture-7.png", "png", AssetMatch{"tex-7", "3:1600000000"}},
      {"Texture-7.png", "jpg", std::nullopt},
      {"elsewhere.png", "png", std::nullopt},
  };
  for (const auto& c : cases) {
    // Created anew for each case and after the statements were prepared, so it counts the steps of
    // this one look-up.
    StepCounter counter(conn);
    auto found = lookups->by_content("3:1600000000", c.name, c.ext);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(*found, c.match) << c.name;
    // Reading every asset of the signature takes tens of steps per asset.
    EXPECT_LT(counter.steps(), static_cast<std::uint64_t>(kShared)) << c.name;
  }
}

// The piecewise scan's bookkeeping: the first pieces leave the library's
// locations and scan items alone; the last piece makes exactly the
// locations no piece wrote not current and resolves the scan items, as
// begin_library_scan and the same upserts would.
TEST(LibraryScanInPieces, EndMakesOnlyTheUnseenLocationsNotCurrent) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  insert_library(conn, {.id = "L"});
  insert_library(conn, {.id = "O"});
  // Both assets start with a current location in L; the next insert gives the unseen one a second
  // location in O.
  for (const char* id : {"seen", "unseen"}) {
    insert_asset(conn, {.id = id, .file_name = std::string(id) + ".jpg"});
    insert_location(conn, id, "L", std::string("/L/") + id + ".jpg");
  }
  insert_location(conn, "unseen", "O", "/O/unseen.jpg");
  insert_error_item(conn, {.id = "scan-L", .library_id = std::string("L")});

  // Nothing is marked not current at this point, unlike with begin_library_scan: all three
  // locations still count.
  ASSERT_TRUE(prepare_library_scan(conn).ok());
  EXPECT_EQ(dump_rows(conn, "SELECT count(*) FROM asset_locations WHERE is_current = 1"),
            std::vector<std::string>{"3"});
  ASSERT_TRUE(in_write_transaction(conn, [&]() -> Status {
    // Stands in for a piece of the scan that has written one file. The id is the one the location
    // helper gave the row, "location-" followed by the path, and has to match it exactly.
    QV_TRY_STATUS(execute(conn, std::string("INSERT INTO ") + kSeenLocationsTable + " (id) VALUES (?1)",
                          {"location-/L/seen.jpg"}));
    return {};
  }).ok());
  ASSERT_TRUE(in_write_transaction(conn, [&] { return end_library_scan(conn, "L"); }).ok());
  // The location missing from the list is switched off in L, while the same asset's location in O
  // stays current because another library was scanned.
  EXPECT_EQ(dump_rows(conn, "SELECT library_id, path, is_current FROM asset_locations ORDER BY path"),
            (std::vector<std::string>{"L|/L/seen.jpg|1", "L|/L/unseen.jpg|0", "O|/O/unseen.jpg|1"}));
  EXPECT_EQ(dump_rows(conn, "SELECT id, status FROM error_items"), std::vector<std::string>{"scan-L|resolved"});
  // A new scan starts from an empty list.
  ASSERT_TRUE(prepare_library_scan(conn).ok());
  // An id left over from the last scan would keep a location current although its file was not
  // seen this time.
  EXPECT_EQ(dump_rows(conn, std::string("SELECT count(*) FROM ") + kSeenLocationsTable),
            std::vector<std::string>{"0"});
}

// Every asset a scan writes enters each index of `assets` at a place of its
// own (the ids and signatures are hashes), and a first scan's pieces rewrite
// most pages of each such index: an index whose key columns lead another
// index's orders nothing the longer one does not. A catalogue made by an
// older build, with the signature-only index, loses it (the content index
// leads with the signature).
TEST(ScanIndexes, NoIndexOfAssetsIsTheLeadingPartOfAnother) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  // Builds the current indexes first, so that the older one added next stands beside them, as it
  // can in an existing catalogue.
  ASSERT_TRUE(prepare_scan_indexes(conn).ok());
  ASSERT_TRUE(execute_batch(conn, "CREATE INDEX assets_partial_hash_lookup ON assets(partial_hash)").ok());
  // The second call has to remove the older index and also work on a catalogue that already has
  // the new ones.
  auto prepared = prepare_scan_indexes(conn);
  ASSERT_TRUE(prepared.ok()) << prepared.error();

  // Each non-unique index as its key columns; an expression never matches.
  std::vector<std::pair<std::string, std::vector<std::string>>> indexes;
  // Unique indexes are left out, because they enforce a constraint and cannot be dropped just
  // because another index starts with the same columns.
  for (const std::string& name :
       dump_rows(conn, "SELECT name FROM pragma_index_list('assets') WHERE \"unique\" = 0 ORDER BY name")) {
    // The filter key = 1 drops the rowid that SQLite adds to the end of an index. An expression
    // has no column name, so it gets a label with its position and its index's name, which matches
    // no label from another index.
    std::vector<std::string> keys =
        dump_rows(conn, "SELECT COALESCE(name, '<expression ' || seqno || ' of " + name +
                            ">') FROM pragma_index_xinfo('" + name + "') WHERE key = 1 ORDER BY seqno");
    indexes.emplace_back(name, std::move(keys));
  }
  // With too few indexes the loops below would compare little or nothing and still pass.
  ASSERT_GE(indexes.size(), 3u);
  for (const auto& [shorter, shorter_keys] : indexes) {
    for (const auto& [longer, longer_keys] : indexes) {
      // An index is not compared with itself, and a longer one cannot be the start of a shorter
      // one. Two indexes of equal length are compared, so duplicates are found too.
      if (shorter == longer || shorter_keys.size() > longer_keys.size()) continue;
      // An index on (partial_hash) fails here against any other index whose first key is
      // partial_hash.
      EXPECT_FALSE(std::equal(shorter_keys.begin(), shorter_keys.end(), longer_keys.begin()))
          << shorter << " leads " << longer;
    }
  }
  // Shows that the longer index is the one that stayed; dropping both would satisfy the loops
  // above as well.
  EXPECT_EQ(dump_rows(conn, "SELECT name FROM sqlite_master WHERE name = 'assets_content_lookup'"),
            std::vector<std::string>{"assets_content_lookup"});
}

}  // namespace
}  // namespace qv::catalogue
