// The error list (four sources) and its retry, resolve and remove actions.
#include "catalogue/error_items.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "catalogue_test_support.h"
#include "core/records/json_text.h"

namespace qv::catalogue {
namespace {

using qv::testing::dump_rows;
using qv::testing::exec_ok;
using qv::testing::insert_asset;
using qv::testing::insert_embedding;
using qv::testing::insert_job;
using qv::testing::insert_location;
using qv::testing::insert_thumbnail;

// Job ids contain colons themselves. The error list puts "job:" in front, so an action must strip
// only that first prefix and keep the rest whole.
const std::string kJobA = "embedding:a:siglip2_base:v1:image";  // failed
const std::string kJobB = "embedding:b:siglip2_base:v1:image";  // exhausted

class ErrorItemsTest : public qv::testing::LibrariesTest {
 protected:
  void SetUp() override {
    LibrariesTest::SetUp();
    // Each of these gets a location in lib, which is where listed paths such as /lib/a.jpg come
    // from. The tests give a, b and c failures, while d and f mostly serve as controls.
    for (const char* id : {"a", "b", "c", "d", "f"}) add_asset_in(id);
    add_asset_in("hidden", "paused");
    add_asset_in("gone", "lib", "removed");
  }

  void add_error_item(const std::string& id, const std::string& updated_at, std::optional<std::string> library_id = {},
                      std::optional<std::string> asset_id = {}, const std::string& status = "open",
                      std::int64_t attempts = 1) {
    // An absent library or asset is bound as SQL NULL. ?6 is used twice, so created_at and
    // updated_at are equal. The assertion below returns only from this helper; the calling test
    // goes on.
    auto done = execute(conn_,
        "INSERT INTO error_items (id, library_id, asset_id, path, stage, error_kind, message, status, attempts,"
        " created_at, updated_at) VALUES (?1, ?2, ?3, '/lib/dir', 'scan', 'folder_unreadable', 'Permission denied',"
        " ?4, ?5, ?6, ?6)",
        {id, library_id, asset_id, status, attempts, updated_at});
    ASSERT_TRUE(done.ok()) << done.error();
  }

  // One failure of each source, plus rows that must stay off the list.
  void add_every_source() {
    // The dates run down from 01-05 to 01-02 across the four listed failures, which fixes their
    // order. Attempts of -4 is there to show that the list reports a negative count as 0.
    add_error_item("e-scan", "2024-01-05 00:00:00", "paused", std::nullopt, "open", -4);
    // Resolved, and with the latest date of all, so it would show up at the top if the status
    // filter let it through.
    add_error_item("e-done", "2024-01-09 00:00:00", "lib", std::nullopt, "resolved");
    // No error text is given, so the list has to supply its own message for this job.
    insert_job(conn_, {.id = kJobA, .asset_id = "a", .status = "error", .attempts = 1,
                       .updated_at = "2024-01-04 00:00:00"});
    // The status is queued, not error: three attempts are what turn this job into a listed
    // failure.
    insert_job(conn_, {.id = kJobB, .asset_id = "b", .status = "queued", .attempts = 3,
                       .error = "Embedding timed out after 30 seconds.", .updated_at = "2024-01-03 00:00:00"});
    insert_thumbnail(conn_, "c", "", "error");
    // Runs without a WHERE because c has the only thumbnail row so far. The one for hidden must be
    // inserted afterwards or it would get this text and date too.
    exec_ok(conn_, "UPDATE thumbnails SET error = 'bad header', generated_at = '2024-01-02 00:00:00'");
    // Off the list: an asset only in a paused library, a removed asset, an
    // ignored job, and an exhausted job whose asset has a ready vector.
    insert_thumbnail(conn_, "hidden", "", "error");
    insert_job(conn_, {.id = "job-gone", .asset_id = "gone", .status = "error", .updated_at = "2024-01-08 00:00:00"});
    insert_job(conn_, {.id = "job-ignored", .asset_id = "d", .status = "ignored", .attempts = 3,
                       .updated_at = "2024-01-08 00:00:00"});
    // The ready vector is what keeps job-f off the list. Queued with three attempts, it would
    // otherwise be listed just as kJobB is.
    insert_embedding(conn_, {.asset_id = "f", .profile_id = "nomic_v15"});
    insert_job(conn_, {.id = "job-f", .asset_id = "f", .status = "queued", .attempts = 3,
                       .updated_at = "2024-01-08 00:00:00"});
  }

  // Comparing the serialised text checks field names, field order and nulls together with the
  // values.
  std::vector<std::string> json_lines(const std::vector<ErrorItem>& items) {
    std::vector<std::string> lines;
    for (const auto& item : items) lines.push_back(to_json_text(item));
    return lines;
  }

  // Keeps the order of the list. It uses EXPECT because ASSERT cannot return from a function with
  // a result, so a failed call is reported and yields an empty vector.
  std::vector<std::string> listed_ids() {
    auto listed = list_error_items(catalogue_.sqlite_path(), std::nullopt);
    EXPECT_TRUE(listed.ok()) << listed.error();
    std::vector<std::string> ids;
    if (listed.ok()) {
      for (const auto& item : *listed) ids.push_back(item.id);
    }
    return ids;
  }
};

TEST_F(ErrorItemsTest, TheListJoinsFourSourcesNewestFirst) {
  add_every_source();
  auto listed = list_error_items(catalogue_.sqlite_path(), std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error();
  // Several values differ from the stored ones: attempts -4 becomes 0, and the queued job of b is
  // shown with status error and kind retry_exhausted. e-scan is listed although its library is
  // "paused", whereas the thumbnail failure of hidden is not.
  EXPECT_EQ(json_lines(*listed),
            (std::vector<std::string>{
                R"({"id":"e-scan","libraryId":"paused","assetId":null,"path":"/lib/dir","stage":"scan",)"
                R"("errorKind":"folder_unreadable","message":"Permission denied","status":"open","attempts":0,)"
                R"("updatedAt":"2024-01-05 00:00:00"})",
                R"({"id":"job:embedding:a:siglip2_base:v1:image","libraryId":"lib","assetId":"a","path":"/lib/a.jpg",)"
                R"("stage":"embedding_image","errorKind":"embedding_error","message":"Embedding job failed",)"
                R"("status":"error","attempts":1,"updatedAt":"2024-01-04 00:00:00"})",
                R"({"id":"job:embedding:b:siglip2_base:v1:image","libraryId":"lib","assetId":"b","path":"/lib/b.jpg",)"
                R"("stage":"embedding_image","errorKind":"retry_exhausted",)"
                R"("message":"Embedding timed out after 30 seconds.","status":"error","attempts":3,)"
                R"("updatedAt":"2024-01-03 00:00:00"})",
                R"({"id":"thumbnail:c","libraryId":"lib","assetId":"c","path":"/lib/c.jpg","stage":"thumbnail",)"
                R"("errorKind":"thumbnail_error","message":"bad header","status":"error","attempts":1,)"
                R"("updatedAt":"2024-01-02 00:00:00"})",
            }));
}

TEST_F(ErrorItemsTest, DerivedRowsFillInDefaultsAndRepeatPerLocation) {
  // A second location for a, so its single failed job must come out as two rows that share an id
  // and differ in path. Ids in the list are therefore not unique.
  insert_location(conn_, "a", "lib2", "/lib2/a.jpg");
  insert_job(conn_, {.id = kJobA, .asset_id = "a", .status = "error", .attempts = 1});
  // Running, and past the limit with 4 attempts: the job counts as exhausted from three attempts
  // upwards, not at exactly three, and not only while queued.
  insert_job(conn_, {.id = kJobB, .asset_id = "b", .status = "running", .attempts = 4});
  insert_thumbnail(conn_, "c", "", "error");
  // Taken on both sides of the call because the expected time is the moment of the query. SQLite
  // writes these times as year to second, so comparing them as text also compares them in time.
  auto before = dump_rows(conn_, "SELECT datetime('now')");
  auto listed = list_error_items(catalogue_.sqlite_path(), std::nullopt);
  auto after = dump_rows(conn_, "SELECT datetime('now')");
  ASSERT_TRUE(listed.ok()) << listed.error();
  // Two rows for a, one for b and one for the thumbnail of c.
  ASSERT_EQ(listed->size(), 4u);

  // The thumbnail never generated takes the current time and sorts first.
  const ErrorItem& thumb = (*listed)[0];
  EXPECT_EQ(thumb.id, "thumbnail:c");
  EXPECT_EQ(thumb.message, "Thumbnail generation failed");
  EXPECT_GE(thumb.updated_at, before.at(0));
  EXPECT_LE(thumb.updated_at, after.at(0));

  std::vector<std::string> rest;
  for (std::size_t i = 1; i < listed->size(); ++i) {
    const ErrorItem& item = (*listed)[i];
    rest.push_back(item.id + " " + item.path.value_or("-") + " " + item.error_kind + " " + item.message + " " +
                   item.status);
  }
  // Sorted because the test does not fix the order of the job rows among themselves.
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "job:" + kJobA + " /lib/a.jpg embedding_error Embedding job failed error",
                      "job:" + kJobA + " /lib2/a.jpg embedding_error Embedding job failed error",
                      "job:" + kJobB + " /lib/b.jpg retry_exhausted Retry limit reached error",
                  }));
}

TEST_F(ErrorItemsTest, AnExhaustedJobIsListedOnlyWhileItsAssetHasNoUsableVector) {
  // a: its re-embed failed over a ready row, whose vector search still finds;
  // b: its row was a failure from the start and holds no vector.
  insert_embedding(conn_, {.asset_id = "a", .status = "error"});
  // The empty vector_store_id is what sets b apart. Both embeddings have status error and both
  // jobs are queued with three attempts, so a check on the embedding status alone would list both
  // or neither.
  insert_embedding(conn_, {.asset_id = "b", .status = "error", .vector_store_id = ""});
  insert_job(conn_, {.id = kJobA, .asset_id = "a", .status = "queued", .attempts = 3});
  insert_job(conn_, {.id = kJobB, .asset_id = "b", .status = "queued", .attempts = 3});
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"job:" + kJobB}));
}

TEST_F(ErrorItemsTest, AnUnreadableRowFailsTheListAndARetryBeforeItStays) {
  add_every_source();
  // SQLite does not convert a blob stored in a text column, so the bad value reaches the reader as
  // a blob. One such row fails the whole list; it is not skipped.
  exec_ok(conn_, "INSERT INTO error_items (id, stage, error_kind, message, status, attempts, created_at, updated_at)"
                 " VALUES ('blob-stage', x'00', 'kind', 'm', 'open', 0, '2024-01-01', '2024-01-01')");
  // The column number counts from zero: id, library, asset and path come before stage.
  const std::string unreadable = "invalid column type: column 4 `stage` holds blob, expected text";
  auto listed = list_error_items(catalogue_.sqlite_path(), std::nullopt);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), unreadable);

  // Retry first commits its changes and then reads the list to return. The bad row breaks only the
  // second part, so an error from this call does not mean that nothing happened.
  auto retried = retry_error_items(catalogue_.sqlite_path(), {"job:" + kJobA});
  ASSERT_FALSE(retried.ok());
  EXPECT_EQ(retried.error(), unreadable);
  // The job went from error with 1 attempt to queued with 0, although the call reported a failure.
  EXPECT_EQ(dump_rows(conn_, "SELECT status, attempts FROM index_jobs WHERE id = '" + kJobA + "'"),
            (std::vector<std::string>{"queued|0"}));
}

TEST_F(ErrorItemsTest, TheLimitIsBoundedToOneAndFiveHundred) {
  // Makes 600 open items, more than the upper bound of 500, so the limit and not the number of
  // rows decides the size of each result.
  exec_ok(conn_,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)"
          " INSERT INTO error_items (id, stage, error_kind, message, status, created_at, updated_at)"
          " SELECT 'bulk-' || i, 'scan', 'io', 'm', 'open', '2024-01-01', '2024-01-01' FROM n");
  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t expected;
  };
  // Zero is raised to 1, but a negative limit is treated like an absent one and gives 100. 250
  // passes through, and 800 is cut to 500.
  const Case cases[] = {{0, 1}, {std::nullopt, 100}, {-3, 100}, {250, 250}, {800, 500}};
  for (const Case& c : cases) {
    auto listed = list_error_items(catalogue_.sqlite_path(), c.limit);
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(listed->size(), c.expected);
  }
}

TEST_F(ErrorItemsTest, RetryActsOnEachIdFormByItsPrefix) {
  add_every_source();
  // A thumbnail in good order, to show that retry drops the row of a named asset whatever its
  // status.
  insert_thumbnail(conn_, "d", "/t/d.jpg", "ready");
  // An error item of asset f and library lib; its retry re-queues f's failed
  // job and the failed scan job of lib, not that of lib2.
  add_error_item("e-f", "2024-01-01 00:00:00", "lib", "f", "resolved", 2);
  insert_job(conn_, {.id = "job-f-failed", .asset_id = "f", .profile_id = "nomic_v15", .status = "error",
                     .attempts = 2, .error = "x"});
  // The arguments of the two scan jobs differ only in the id, and neither names an asset. Only
  // scan-lib belongs to the library of e-f.
  insert_job(conn_, {.id = "scan-lib", .job_type = "scan_library", .profile_id = std::nullopt, .status = "error",
                     .error = "unreadable"});
  insert_job(conn_, {.id = "scan-lib2", .job_type = "scan_library", .profile_id = std::nullopt, .status = "error",
                     .error = "unreadable"});
  // Ids that only look like prefixed ones are error item ids.
  add_error_item("thumbnail", "2024-01-01 00:00:00", std::nullopt, std::nullopt, "resolved", 0);
  // The prefix is matched by case, so "JOB:" does not lead to kJobA but names this error item.
  add_error_item("JOB:" + kJobA, "2024-01-01 00:00:00", std::nullopt, std::nullopt, "resolved", 0);

  // Mixes the three id forms with a bare "job:" and an unknown id. The last two match nothing and
  // must not make the call fail.
  auto listed = retry_error_items(catalogue_.sqlite_path(),
                                  {"job:" + kJobA, "job:" + kJobB, "thumbnail:c", "thumbnail:d", "e-f", "job:",
                                   "thumbnail", "JOB:" + kJobA, "no-such-id"});
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> ids;
  for (const auto& item : *listed) ids.push_back(item.id);
  std::sort(ids.begin(), ids.end());
  // Retried jobs and thumbnails leave the list, but retried error items are open again and so
  // appear on it, even those that were resolved before. e-scan was not named and simply stays. In
  // byte order the capital "JOB:" sorts first.
  EXPECT_EQ(ids, (std::vector<std::string>{"JOB:" + kJobA, "e-f", "e-scan", "thumbnail"}));

  // Attempts must return to 0 along with the status: kJobB, left at 3, would still count as
  // exhausted. The old error text is cleared too, while scan-lib2 keeps its own.
  EXPECT_EQ(dump_rows(conn_, "SELECT id, status, attempts, error, finished_at FROM index_jobs"
                             " WHERE id IN ('" + kJobA + "', '" + kJobB + "', 'job-f-failed', 'scan-lib', 'scan-lib2')"
                             " ORDER BY id"),
            (std::vector<std::string>{
                kJobA + "|queued|0|NULL|NULL",
                kJobB + "|queued|0|NULL|NULL",
                "job-f-failed|queued|0|NULL|NULL",
                "scan-lib|queued|0|NULL|NULL",
                "scan-lib2|error|0|unreadable|NULL",
            }));
  // Retry deletes the thumbnail rows instead of resetting their status, for c, which had failed,
  // and for d, which was ready.
  EXPECT_TRUE(dump_rows(conn_, "SELECT asset_id FROM thumbnails WHERE asset_id IN ('c', 'd')").empty());
  // Error items count upwards where jobs start again: e-f goes from 2 to 3, and the other two from
  // 0 to 1.
  EXPECT_EQ(dump_rows(conn_, "SELECT id, status, attempts FROM error_items WHERE id IN ('e-f', 'thumbnail', 'JOB:" +
                                 kJobA + "') ORDER BY id"),
            (std::vector<std::string>{"JOB:" + kJobA + "|open|1", "e-f|open|3", "thumbnail|open|1"}));
  // The other jobs of f are untouched.
  EXPECT_EQ(dump_rows(conn_, "SELECT status, attempts FROM index_jobs WHERE id = 'job-f'"),
            (std::vector<std::string>{"queued|3"}));
}

TEST_F(ErrorItemsTest, ResolveIgnoresJobsAndFailedThumbnailsAndResolvesItems) {
  add_every_source();
  insert_thumbnail(conn_, "d", "/t/d.jpg", "ready");
  add_error_item("thumbnail", "2024-01-01 00:00:00");
  // Covers a failed and a ready thumbnail, two error items, and the bare "job:", which matches
  // nothing. "thumbnail" has no colon and is therefore an error item id.
  auto listed = resolve_error_items(catalogue_.sqlite_path(),
                                    {"job:" + kJobA, "thumbnail:c", "thumbnail:d", "e-scan", "thumbnail", "job:"});
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> ids;
  for (const auto& item : *listed) ids.push_back(item.id);
  // The returned list is read after the changes, so only the job that was not named is left.
  EXPECT_EQ(ids, (std::vector<std::string>{"job:" + kJobB}));
  // Resolving a job marks it ignored and keeps its attempt count, whereas retry sets the count to
  // 0.
  EXPECT_EQ(dump_rows(conn_, "SELECT status, attempts FROM index_jobs WHERE id = '" + kJobA + "'"),
            (std::vector<std::string>{"ignored|1"}));
  // Unlike retry, resolve changes only failed thumbnails: c becomes ignored and stays in the
  // table, and d remains ready.
  EXPECT_EQ(dump_rows(conn_, "SELECT asset_id, status FROM thumbnails WHERE asset_id IN ('c', 'd') ORDER BY asset_id"),
            (std::vector<std::string>{"c|ignored", "d|ready"}));
  // e-done was resolved from the start; the other two were open and changed with this call.
  EXPECT_EQ(dump_rows(conn_, "SELECT id, status FROM error_items WHERE status = 'resolved' ORDER BY id"),
            (std::vector<std::string>{"e-done|resolved", "e-scan|resolved", "thumbnail|resolved"}));
}

TEST_F(ErrorItemsTest, AnEmptyIdListChangesNothing) {
  add_every_source();
  const auto before = listed_ids();
  // With no ids, retry and resolve still return the current list, so a caller cannot take a filled
  // result as a sign that something changed.
  auto retried = retry_error_items(catalogue_.sqlite_path(), {});
  auto resolved = resolve_error_items(catalogue_.sqlite_path(), {});
  ASSERT_TRUE(retried.ok() && resolved.ok());
  EXPECT_EQ(retried->size(), before.size());
  EXPECT_EQ(resolved->size(), before.size());
  EXPECT_EQ(listed_ids(), before);

  qv::testing::TempDir dir;
  // Removal returns a count and no list, so with no ids it can answer 0 without creating a
  // catalogue at this path.
  auto removed = remove_error_assets(dir / "never.sqlite3", {});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "never.sqlite3"));
}

TEST_F(ErrorItemsTest, EachActionIsAllOrNothing) {
  add_every_source();
  // Belongs to asset d, so the removal below also has an asset to take out before it is undone.
  add_error_item("boom", "2024-01-01 00:00:00", "lib", "d");
  // Refuses any update of this one row. Its id comes last in each call, behind ids that would
  // change jobs, thumbnails and other items.
  exec_ok(conn_, "CREATE TRIGGER refuse_boom BEFORE UPDATE ON error_items WHEN OLD.id = 'boom'"
                 " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Whole rows are kept, so a timestamp left changed would be noticed as well as a status.
  const auto jobs_before = dump_rows(conn_, "SELECT * FROM index_jobs ORDER BY id");
  const auto thumbs_before = dump_rows(conn_, "SELECT * FROM thumbnails ORDER BY asset_id");
  const auto assets_before = dump_rows(conn_, "SELECT * FROM assets ORDER BY id");
  const auto items_before = dump_rows(conn_, "SELECT * FROM error_items ORDER BY id");

  auto retried = retry_error_items(catalogue_.sqlite_path(), {"job:" + kJobA, "thumbnail:c", "e-scan", "boom"});
  auto resolved = resolve_error_items(catalogue_.sqlite_path(), {"job:" + kJobA, "thumbnail:c", "e-scan", "boom"});
  auto removed = remove_error_assets(catalogue_.sqlite_path(), {"job:" + kJobA, "thumbnail:c", "e-scan", "boom"});
  // A call that wrongly succeeded contributes an empty string, which fails the comparison without
  // error() being called on a good result.
  for (const std::string& error : {retried.ok() ? "" : retried.error(), resolved.ok() ? "" : resolved.error(),
                                   removed.ok() ? "" : removed.error()}) {
    EXPECT_EQ(error, "refused");
  }
  // Checked once after all three calls, so a change left behind by any of them shows up here
  // unless a later call reversed it.
  EXPECT_EQ(dump_rows(conn_, "SELECT * FROM index_jobs ORDER BY id"), jobs_before);
  EXPECT_EQ(dump_rows(conn_, "SELECT * FROM thumbnails ORDER BY asset_id"), thumbs_before);
  EXPECT_EQ(dump_rows(conn_, "SELECT * FROM assets ORDER BY id"), assets_before);
  EXPECT_EQ(dump_rows(conn_, "SELECT * FROM error_items ORDER BY id"), items_before);
}

TEST_F(ErrorItemsTest, RemovingTakesTheAssetOutOfSearchAndCountsEachRemoval) {
  add_every_source();
  insert_embedding(conn_, {.asset_id = "a"});
  // A finished job of the same asset under another profile, to show that removal reaches all jobs
  // of a and not just the one named.
  insert_job(conn_, {.id = "other-a", .asset_id = "a", .profile_id = "nomic_v15", .status = "completed"});
  insert_thumbnail(conn_, "a", "/t/a.jpg");
  add_error_item("e-d", "2024-01-01 00:00:00", "lib", "d");
  // Has a library but no asset, so there is nothing to remove for it, yet it is still resolved.
  add_error_item("e-none", "2024-01-01 00:00:00", "lib");
  insert_job(conn_, {.id = "scan-lib", .job_type = "scan_library", .profile_id = std::nullopt, .status = "error"});

  struct Case {
    std::vector<std::string> ids;
    std::uint64_t removed;
  };
  // The cases run in order on the same catalogue. In the second, c counts once and b twice,
  // through its job and through thumbnail:b, which makes 3. b has no thumbnail row, so that id
  // form needs only the asset. Ids that lead to no asset add 0 and are not errors.
  const Case cases[] = {
      {{"job:" + kJobA}, 1},
      {{"thumbnail:c", "job:" + kJobB, "thumbnail:b"}, 3},  // b named twice counts twice
      {{"e-d"}, 1},
      {{"e-none", "job:scan-lib", "job:no-such-job", "unknown", "job:"}, 0},
  };
  for (const Case& c : cases) {
    auto removed = remove_error_assets(catalogue_.sqlite_path(), c.ids);
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(*removed, c.removed) << c.ids.front();
  }
  EXPECT_EQ(dump_rows(conn_, "SELECT id, status FROM assets WHERE id IN ('a', 'b', 'c', 'd', 'f') ORDER BY id"),
            (std::vector<std::string>{"a|removed", "b|removed", "c|removed", "d|removed", "f|discovered"}));
  // Removal also takes the location of a out of use but keeps its row. f was never named and keeps
  // its current location.
  EXPECT_EQ(dump_rows(conn_, "SELECT asset_id, is_current FROM asset_locations WHERE asset_id IN ('a', 'f')"
                             " ORDER BY asset_id"),
            (std::vector<std::string>{"a|0", "f|1"}));
  // The completed job becomes ignored just like the failed one.
  EXPECT_EQ(dump_rows(conn_, "SELECT id, status FROM index_jobs WHERE asset_id = 'a' ORDER BY id"),
            (std::vector<std::string>{kJobA + "|ignored", "other-a|ignored"}));
  EXPECT_TRUE(dump_rows(conn_, "SELECT asset_id FROM thumbnails WHERE asset_id IN ('a', 'c')").empty());
  // Embeddings stay; the scan job without an asset is untouched.
  EXPECT_EQ(dump_rows(conn_, "SELECT asset_id, status FROM embeddings WHERE asset_id = 'a'"),
            (std::vector<std::string>{"a|ready"}));
  EXPECT_EQ(dump_rows(conn_, "SELECT status FROM index_jobs WHERE id = 'scan-lib'"), (std::vector<std::string>{"error"}));
  // e-none is resolved even though its case counted 0 removals: the count covers assets, not error
  // items.
  EXPECT_EQ(dump_rows(conn_, "SELECT id, status FROM error_items WHERE id IN ('e-d', 'e-none') ORDER BY id"),
            (std::vector<std::string>{"e-d|resolved", "e-none|resolved"}));
  // Everything tied to the removed assets has left the list, and e-none was resolved. e-scan
  // remains because no case named it.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"e-scan"}));
}

}  // namespace
}  // namespace qv::catalogue
