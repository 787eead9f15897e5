// Checks that the SQLite on this machine gives the keyword index what it relies
// on: FTS5 with the unicode61 tokenizer (case and diacritic folding, "_" as a
// separator), prefix terms joined by AND, bm25() ranking, and a reported failure
// for a match expression FTS5 cannot parse. Uses the C API directly, on a real
// database file, so a fault here points at the library and not at our code.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qv::testing {
namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

struct Row {
  std::string asset_id;
  std::string file_name;
  std::string path;
  std::string tags;
};

// The shape of the catalogue's keyword index, with a few assets.
const std::vector<Row> kRows = {
    {"a1", "Oak_Table.jpg", "/lib/dining/Oak_Table.jpg", "jpg photo"},
    {"a2", "Café Chair.png", "/lib/seating/Café Chair.png", "png render"},
    {"a3", "blue_chair_2024.webp", "/lib/seating/blue_chair_2024.webp", "webp"},
    {"a4", "floor.tif", "/lib/textures/marble/floor.tif", "tif marble texture"},
    {"a5", "CHAIR.JPG", "/lib/chair/chair/CHAIR.JPG", "jpg chair"},
};

class Fts5SmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir_ / "catalogue.sqlite3").c_str(), &raw,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    db_.reset(raw);
    ASSERT_EQ(exec("CREATE VIRTUAL TABLE asset_search USING fts5("
                   "asset_id UNINDEXED, file_name, path, tags, tokenize = 'unicode61')"),
              "");
    for (const auto& row : kRows) {
      StmtPtr stmt = prepare("INSERT INTO asset_search (asset_id, file_name, path, tags) VALUES (?1, ?2, ?3, ?4)");
      ASSERT_NE(stmt, nullptr) << sqlite3_errmsg(db_.get());
      const std::string* values[] = {&row.asset_id, &row.file_name, &row.path, &row.tags};
      for (int i = 0; i < 4; ++i) {
        sqlite3_bind_text(stmt.get(), i + 1, values[i]->c_str(), -1, SQLITE_TRANSIENT);
      }
      ASSERT_EQ(sqlite3_step(stmt.get()), SQLITE_DONE) << sqlite3_errmsg(db_.get());
    }
  }

  std::string exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
    std::string text = message ? message : "error";
    sqlite3_free(message);
    return text;
  }

  StmtPtr prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &stmt, nullptr);
    return StmtPtr(stmt);
  }

  struct Hit {
    std::string asset_id;
    double bm25;
  };
  struct Outcome {
    std::vector<Hit> hits;
    std::string error;  // empty when every step succeeded
  };

  // The keyword query's core: match expression bound as a parameter, best first.
  Outcome search(const std::string& expression) {
    Outcome outcome;
    StmtPtr stmt = prepare(
        "SELECT asset_id, bm25(asset_search) FROM asset_search WHERE asset_search MATCH ?1 "
        "ORDER BY bm25(asset_search) ASC, asset_id ASC");
    if (!stmt) {
      outcome.error = sqlite3_errmsg(db_.get());
      return outcome;
    }
    sqlite3_bind_text(stmt.get(), 1, expression.c_str(), -1, SQLITE_TRANSIENT);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      outcome.hits.push_back({reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)),
                              sqlite3_column_double(stmt.get(), 1)});
    }
    if (rc != SQLITE_DONE) outcome.error = sqlite3_errmsg(db_.get());
    return outcome;
  }

  static std::vector<std::string> ids(const Outcome& outcome) {
    std::vector<std::string> result;
    for (const auto& hit : outcome.hits) result.push_back(hit.asset_id);
    return result;
  }

  TempDir dir_;
  DbPtr db_;
};

TEST(SqliteVersionTest, IsAtLeastTheReleaseTheCatalogueIsWrittenFor) {
  EXPECT_GE(sqlite3_libversion_number(), 3040000) << sqlite3_libversion();
}

TEST_F(Fts5SmokeTest, PrefixTermsMatchWithoutRegardToCaseOrDiacritics) {
  struct Case {
    std::string expression;
    std::vector<std::string> expected;  // sorted asset ids
  };
  const std::vector<Case> cases = {
      {"oak*", {"a1"}},
      {"OAK*", {"a1"}},
      {"cafe*", {"a2"}},            // "Café" folds to "cafe"
      {"café*", {"a2"}},
      {"marb*", {"a4"}},            // path and tags are indexed
      {"2024*", {"a3"}},            // digits are token characters
      {"oak_tab*", {"a1"}},         // "_" separates: a phrase "oak tab*"
      {"cha* blu*", {"a3"}},        // blank-separated terms are all required
      {"a1*", {}},                  // asset_id is stored, not indexed
      {"sofa*", {}},
  };
  for (const auto& c : cases) {
    auto outcome = search(c.expression);
    ASSERT_EQ(outcome.error, "") << c.expression;
    auto found = ids(outcome);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.expected) << c.expression;
  }
}

TEST_F(Fts5SmokeTest, Bm25RanksStrongerMatchesFirstWithNegativeScores) {
  auto outcome = search("chair*");
  ASSERT_EQ(outcome.error, "");
  // a5 says "chair" in every column, several times; a2 and a3 once in name and path.
  ASSERT_EQ(ids(outcome).size(), 3u);
  EXPECT_EQ(outcome.hits.front().asset_id, "a5");
  for (const auto& hit : outcome.hits) EXPECT_LT(hit.bm25, 0.0) << hit.asset_id;
  EXPECT_LT(outcome.hits[0].bm25, outcome.hits[1].bm25);
}

TEST_F(Fts5SmokeTest, ReportsMatchExpressionsItCannotParse) {
  for (const std::string expression : {"\"chair", "chair AND", "*", "(oak*"}) {
    auto outcome = search(expression);
    EXPECT_NE(outcome.error, "") << expression;
    EXPECT_TRUE(outcome.hits.empty()) << expression;
  }
}

}  // namespace
}  // namespace qv::testing
