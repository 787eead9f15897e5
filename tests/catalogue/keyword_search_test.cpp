/*
 * Follows a keyword query from its text to a page of results. The text becomes either a prefix
 * expression for the full-text index or a LIKE pattern, and search_assets_by_keyword chooses the
 * route: a blank query lists assets, other queries try the index, and an empty or failed index
 * page hands over to a match on names and paths. Index hits score above 0 and the other rows
 * exactly 0, so the tests read the score to tell which route answered. The fixture writes through
 * its own connection while a search opens the database by path, so rows must be committed first.
 */
#include "catalogue/keyword_search.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "catalogue/query.h"
#include "catalogue/transaction.h"
#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using qv::testing::FreshCatalogue;
using qv::testing::ids_of;
using qv::testing::sorted;

// White space separates terms; other characters that are not letters, digits or underscores are
// removed without splitting the word, so "mid-century" gives one term. Lower-casing keeps words
// such as AND and NEAR from being read as index operators.
TEST(KeywordMatchExpression, BuildsUpToTwelvePrefixTermsOfLettersDigitsAndUnderscores) {
  struct Case {
    const char* query;
    const char* expression;
  };
  const Case cases[] = {
      {"oak chair", "oak* chair*"},
      {"  OAK \t\xE3\x80\x80 Chair\xC2\xA0 ", "oak* chair*"},  // ideographic and no-break spaces
      {"mid-century", "midcentury*"},
      {"!!! ?? oak", "oak*"},
      {"\"AND\" NEAR(x y) * - ^col:", "and* nearx* y* col*"},
      {"under_score 2024", "under_score* 2024*"},
      {"caf\xC3\xA9 \xC2\xBD \xE2\x85\xAB \xD9\xA3", "caf\xC3\xA9* \xC2\xBD* \xE2\x85\xBB* \xD9\xA3*"},  // café ½ Ⅻ ٣
      {"\xF0\x9F\x9B\x8B\xEF\xB8\x8F sofa", "sofa*"},  // an emoji with a variation selector keeps nothing
      {"   ", ""},
      {"%% -- ..", ""},
      {"w1 w2 ! w3 w4 w5 w6 w7 w8 w9 w10 ?? w11 w12 w13",
       "w1* w2* w3* w4* w5* w6* w7* w8* w9* w10* w11* w12*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_match_expression(normalize_keyword_query(c.query)), c.expression) << c.query;
  }
}

// The limit is in bytes and includes the two outer percent signs. "_" and the backslash pass
// through unchanged, so they keep their LIKE meaning of wildcard and escape.
TEST(KeywordFallbackPattern, EscapesOnlyPercentAndCutsOverlongQueriesAtWholeUnits) {
  struct Case {
    const char* query;
    std::size_t limit;
    const char* pattern;
  };
  // With limit 10, 8 bytes remain for the text, hence "abcdefgh". With limit 9, 7 remain: three
  // two-byte letters use 6 and a fourth would need 8. With limit 8, "abcde" uses 5 of 6 and the
  // escaped percent needs 2, so the cut comes before it.
  const Case cases[] = {
      {"a%b", 50000, "%a\\%b%"},
      {"%%", 50000, "%\\%\\%%"},
      {"a_b\\c", 50000, "%a_b\\c%"},
      {"abcdefghijk", 10, "%abcdefgh%"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 9, "%\xC3\xA9\xC3\xA9\xC3\xA9%"},  // never half a character
      {"abcde%f", 8, "%abcde%"},       // never half of an escaped percent
      {"abcd\\xy", 8, "%abcd\\x%"},
      {"abcd\\xy", 7, "%abcd%"},      // never a backslash without what it escapes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_fallback_pattern(c.query, c.limit), c.pattern) << c.query << " / " << c.limit;
  }
}

class KeywordSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = catalogue_.connect();
    qv::testing::insert_library(conn_, {.id = "lib"});
  }

  // An indexed asset at "/lib/<file name>".
  void add(const std::string& id, const std::string& file_name, const std::string& last_seen_at,
           const std::string& extension = "jpg") {
    // The path repeats the file name, so a fallback query can match through either one. Callers
    // choose last_seen_at because it orders listings and breaks ties between equal scores.
    qv::testing::insert_indexed_asset(
        conn_, {.id = id, .file_name = file_name, .extension = extension, .last_seen_at = last_seen_at}, "lib",
        "/lib/" + file_name);
  }

  std::vector<AssetResult> search(std::string_view query, std::optional<std::int64_t> limit = std::nullopt,
                                  std::optional<std::int64_t> offset = std::nullopt) {
    // Missing values are passed on as they are, so the function's own defaults apply. A failed
    // search is recorded by the expectation below and then reads as an empty page, which lets the
    // test go on.
    auto found = search_assets_by_keyword(catalogue_.sqlite_path(), query, limit, offset);
    EXPECT_TRUE(found.ok()) << query << ": " << found.error();
    return found.ok() ? std::move(found).value() : std::vector<AssetResult>{};
  }

  // Members are destroyed in reverse order, so conn_ closes while catalogue_ still exists. Keep
  // this order.
  FreshCatalogue catalogue_;
  Connection conn_;
};

TEST_F(KeywordSearchTest, IndexHitsCarryAScoreInsideTheUnitIntervalAndRequireEveryTerm) {
  add("velvet", "Velvet Sofa.jpg", "2024-01-01 00:00:00");
  add("oak-chair", "oak chair.jpg", "2024-01-02 00:00:00");
  add("oak-table", "oak table.jpg", "2024-01-03 00:00:00");
  add("red-chair", "red chair.jpg", "2024-01-04 00:00:00");

  const auto velvet = search("velv");
  ASSERT_EQ(ids_of(velvet), (std::vector<std::string>{"velvet"}));
  EXPECT_GT(velvet[0].match_score, 0.0f);
  EXPECT_LT(velvet[0].match_score, 1.0f);
  EXPECT_EQ(velvet[0].kind, "chair");
  EXPECT_EQ(velvet[0].path, "/lib/Velvet Sofa.jpg");
  EXPECT_EQ(velvet[0].model_profile_id, "siglip2_base");

  // Each single word has a decoy: oak-table holds only "oak" and red-chair only "chair".
  const auto both = search("oak chair");
  EXPECT_EQ(ids_of(both), (std::vector<std::string>{"oak-chair"}));
  // Case and extra white space do not change the terms, so neither the rows
  // nor their scores change.
  EXPECT_EQ(search("  OAK \t  Chair  "), both);
  EXPECT_EQ(sorted(ids_of(search("chair"))), (std::vector<std::string>{"oak-chair", "red-chair"}));
}

TEST_F(KeywordSearchTest, EveryTermMustMatchWithinOneIndexRowNotAcrossAnAssetsRows) {
  // "split" has one index row with "linen" and another with "stool"; only
  // "both" holds the two words in one row.
  add("split", "linen cushion.jpg", "2024-01-01 00:00:00");
  qv::testing::insert_search_row(conn_, "split", "stool.jpg", "/lib/stool.jpg", "discovered jpg");
  add("both", "linen stool.jpg", "2024-01-02 00:00:00");
  const auto found = search("linen stool");
  ASSERT_EQ(ids_of(found), (std::vector<std::string>{"both"}));
  // The fallback would return the same single asset, because its name contains "linen stool". The
  // positive score is what shows that the index answered.
  EXPECT_GT(found[0].match_score, 0.0f);
}

TEST_F(KeywordSearchTest, IndexHitsAndFallbackRowsCarryOnlyReadyThumbnails) {
  struct Case {
    const char* id;
    const char* thumbnail_status;  // nullptr: no thumbnail row
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {"ready", "ready", "/thumbs/ready.jpg"},
      {"error", "error", std::nullopt},
      {"ignored", "ignored", std::nullopt},
      {"none", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    add(c.id, std::string("quartz ") + c.id + ".jpg", "2024-01-01 00:00:00");
    if (c.thumbnail_status) {
      // The last case gets no thumbnail row at all, so the size check below also fails if assets
      // without one are dropped from the results.
      qv::testing::insert_thumbnail(conn_, c.id, std::string("/thumbs/") + c.id + ".jpg", c.thumbnail_status);
    }
  }
  // "quartz" is an index hit; "rtz " only matches the names, in the fallback.
  for (const char* query : {"quartz", "rtz "}) {
    const auto found = search(query);
    ASSERT_EQ(found.size(), std::size(cases)) << query;
    for (const auto& c : cases) {
      // Looks rows up by id because the assets share one last_seen_at, which leaves their order
      // open.
      const auto row = std::find_if(found.begin(), found.end(), [&](const AssetResult& a) { return a.id == c.id; });
      ASSERT_NE(row, found.end()) << query << " " << c.id;
      EXPECT_EQ(row->thumbnail_path, c.shown) << query << " " << c.id;
      EXPECT_EQ(row->match_score > 0.0f, std::string(query) == "quartz") << query << " " << c.id;
    }
  }
}

TEST_F(KeywordSearchTest, StrongerMatchesComeFirstAndEqualScoresNewestFirst) {
  add("twin-old", "teak stool 1.jpg", "2024-01-01 00:00:00");
  add("twin-new", "teak stool 2.jpg", "2024-06-01 00:00:00");
  add("twin-mid", "teak stool 3.jpg", "2024-03-01 00:00:00");
  // The newest asset, yet expected last: its long name weakens the match, and the score is
  // compared before the date.
  add("weak", "teak and a very long list of other words in the name.jpg", "2025-01-01 00:00:00");
  const auto found = search("teak");
  ASSERT_EQ(ids_of(found), (std::vector<std::string>{"twin-new", "twin-mid", "twin-old", "weak"}));
  EXPECT_EQ(found[0].match_score, found[1].match_score);
  EXPECT_GT(found[2].match_score, found[3].match_score);
}

TEST_F(KeywordSearchTest, EveryPageCutOfTiedScoresMatchesTheFullOrdering) {
  // Equal names give equal bm25 values; only last_seen_at orders them, and
  // the page boundary falls inside that tie.
  add("twin-a", "walnut stool 1.jpg", "2024-01-01 00:00:00");
  add("twin-b", "walnut stool 2.jpg", "2024-06-01 00:00:00");
  add("twin-c", "walnut stool 3.jpg", "2024-03-01 00:00:00");
  add("twin-d", "walnut stool 4.jpg", "2024-09-01 00:00:00");
  add("best", "walnut.jpg", "2020-01-01 00:00:00");
  add("weak", "walnut with a much longer name than the others.jpg", "2025-01-01 00:00:00");
  // One asset with two index rows and two current locations: four rows.
  qv::testing::insert_library(conn_, {.id = "lib2"});
  qv::testing::insert_location(conn_, "twin-d", "lib2", "/lib2/walnut stool 4.jpg");
  qv::testing::insert_search_row(conn_, "twin-d", "walnut stool 4.jpg", "/lib2/walnut stool 4.jpg", "discovered jpg");

  // Nine rows: best at 0, twin-d at 1 to 4, the other twins newest first at 5 to 7, weak at 8.
  // Positions 1 to 7 share one score.
  const std::vector<std::string> expected = {"best",   "twin-d", "twin-d", "twin-d", "twin-d",
                                              "twin-b", "twin-c", "twin-a", "weak"};
  const auto full = search("walnut", 100, 0);
  ASSERT_EQ(ids_of(full), expected);
  struct Window {
    std::int64_t limit;
    std::int64_t offset;
  };
  // If rows were cut by score alone before the dates were compared, a page could hold any of the
  // tied rows. {1, 4} takes the last twin-d row, {2, 5} takes twin-b and twin-c, and {3, 6} runs
  // out of the tie into weak.
  const Window windows[] = {{1, 0}, {1, 1}, {2, 1}, {1, 4}, {1, 5}, {2, 5}, {1, 7}, {3, 6}, {4, 8}, {2, 9}};
  for (const auto& w : windows) {
    const auto page = search("walnut", w.limit, w.offset);
    // Both ends are clamped to the nine rows: {4, 8} gives 8 to 9, one row, and {2, 9} gives 9 to
    // 9, an empty slice.
    const auto begin = std::min<std::size_t>(w.offset, full.size());
    const auto end = std::min<std::size_t>(w.offset + w.limit, full.size());
    std::vector<AssetResult> slice(full.begin() + begin, full.begin() + end);
    if (slice.empty()) continue;  // an empty index page runs the fallback instead
    EXPECT_EQ(page, slice) << "limit " << w.limit << " offset " << w.offset;
  }
  EXPECT_EQ(full[1].match_score, full[7].match_score);
  EXPECT_GT(full[0].match_score, full[1].match_score);
  EXPECT_GT(full[7].match_score, full[8].match_score);
}

TEST_F(KeywordSearchTest, IndexHitsAndFallbackRowsShowOnlyVisibleAssets) {
  std::vector<std::string> visible;
  // The helper supplies the assets along with the expected visibility, so both routes are held to
  // the same list.
  for (const auto& c : qv::testing::insert_visibility_cases(conn_)) {
    if (c.visible) visible.push_back(c.asset_id);
  }
  std::sort(visible.begin(), visible.end());
  const auto hits = search("shared");
  EXPECT_EQ(sorted(ids_of(hits)), visible);
  for (const auto& hit : hits) EXPECT_GT(hit.match_score, 0.0f);
  // The dot is removed, which makes the index term "djp*"; no indexed word starts that way, so the
  // fallback answers with the text as typed.
  const auto fallback = search("d.jp");
  EXPECT_EQ(sorted(ids_of(fallback)), visible);
  for (const auto& row : fallback) EXPECT_EQ(row.match_score, 0.0f);
}

TEST_F(KeywordSearchTest, FallsBackToANameAndPathMatchWithScoreZero) {
  add("velvet", "Velvet Sofa.jpg", "2024-01-01 00:00:00");
  add("double", "50%%off.jpg", "2024-01-02 00:00:00");
  add("single", "50%off.jpg", "2024-01-03 00:00:00");
  add("xay", "xay.jpg", "2024-01-04 00:00:00");
  add("aqua", "aqua.jpg", "2024-01-05 00:00:00");
  add("sofa-emoji", "\xF0\x9F\x9B\x8B corner.png", "2024-01-06 00:00:00", "png");
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  // None of these queries finds an index row. "%%" has no term and becomes a pattern for two
  // literal percent signs, which "50%off.jpg" does not contain. "\q" gives the term "q*", which
  // starts no word here, while its pattern looks for a plain q and finds it inside "aqua".
  const Case cases[] = {
      {"vet so", {"velvet"}},         // "vet*" is no token prefix; the name contains the text
      {"%%", {"double"}},             // no term at all; two literal percent signs
      {"x_y", {"xay"}},               // "_" matches any one character
      {"\\q", {"aqua"}},              // a backslash makes the next letter literal
      {"\xF0\x9F\x9B\x8B", {"sofa-emoji"}},
      {"/LIB/V", {"velvet"}},         // the lower-cased path matches too
      {"nothing like it", {}},
  };
  for (const auto& c : cases) {
    const auto found = search(c.query);
    EXPECT_EQ(sorted(ids_of(found)), c.ids) << c.query;
    for (const auto& asset : found) EXPECT_EQ(asset.match_score, 0.0f) << c.query;
  }
}

TEST_F(KeywordSearchTest, AnIndexPageEmptiedByTheOffsetRunsTheFallbackWithThatOffset) {
  add("lamp", "amber lamp.jpg", "2024-01-01 00:00:00");
  add("chamber", "chamber.jpg", "2024-02-01 00:00:00");
  const auto first = search("amber", std::nullopt, 0);
  ASSERT_EQ(ids_of(first), (std::vector<std::string>{"lamp"}));
  EXPECT_GT(first[0].match_score, 0.0f);
  // Offset 1: the index has nothing there, the fallback lists both names
  // newest first and skips one.
  const auto second = search("amber", std::nullopt, 1);
  // The fallback's list is chamber, lamp, so skipping one leaves lamp, already returned by the
  // first page. The offset counts within the fallback's own list and does not continue from the
  // index hits.
  ASSERT_EQ(ids_of(second), (std::vector<std::string>{"lamp"}));
  EXPECT_EQ(second[0].match_score, 0.0f);
}

TEST_F(KeywordSearchTest, PagesAreBoundedForListingsIndexHitsAndFallbacks) {
  {
    // One transaction spares a commit per asset. It must be committed before the searches, which
    // use another connection and would not see pending rows.
    Transaction tx = std::move(Transaction::begin(conn_)).value();
    for (int i = 0; i < 510; ++i) {
      char seen[32];
      // Turns i into a time one second later than the one before; 509 becomes 00:08:29. Zero
      // padding makes text order equal time order.
      std::snprintf(seen, sizeof seen, "2024-01-01 %02d:%02d:%02d", i / 3600, (i / 60) % 60, i % 60);
      add("bulk-" + std::to_string(i), "bulk " + std::to_string(i) + ".jpg", seen);
    }
    ASSERT_TRUE(tx.commit().ok());
  }
  struct Case {
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    std::size_t rows;
  };
  // No limit or a negative one gives 60 rows, 0 is raised to 1 and 1000 is lowered to 500. Offset
  // 505 leaves 5 of the 510 assets, and offset 600 is past the end on both the index and the
  // fallback.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 60}, {-4, std::nullopt, 60}, {0, 0, 1},    {1000, 0, 500},
      {7, -3, 7},                       {100, 505, 5},          {5, 600, 0},
  };
  // The two blank queries take the listing, "bulk" the index, and "ulk" the fallback, as it starts
  // no word. All 510 assets match on each route, so the same row counts apply.
  for (const char* query : {"", " \t ", "bulk", "ulk"}) {
    for (const auto& c : cases) {
      const auto found = search(query, c.limit, c.offset);
      EXPECT_EQ(found.size(), c.rows) << "'" << query << "' " << c.limit.value_or(-99) << " " << c.offset.value_or(-99);
    }
  }
  // A listing is newest first with score 0; a negative offset counts as 0.
  const auto listed = search("   ", 2, -10);
  ASSERT_EQ(ids_of(listed), (std::vector<std::string>{"bulk-509", "bulk-508"}));
  EXPECT_EQ(listed[0].match_score, 0.0f);
}

TEST_F(KeywordSearchTest, AnyQueryTextAnswersWithAPageNeverAnError) {
  add("velvet", "Velvet Sofa.jpg", "2024-01-01 00:00:00");
  // The name must be longer than the text that fits in a LIKE pattern, 50000 bytes by SQLite's
  // default. The last check relies on this: 70000 letters and a "b" are cut to a run of "a" that
  // this name contains.
  std::string long_path_name(60000, 'a');
  add("long", long_path_name + ".jpg", "2024-01-02 00:00:00");
  // The string with a zero byte is given its length, 6 + 1 + 4 = 11; without it the text would end
  // at "velvet".
  const std::string nasty[] = {
      "\"",
      "\"velvet",
      "AND",
      "velvet AND",
      "NEAR(velvet sofa, 2)",
      "velvet OR sofa NOT x",
      "*",
      "-velvet",
      "file_name:velvet",
      "{file_name path}: velvet",
      "^velvet",
      "velvet +",
      "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
      "\xFF\xFE\xC3",  // ill-formed UTF-8
      std::string("velvet\0sofa", 11),
      "abc\\",
      std::string(100000, '%'),
      std::string(70000, 'x') + " velvet",
      ")(*&^%$#@!",
      "     ",
      "'; DROP TABLE assets; --",
  };
  for (const auto& query : nasty) {
    // Calls the function directly, not through the fixture's search, so that a failure message
    // shows 40 bytes of a query that can be 100000 long.
    auto found = search_assets_by_keyword(catalogue_.sqlite_path(), query, std::nullopt, std::nullopt);
    EXPECT_TRUE(found.ok()) << query.substr(0, 40) << ": " << (found.ok() ? "" : found.error());
  }
  // Both assets are still there, so the DROP TABLE text was handled as words to search for and not
  // run as SQL.
  auto count = query_value<std::int64_t>(conn_, "SELECT count(*) FROM assets");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 2);
  // A query beyond SQLite's LIKE pattern limit searches for its leading part.
  EXPECT_EQ(ids_of(search(std::string(70000, 'a') + "b")), (std::vector<std::string>{"long"}));
}

TEST_F(KeywordSearchTest, AFailingIndexQueryIsDroppedSilentlyForTheFallback) {
  add("print", "zebra-print.jpg", "2024-01-01 00:00:00");
  // An asset whose name is stored as a blob cannot be read as a result row;
  // its index row matches "zebra", its name does not.
  qv::testing::exec_ok(conn_,
                       "INSERT INTO assets (id, file_name, first_seen_at, last_seen_at, status) "
                       "VALUES ('blob', X'00', '2025-01-01', '2025-01-01', 'discovered')");
  qv::testing::insert_location(conn_, "blob", "lib", "/lib/blob");
  qv::testing::insert_search_row(conn_, "blob", "zebra.jpg", "/lib/blob", "discovered");

  const auto found = search("zebra");
  ASSERT_EQ(ids_of(found), (std::vector<std::string>{"print"}));
  // "print" matches in the index too, so a score of 0 shows that the whole index page was
  // discarded, not just the unreadable row.
  EXPECT_EQ(found[0].match_score, 0.0f);
}

TEST(KeywordSearchFailures, ReportsOpenAndFallbackFailuresWithSqlitesText) {
  qv::testing::TempDir dir;
  // SQLite can create a missing file but not its missing parent directories, so opening fails.
  auto unopened = search_assets_by_keyword(dir.path() / "no" / "dir" / "c.sqlite3", "oak", 10, 0);
  ASSERT_FALSE(unopened.ok());
  EXPECT_EQ(unopened.error(), "unable to open database file");

  // A file without the catalogue's tables: the index query's failure is
  // dropped, the fallback's is reported.
  const auto empty_file = dir.path() / "empty.sqlite3";
  { auto made = open_connection(empty_file); ASSERT_TRUE(made.ok()); }
  auto failed = search_assets_by_keyword(empty_file, "oak", 10, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no such table: assets");
}

}  // namespace
}  // namespace qv::catalogue
