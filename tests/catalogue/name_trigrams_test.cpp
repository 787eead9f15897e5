// The keyword fallback's trigram candidates: the match expression and the
// short literal drawn from a LIKE pattern, and the indexed listing and the
// ordered walk of short patterns against the plain scan over a generated
// catalogue, page by page, while writers change it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "catalogue/asset_listing.h"
#include "catalogue/keyword_search.h"
#include "catalogue/like_trigrams.h"
#include "catalogue/query.h"
#include "catalogue/scan_indexes.h"
#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using qv::testing::FreshCatalogue;

TEST(LikeTrigramExpression, QuotesEveryLiteralRunOfThreeCharactersBetweenWildcards) {
  struct Case {
    const char* pattern;
    std::optional<std::string> expression;
  };
  const Case cases[] = {
      {"%oak%", "\"oak\""},
      {"%oa%", std::nullopt},                      // too short for a trigram: scan
      {"%oak_chair%", "\"oak\" \"chair\""},        // "_" is one unknown character
      {"%ab_cd%", std::nullopt},
      {"%a\\_bc%", "\"a_bc\""},                    // escaped wildcards are literal
      {"%50\\%%", "\"50%\""},
      {"%\\%\\%%", std::nullopt},                  // "%%" searched: two characters
      {"%\\%\\%\\%%", "\"%%%\""},
      {"%\\a\\bc%", "\"abc\""},                    // a backslash makes any character literal
      {"%a\\\\b%", "\"a\\b\""},
      {"%abc\\", std::nullopt},                    // ends inside an escape: LIKE matches nothing
      {"%say \"hi\"%", "\"say \"\"hi\"\"\""},      // quotes doubled inside the phrase
      {"%\xC3\xA9t\xC3\xA9%", "\"\xC3\xA9t\xC3\xA9\""},  // characters, not bytes, count
      {"%\xC3\xA9t%", std::nullopt},
      {"%ab\xFF" "cd%", std::nullopt},             // not UTF-8: scan
      {"%%%", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(like_trigram_expression(c.pattern), c.expression) << c.pattern;
  // LIKE reads its pattern up to the first NUL, and so does the index query.
  EXPECT_EQ(like_trigram_expression(std::string("%oak\0chair%", 11)), "\"oak\"");
  EXPECT_EQ(like_trigram_expression(std::string("%a\0bc%", 7)), std::nullopt);
}

TEST(LikeShortLiteral, TakesTheLongestAsciiRunOfAPatternTooShortForATrigram) {
  struct Case {
    const char* pattern;
    std::optional<std::string> literal;
  };
  const Case cases[] = {
      {"%q%", "q"},
      {"%Qa%", "qa"},                              // LIKE folds ASCII letters: so does the look-up
      {"%a_bc%", "bc"},                            // the longest run, the first of equal length
      {"%a_b%", "a"},
      {"%\\%%", "%"},                              // an escaped wildcard is a literal
      {"%\\_\\%%", "_%"},
      {"%\\\\%", "\\"},
      {"%_%", std::nullopt},                       // wildcards only: walk
      {"%%%", std::nullopt},
      {"%\xC3\xA9%", std::nullopt},                // non-ASCII: the tokenizer folds its own way
      {"%\xC3\xA9_x%", "x"},
      {"%ab\\", std::nullopt},                     // ends inside an escape
      {"%oak%", std::nullopt},                     // a trigram run: the trigram expression answers
      {"%a\xFF%", std::nullopt},                   // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(like_short_literal(c.pattern), c.literal) << c.pattern;
}

// Texts the generator builds names and paths from: letter case, Unicode,
// LIKE's wildcards, backslashes and quotes.
const char* const kPieces[] = {"Oak", "oak", "OAK", "chair", "Chair", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9",
                               "%", "%%", "_", "\\", "\"", "50%", "a_b", " ", "-", "lamp", "\xE6\x97\xA5\xE6\x9C\xAC",
                               "stra\xC3\x9F" "e", "x", "Rug", "2024"};

std::string random_text(std::mt19937& rng, int min_pieces, int max_pieces) {
  std::string text;
  const int n = std::uniform_int_distribution<int>(min_pieces, max_pieces)(rng);
  for (int i = 0; i < n; ++i) text += kPieces[rng() % std::size(kPieces)];
  return text;
}

// A random run of whole characters of `text`, with ASCII letters flipped in
// case at random.
std::string random_slice(std::mt19937& rng, const std::string& text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(text.size());
  const std::size_t chars = starts.size() - 1;
  if (chars == 0) return text;
  const std::size_t from = rng() % chars;
  const std::size_t to = from + 1 + rng() % std::min<std::size_t>(6, chars - from);
  std::string slice = text.substr(starts[from], starts[to] - starts[from]);
  for (char& c : slice) {
    if (std::isalpha(static_cast<unsigned char>(c)) && rng() % 2) c = static_cast<char>(c ^ 0x20);
  }
  return slice;
}

class NameTrigramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = catalogue_.connect();
    qv::testing::insert_library(conn_, {.id = "lib"});
    qv::testing::insert_library(conn_, {.id = "lib2"});
    qv::testing::insert_library(conn_, {.id = "paused", .status = "paused"});
  }

  void add_assets(std::mt19937& rng, int from, int count) {
    const char* libraries[] = {"lib", "lib2", "paused"};
    const char* statuses[] = {"discovered", "discovered", "discovered", "indexed", "missing", "removed"};
    qv::testing::exec_ok(conn_, "BEGIN");  // one commit, not one per row
    for (int i = from; i < from + count; ++i) {
      const std::string id = "asset-" + std::to_string(i);
      const std::string name = random_text(rng, 1, 4) + ".jpg";
      // Few distinct times, so ties on last_seen_at are common.
      const std::string seen = "2024-01-0" + std::to_string(1 + rng() % 5) + " 00:00:00";
      qv::testing::insert_asset(conn_, {.id = id, .file_name = name, .extension = "jpg",
                                        .status = statuses[rng() % std::size(statuses)], .last_seen_at = seen});
      const int locations = 1 + static_cast<int>(rng() % 3 == 0);
      for (int k = 0; k < locations; ++k) {
        const std::string path = "/" + random_text(rng, 0, 2) + "/" + std::to_string(i) + "-" + std::to_string(k) +
                                 "/" + (rng() % 2 ? name : random_text(rng, 1, 3));
        qv::testing::insert_location(conn_, id, libraries[rng() % 3], path, rng() % 5 != 0);
      }
      if (rng() % 2) qv::testing::insert_thumbnail(conn_, id, "/t/" + id, rng() % 3 ? "ready" : "error");
      names_.push_back(name);
    }
    qv::testing::exec_ok(conn_, "COMMIT");
  }

  // The listing as one plain statement over every visible row.
  std::vector<std::string> plain(const std::string& pattern, std::int64_t limit, std::int64_t offset) {
    auto rows = query_rows(conn_,
        "SELECT a.id || '|' || l.path || '|' || COALESCE(t.thumb_path, 'none') FROM assets a"
        " JOIN asset_locations l ON l.asset_id = a.id JOIN libraries lib ON lib.id = l.library_id"
        " LEFT JOIN thumbnails t ON t.asset_id = a.id AND t.status = 'ready'"
        " WHERE l.is_current = 1 AND lib.status = 'active' AND a.status NOT IN ('deleted', 'missing', 'removed')"
        " AND (lower(a.file_name) LIKE ?2 ESCAPE '\\' OR lower(l.path) LIKE ?2 ESCAPE '\\')"
        " ORDER BY a.last_seen_at DESC, a.id, l.id LIMIT ?1 OFFSET ?3",
        {limit, pattern, offset}, [](Row& row) { return row.get<std::string>(0); });
    if (!rows.ok()) {
      ADD_FAILURE() << pattern << ": " << rows.error();
      return {};
    }
    return std::move(rows).value();
  }

  std::vector<std::string> listed(const std::string& pattern, std::int64_t limit, std::int64_t offset) {
    auto rows = list_assets(conn_, limit, offset, pattern);
    if (!rows.ok()) {
      ADD_FAILURE() << pattern << ": " << rows.error();
      return {};
    }
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.id + "|" + r.path + "|" + r.thumbnail_path.value_or("none"));
    return out;
  }

  std::string random_pattern(std::mt19937& rng) {
    switch (rng() % 4) {
      case 0:  // the keyword fallback's pattern of a slice of a name
        return make_fallback_pattern(normalize_keyword_query(random_slice(rng, names_[rng() % names_.size()])),
                                     50000);
      case 1:  // with the query's own wildcards and escapes
        return "%" + random_slice(rng, names_[rng() % names_.size()]) + "_" + random_text(rng, 0, 1) + "%";
      case 2:
        return "%" + random_text(rng, 1, 3) + "%";
      default:  // a typo that matches nothing
        return "%qzx" + random_text(rng, 0, 1) + "%";
    }
  }

  // Every page of random patterns matches the plain statement's page, also
  // when the walk in listing order answers it (a pattern the trigram tables
  // name often is walked, giving way to its candidates after a budget).
  void expect_pages_match_plain(std::mt19937& rng, int patterns) {
    int indexed = 0;
    int nonempty = 0;
    const std::uint64_t budgets[] = {0, 1, 3, 17, 100000};
    for (int i = 0; i < patterns; ++i) {
      const std::string pattern = random_pattern(rng);
      if (like_trigram_expression(pattern)) ++indexed;
      const std::int64_t limit = 1 + static_cast<std::int64_t>(rng() % 7);
      const std::uint64_t budget = budgets[rng() % std::size(budgets)];
      for (std::int64_t offset = 0;; offset += limit) {
        const auto expected = plain(pattern, limit, offset);
        ASSERT_EQ(listed(pattern, limit, offset), expected) << pattern << " limit " << limit << " offset " << offset;
        auto budgeted = list_assets_with_walk_budget(conn_, limit, offset, pattern, budget);
        ASSERT_TRUE(budgeted.ok()) << budgeted.error();
        std::vector<std::string> got;
        for (const auto& r : *budgeted) got.push_back(r.id + "|" + r.path + "|" + r.thumbnail_path.value_or("none"));
        ASSERT_EQ(got, expected) << pattern << " budget " << budget << " limit " << limit << " offset " << offset;
        if (!expected.empty()) ++nonempty;
        if (static_cast<std::int64_t>(expected.size()) < limit) break;
      }
    }
    // The comparison must have exercised the index and found rows.
    EXPECT_GT(indexed, patterns / 4);
    EXPECT_GT(nonempty, patterns / 4);
  }

  FreshCatalogue catalogue_;
  Connection conn_;
  std::vector<std::string> names_;
};

TEST_F(NameTrigramsTest, IndexedListingPagesEqualThePlainScanWhileWritersChangeTheCatalogue) {
  std::mt19937 rng(1234);
  add_assets(rng, 0, 150);
  // Made on an existing catalogue: the rows so far are listed at once.
  ASSERT_TRUE(prepare_scan_indexes(conn_).ok());
  ASSERT_TRUE(has_name_trigrams(conn_).value());
  expect_pages_match_plain(rng, 120);

  // Later writes reach the tables through the triggers: inserts, renames,
  // moved paths, deleted locations and assets, and a REPLACE.
  add_assets(rng, 150, 100);
  qv::testing::exec_ok(conn_,
      "UPDATE assets SET file_name = 'Renamed OAK%chair.jpg' WHERE rowid % 7 = 0;"
      "UPDATE asset_locations SET path = '/moved/' || path || '/lamp_50%' WHERE rowid % 5 = 0;"
      "DELETE FROM asset_locations WHERE rowid % 11 = 0;"
      "DELETE FROM thumbnails WHERE asset_id IN (SELECT id FROM assets WHERE rowid % 13 = 0);"
      "DELETE FROM asset_locations WHERE asset_id IN (SELECT id FROM assets WHERE rowid % 13 = 0);"
      "DELETE FROM assets WHERE rowid % 13 = 0;"
      "INSERT OR REPLACE INTO assets (id, file_name, extension, first_seen_at, last_seen_at, status)"
      " VALUES ('asset-3', 'replaced \xC3\x89T\xC3\x89 name.jpg', 'jpg', '2024-01-09 00:00:00',"
      " '2024-01-09 00:00:00', 'discovered');");
  names_.push_back("Renamed OAK%chair.jpg");
  names_.push_back("replaced \xC3\x89T\xC3\x89 name.jpg");
  names_.push_back("/moved/x/lamp_50%");
  expect_pages_match_plain(rng, 150);

  // Every current name and path is listed. A REPLACE fires no delete
  // trigger, so the replaced row's entry may linger: a spare candidate only.
  // Each text is stored with its two padding characters.
  EXPECT_EQ(qv::testing::dump_rows(conn_,
                "SELECT rowid, file_name || char(1, 1) FROM assets"
                " EXCEPT SELECT rowid, text FROM asset_name_trigrams"),
            std::vector<std::string>{});
  EXPECT_EQ(qv::testing::dump_rows(conn_,
                "SELECT rowid, path || char(1, 1) FROM asset_locations"
                " EXCEPT SELECT rowid, text FROM location_path_trigrams"),
            std::vector<std::string>{});
  EXPECT_EQ(qv::testing::dump_rows(conn_,
                "SELECT rowid, text FROM location_path_trigrams"
                " EXCEPT SELECT rowid, path || char(1, 1) FROM asset_locations"),
            std::vector<std::string>{});
}

TEST_F(NameTrigramsTest, ShortPatternPagesEqualThePlainScanWhateverTheWalkBudget) {
  std::mt19937 rng(99);
  add_assets(rng, 0, 160);
  ASSERT_TRUE(prepare_scan_indexes(conn_).ok());
  qv::testing::exec_ok(conn_,
      "UPDATE assets SET file_name = 'Q' WHERE rowid % 17 = 0;"  // a name shorter than a trigram
      "UPDATE asset_locations SET path = 'x' WHERE rowid % 19 = 0;"
      "DELETE FROM asset_locations WHERE rowid % 23 = 0;");
  names_.push_back("Q");
  // One- and two-character queries (slices of names in either case, with
  // the keyword fallback's escaping), wildcards alone, non-ASCII letters,
  // and letters no name holds.
  const std::vector<std::string> fixed = {"%q%", "%Q%", "%x%", "%_%", "%__%", "%\\%%", "%\\_%", "%\\\\%",
                                          "%\\%\\%%", "%\xC3\xA9%", "%\xC3\x89%", "%\xE6\x97\xA5%", "%.%",
                                          "%z%", "%#%", "%o_k%", "%a%b%", "%ab\\", "%\"%", "% %"};
  auto pattern_at = [&](int i) {
    if (static_cast<std::size_t>(i) < fixed.size()) return fixed[static_cast<std::size_t>(i)];
    std::string slice = random_slice(rng, names_[rng() % names_.size()]);
    std::vector<std::size_t> starts;
    for (std::size_t k = 0; k < slice.size(); ++k) {
      if ((static_cast<unsigned char>(slice[k]) & 0xC0) != 0x80) starts.push_back(k);
    }
    if (starts.size() > 2) slice.resize(starts[1 + rng() % 2]);
    return make_fallback_pattern(slice, 50000);
  };
  const std::uint64_t budgets[] = {0, 1, 3, 17, 100000};
  int through_instances = 0;
  int nonempty = 0;
  for (int i = 0; i < 140; ++i) {
    const std::string pattern = pattern_at(i);
    if (like_trigram_expression(pattern)) continue;
    if (like_short_literal(pattern)) ++through_instances;
    const std::int64_t limit = 1 + static_cast<std::int64_t>(rng() % 9);
    const std::uint64_t budget = budgets[rng() % std::size(budgets)];
    for (std::int64_t offset = 0;; offset += limit) {
      const auto expected = plain(pattern, limit, offset);
      ASSERT_EQ(listed(pattern, limit, offset), expected) << pattern << " limit " << limit << " offset " << offset;
      auto budgeted = list_assets_with_walk_budget(conn_, limit, offset, pattern, budget);
      ASSERT_TRUE(budgeted.ok()) << budgeted.error();
      std::vector<std::string> got;
      for (const auto& r : *budgeted) got.push_back(r.id + "|" + r.path + "|" + r.thumbnail_path.value_or("none"));
      ASSERT_EQ(got, expected) << pattern << " budget " << budget << " limit " << limit << " offset " << offset;
      if (!expected.empty()) ++nonempty;
      if (static_cast<std::int64_t>(expected.size()) < limit) break;
    }
    // No limit at all, as list_assets allows.
    ASSERT_EQ(listed(pattern, -1, 0), plain(pattern, -1, 0)) << pattern;
  }
  EXPECT_GT(through_instances, 60);
  EXPECT_GT(nonempty, 60);
}

TEST_F(NameTrigramsTest, StartUpRelistsTablesMadeWithoutThePadding) {
  std::mt19937 rng(5);
  add_assets(rng, 0, 40);
  qv::testing::exec_ok(conn_, "UPDATE assets SET file_name = file_name || '.q' WHERE rowid % 3 = 0");
  ASSERT_TRUE(prepare_scan_indexes(conn_).ok());
  // The tables and triggers as an earlier build made them: texts unpadded.
  qv::testing::exec_ok(conn_,
      "DROP TRIGGER asset_name_trigrams_insert;"
      "CREATE TRIGGER asset_name_trigrams_insert AFTER INSERT ON assets BEGIN"
      "  INSERT OR REPLACE INTO asset_name_trigrams (rowid, text) VALUES (new.rowid, new.file_name);"
      "END;"
      "DELETE FROM asset_name_trigrams;"
      "INSERT INTO asset_name_trigrams (rowid, text) SELECT rowid, file_name FROM assets;");
  EXPECT_FALSE(has_name_trigrams(conn_).value());
  ASSERT_TRUE(prepare_scan_indexes(conn_).ok());
  EXPECT_TRUE(has_name_trigrams(conn_).value());
  EXPECT_EQ(qv::testing::dump_rows(conn_,
                "SELECT rowid, text FROM asset_name_trigrams EXCEPT SELECT rowid, file_name || char(1, 1) FROM assets"),
            std::vector<std::string>{});
  // Letters in the last two places of a text start no trigram unless
  // padded: the instance views find them after the re-listing.
  for (const std::string pattern : {"%q%", "%.q%", "%q.%"}) {
    auto got = list_assets_with_walk_budget(conn_, 500, 0, pattern, 0);
    ASSERT_TRUE(got.ok()) << got.error();
    std::vector<std::string> ids;
    for (const auto& r : *got) ids.push_back(r.id + "|" + r.path + "|" + r.thumbnail_path.value_or("none"));
    EXPECT_EQ(ids, plain(pattern, 500, 0)) << pattern;
    if (pattern != "%q.%") {
      EXPECT_FALSE(ids.empty()) << pattern;
    }
  }
}

TEST_F(NameTrigramsTest, AQueryHoldingANulSearchesThroughTheIndexWithoutAnError) {
  ASSERT_TRUE(prepare_scan_indexes(conn_).ok());
  qv::testing::insert_asset(conn_, {.id = "oak", .file_name = "oak chair.jpg", .extension = "jpg"});
  qv::testing::insert_location(conn_, "oak", "lib", "/lib/oak chair.jpg");
  for (const std::string& query : {std::string("a\0b", 3), std::string("oak\0chair", 9), std::string("\0\0\0", 3)}) {
    auto found = search_assets_by_keyword(conn_, query, std::nullopt, std::nullopt);
    EXPECT_TRUE(found.ok()) << (found.ok() ? "" : found.error());
  }
}

TEST_F(NameTrigramsTest, FallbackEscapingKeepsItsMeaningThroughTheIndex) {
  ASSERT_TRUE(prepare_scan_indexes(conn_).ok());
  struct Named {
    const char* id;
    const char* name;
  };
  const Named assets[] = {{"percent", "sale 50%% off.jpg"}, {"one-percent", "sale 50% off.jpg"},
                          {"underscore", "oak_chair.jpg"},   {"space", "oak chair.jpg"},
                          {"upper", "OAK CHAIR.JPG"},        {"accent", "\xC3\x89T\xC3\x89 lamp.jpg"},
                          {"accent-lower", "\xC3\xA9t\xC3\xA9 lamp.jpg"}};
  int minute = 0;
  for (const auto& a : assets) {
    qv::testing::insert_asset(conn_, {.id = a.id, .file_name = a.name, .extension = "jpg",
                                      .last_seen_at = "2024-01-01 00:0" + std::to_string(minute++) + ":00"});
    qv::testing::insert_location(conn_, a.id, "lib", std::string("/lib/") + a.id);
  }
  struct Case {
    const char* query;
    std::vector<std::string> ids;  // newest first
  };
  const Case cases[] = {
      {"50%%", {"percent"}},                            // two percent signs in a row, literally
      {"50%", {"one-percent", "percent"}},
      {"oak_chair", {"upper", "space", "underscore"}},  // "_" is any one character
      {"oak\\_chair", {"underscore"}},                  // an escaped "_" is itself
      {"\\oak chair", {"upper", "space"}},              // "\o" is "o"
      {"\xC3\x89T\xC3\x89 LAMP", {"accent-lower"}},     // lower-cased query; LIKE folds ASCII only
      {"zzz no such name", {}},
      {"lib/one-per", {"one-percent"}},                 // paths count as well as names
  };
  for (const auto& c : cases) {
    const std::string pattern = make_fallback_pattern(normalize_keyword_query(c.query), 50000);
    ASSERT_TRUE(like_trigram_expression(pattern)) << pattern;  // answered through the index
    auto found = list_assets(conn_, 60, 0, pattern);
    ASSERT_TRUE(found.ok()) << c.query << ": " << found.error();
    std::vector<std::string> ids;
    for (const auto& r : *found) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
}

}  // namespace
}  // namespace qv::catalogue
