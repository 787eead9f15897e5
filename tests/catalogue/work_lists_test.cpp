// The embedding and thumbnail work lists, the candidate row mappers and the
// list-limit rule they share.
#include "catalogue/work_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/query.h"
#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using qv::testing::dump_rows;
using qv::testing::exec_ok;
using qv::testing::FreshCatalogue;
using qv::testing::insert_asset;
using qv::testing::insert_embedding;
using qv::testing::insert_job;
using qv::testing::insert_location;
using qv::testing::insert_thumbnail;

TEST(ListLimitRule, AbsentNegativeZeroAndLargeLimitsAreBounded) {
  struct Case {
    std::optional<std::int64_t> requested;
    std::int64_t work_list;
    std::int64_t error_list;
  };
  // Absent and negative limits take the rule's default, 0 is raised to 1, and larger ones are cut
  // to the maximum. 800 tells the two rules apart: it is below the work list's 5000 but above the
  // error list's 500.
  const Case cases[] = {
      {std::nullopt, 5000, 100}, {-1, 5000, 100}, {INT64_MIN, 5000, 100}, {0, 1, 1},       {1, 1, 1},
      {250, 250, 250},           {800, 800, 500}, {9000, 5000, 500},      {INT64_MAX, 5000, 500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bound_list_limit(c.requested, kWorkListLimit), c.work_list);
    // A default of 100 and a maximum of 500. The work list's rule has 5000 for both, so there an
    // absent limit and a huge one give the same answer.
    EXPECT_EQ(bound_list_limit(c.requested, ListLimitRule{100, 500}), c.error_list);
  }
}

// Feeds the row mappers from a SELECT of literals, without any table, so a test decides the
// storage type of every column and no column affinity converts it first.
class CandidateRowTest : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = catalogue_.connect(); }

  // The text follows SELECT directly, so it may hold aliases or a whole UNION ALL for a second
  // row. The mapper can fail on any row, and that failure becomes the result of the whole read.
  Result<std::vector<EmbeddingCandidate>> read(const std::string& values) {
    return query_rows(conn_, "SELECT " + values, {}, [](Row& row) { return embedding_candidate_from_row(row); });
  }

  FreshCatalogue catalogue_;
  Connection conn_;
};

TEST_F(CandidateRowTest, OutOfRangeSizesReadAsAbsent) {
  struct Case {
    std::string values;
    EmbeddingCandidate expected;
  };
  // File size, width and height each have their own range. -1 fits none of them, and 4294967296 is
  // one too many for a 32-bit height, so these read as absent. The largest signed 64-bit size and
  // the largest 32-bit width are kept, and 0 stays 0 instead of turning absent.
  const Case cases[] = {
      {"'a', '/p', 'f', 12, 640, 480", {"a", "/p", "f", 12u, 640u, 480u}},
      {"'a', '/p', 'f', NULL, NULL, NULL", {"a", "/p", "f", std::nullopt, std::nullopt, std::nullopt}},
      {"'a', '/p', 'f', -1, -1, 4294967296", {"a", "/p", "f", std::nullopt, std::nullopt, std::nullopt}},
      {"'a', '/p', 'f', 9223372036854775807, 4294967295, 0",
       {"a", "/p", "f", 9223372036854775807u, 4294967295u, 0u}},
  };
  for (const Case& c : cases) {
    auto rows = read(c.values);
    ASSERT_TRUE(rows.ok()) << c.values << ": " << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0], c.expected) << c.values;
  }
}

TEST_F(CandidateRowTest, AValueOfAnotherStorageTypeFailsTheWholeRead) {
  struct Case {
    std::string sql;
    std::string error;
  };
  // Unlike a number out of range, a value of the wrong type is an error, even in the size columns
  // that may be absent. In the last case the columns have no alias, so SQLite names the first
  // after its expression, and the message quotes 'a' as the column name.
  const Case cases[] = {
      {"'a' AS id, '/p' AS path, 'f' AS name, '12' AS size, 1 AS w, 1 AS h",
       "invalid column type: column 3 `size` holds text, expected i64"},
      {"'a' AS id, NULL AS path, 'f' AS name, 1 AS size, 1 AS w, 1 AS h",
       "invalid column type: column 1 `path` holds null, expected text"},
      {"'a' AS id, '/p' AS path, 'f' AS name, 1 AS size, 1.5 AS w, 1 AS h",
       "invalid column type: column 4 `w` holds real, expected i64"},
      // The first row is good, the second is not: no partial list.
      {"'a', '/p', 'f', 1, 1, 1 UNION ALL SELECT 7, '/p', 'f', 1, 1, 1",
       "invalid column type: column 0 `'a'` holds integer, expected text"},
  };
  for (const Case& c : cases) {
    auto rows = read(c.sql);
    ASSERT_FALSE(rows.ok()) << c.sql;
    EXPECT_EQ(rows.error(), c.error);
  }
  // The thumbnail mapper is as strict: a blob is not taken for a path.
  auto thumbs = query_rows(conn_, "SELECT 'a' AS id, x'00' AS path", {},
                           [](Row& row) { return thumbnail_candidate_from_row(row); });
  ASSERT_FALSE(thumbs.ok());
  EXPECT_EQ(thumbs.error(), "invalid column type: column 1 `path` holds blob, expected text");
}

// The libraries "lib", "lib2" and "paused" are used here without being inserted, so the base
// fixture has to provide them along with the catalogue and the connection.
class WorkListsTest : public qv::testing::LibrariesTest {
 protected:

  // A visible asset at /lib/<id>.<extension>, last seen on `day` of January.
  void add(const std::string& id, const std::string& extension, int day) {
    // Times are stored as text and compare character by character, so the day is padded to two
    // digits: 7 becomes 2024-01-07. Unpadded, 2024-01-7 would sort after 2024-01-10.
    insert_asset(conn_, {.id = id, .file_name = id + "." + extension, .extension = extension,
                         .last_seen_at = "2024-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) +
                                         " 00:00:00",
                         .file_size = 10});
    insert_location(conn_, id, "lib", "/lib/" + id + "." + extension);
  }

  std::vector<std::string> missing_embeddings(std::optional<std::int64_t> limit = std::nullopt) {
    // The model, version and modality asked for are fixed here; the tests vary the stored rows
    // around this one key.
    auto listed = list_assets_missing_embedding(catalogue_.sqlite_path(), {"siglip2_base", "v1", "image", limit});
    // A fatal ASSERT needs a function returning void, so a failed list is recorded here and comes
    // back as an empty vector.
    EXPECT_TRUE(listed.ok()) << listed.error();
    std::vector<std::string> rows;
    if (listed.ok()) {
      for (const auto& c : *listed) rows.push_back(c.asset_id + " " + c.path);
    }
    return rows;
  }

  // Gives the same "id path" lines as the embedding helper, but this list takes no model key, only
  // the limit.
  std::vector<std::string> missing_thumbnails(std::optional<std::int64_t> limit = std::nullopt) {
    auto listed = list_assets_missing_thumbnail(catalogue_.sqlite_path(), limit);
    EXPECT_TRUE(listed.ok()) << listed.error();
    std::vector<std::string> rows;
    if (listed.ok()) {
      for (const auto& c : *listed) rows.push_back(c.asset_id + " " + c.path);
    }
    return rows;
  }
};

TEST_F(WorkListsTest, MissingEmbeddingsIgnoreJobStatesAndOtherKeys) {
  add("failed-job", "jpg", 1);
  add("completed-job", "jpg", 2);
  add("ready", "jpg", 3);
  add("other-version", "jpg", 4);
  add("other-modality", "jpg", 5);
  add("error-row", "jpg", 6);
  add("twin", "jpg", 7);
  // The asset now has a current location in each of two libraries, so it takes up two lines of the
  // list.
  insert_location(conn_, "twin", "lib2", "/lib2/twin.jpg");
  insert_asset(conn_, {.id = "hidden", .file_name = "hidden.jpg"});
  insert_location(conn_, "hidden", "paused", "/paused/hidden.jpg");

  // Neither a job that failed after three attempts nor a completed one takes its asset off the
  // list; only a stored embedding does.
  insert_job(conn_, {.id = "j1", .asset_id = "failed-job", .status = "error", .attempts = 3});
  insert_job(conn_, {.id = "j2", .asset_id = "completed-job", .status = "completed"});
  // The one asset that must drop out: the helper's defaults have to match the key that
  // missing_embeddings asks for. Each of the next three rows departs from it, by version, by
  // modality or by an error status, and so leaves its asset listed.
  insert_embedding(conn_, {.asset_id = "ready"});
  insert_embedding(conn_, {.asset_id = "other-version", .model_version = "v2"});
  insert_embedding(conn_, {.asset_id = "other-modality", .modality = "text"});
  insert_embedding(conn_, {.asset_id = "error-row", .status = "error", .vector_store_id = ""});

  auto listed = missing_embeddings();
  // Newest first; the two paths of "twin" come in either order.
  ASSERT_EQ(listed.size(), 7u);
  // Sorts the two "twin" lines only. The size check above is fatal, so there are at least two
  // elements to sort.
  std::sort(listed.begin(), listed.begin() + 2);
  EXPECT_EQ(listed, (std::vector<std::string>{"twin /lib/twin.jpg", "twin /lib2/twin.jpg", "error-row /lib/error-row.jpg",
                                              "other-modality /lib/other-modality.jpg",
                                              "other-version /lib/other-version.jpg",
                                              "completed-job /lib/completed-job.jpg", "failed-job /lib/failed-job.jpg"}));
  // The limit counts lines, not assets: 0 is raised to 1 and gives just one of the two "twin"
  // paths, and 3 gives both of them and one other.
  EXPECT_EQ(missing_embeddings(0).size(), 1u);
  EXPECT_EQ(missing_embeddings(3).size(), 3u);
}

TEST_F(WorkListsTest, MissingThumbnailsRetryOnlyUnsupportedHeic) {
  struct Case {
    std::string id;
    std::string extension;
    std::optional<std::string> thumbnail_status;  // absent: no row
    std::string error;
    bool listed;
  };
  // A retry needs all three: a HEIC or HEIF extension in either case, the status "error", and
  // exactly this error text. "Ignored" is final, and the capital U in "Unsupported" is enough to
  // miss. An asset without any row is listed whatever its extension.
  const Case cases[] = {
      {"none", "jpg", std::nullopt, "", true},
      {"heic-unsupported", "heic", "error", "unsupported thumbnail format", true},
      {"heif-upper", "HEIF", "error", "unsupported thumbnail format", true},
      {"jpg-unsupported", "jpg", "error", "unsupported thumbnail format", false},
      {"heic-ignored", "heic", "ignored", "unsupported thumbnail format", false},
      {"heic-other-text", "heic", "error", "Unsupported thumbnail format", false},
      {"heic-ready", "heic", "ready", "", false},
      {"jpg-error", "jpg", "error", "broken", false},
  };
  int day = 1;
  // Each case is seen a day later than the one before, so the expected list, newest first, runs
  // through the table backwards.
  for (const Case& c : cases) {
    add(c.id, c.extension, day++);
    if (c.thumbnail_status) {
      insert_thumbnail(conn_, c.id, "", *c.thumbnail_status);
      // Replaces the row's error text so that each case tests its own wording.
      auto done = execute(conn_, "UPDATE thumbnails SET error = ?1 WHERE asset_id = ?2", {c.error, c.id});
      ASSERT_TRUE(done.ok()) << done.error();
    }
  }
  insert_asset(conn_, {.id = "hidden", .file_name = "hidden.jpg"});
  insert_location(conn_, "hidden", "paused", "/paused/hidden.jpg");

  EXPECT_EQ(missing_thumbnails(), (std::vector<std::string>{"heif-upper /lib/heif-upper.HEIF",
                                                            "heic-unsupported /lib/heic-unsupported.heic",
                                                            "none /lib/none.jpg"}));
  EXPECT_EQ(missing_thumbnails(0), (std::vector<std::string>{"heif-upper /lib/heif-upper.HEIF"}));
}

// What start-up asks to know whether a thumbnail stage was cut short: a
// visible asset with no thumbnails row at all. A failed thumbnail has its
// row, a HEIC one the stage would try again included, so a start after a
// finished stage starts none.
TEST_F(WorkListsTest, AnAssetWithoutAThumbnailIsAVisibleOneWithNoRowAtAll) {
  // A failed call is recorded as a test failure before the fallback is used, so its false cannot
  // pass for a real answer.
  const auto has_one = [&] {
    auto found = has_asset_without_thumbnail(catalogue_.sqlite_path());
    EXPECT_TRUE(found.ok()) << found.error();
    return found.value_or(false);
  };
  EXPECT_FALSE(has_one());  // no assets
  // Neither of these two assets is given a thumbnail, yet the answer must stay false because
  // neither is visible.
  add_asset_in("hidden", "paused");
  add_asset_in("gone", "lib", "missing");
  add("ready", "jpg", 1);
  insert_thumbnail(conn_, "ready", "/thumbs/ready.jpg");
  add("failed", "jpg", 2);
  insert_thumbnail(conn_, "failed", "", "error");
  add("heic-unsupported", "heic", 3);
  insert_thumbnail(conn_, "heic-unsupported", "", "error");
  // The very row that the thumbnail list would offer for a retry; here its presence alone settles
  // the matter.
  testing::exec_ok(conn_, "UPDATE thumbnails SET error = 'unsupported thumbnail format' WHERE asset_id = 'heic-unsupported'");
  EXPECT_FALSE(has_one());

  add("new", "jpg", 4);
  EXPECT_TRUE(has_one());
}

TEST_F(WorkListsTest, ListsStopAtFiveThousandRows) {
  // 5001 assets, one more than the cap, with one location each so that lines and assets match in
  // number. The locations are selected from the assets table, so the first insert must run before
  // the second.
  exec_ok(conn_,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5001)"
          " INSERT INTO assets (id, file_name, first_seen_at, last_seen_at, status)"
          " SELECT 'bulk-' || i, 'f' || i || '.jpg', '2024-01-01', '2024-01-01', 'discovered' FROM n;"
          "INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, last_seen_at)"
          " SELECT 'loc-' || id, id, 'lib', '/lib/' || file_name, 1, '2024-01-01', '2024-01-01' FROM assets;");
  // 9000 is cut to the cap, and -4 takes the default, which is also 5000. The 4999 below shows
  // that a limit under the cap is used as given.
  EXPECT_EQ(missing_embeddings(9000).size(), 5000u);
  EXPECT_EQ(missing_embeddings(-4).size(), 5000u);
  EXPECT_EQ(missing_thumbnails(9000).size(), 5000u);
  EXPECT_EQ(missing_thumbnails(4999).size(), 4999u);
}

}  // namespace
}  // namespace qv::catalogue
