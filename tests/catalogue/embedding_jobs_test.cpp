// Moves of single embedding jobs: start, fail, stale and interrupted
// re-queueing, and giving up exhausted jobs.
#include "catalogue/embedding_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using qv::testing::dump_rows;
using qv::testing::exec_ok;
using qv::testing::insert_asset;
using qv::testing::insert_embedding;
using qv::testing::insert_job;
using qv::testing::insert_location;
using qv::testing::JobRow;

// Takes single embedding jobs through their status changes and checks the rows left in index_jobs.
// A start makes a job running and counts an attempt, a failure turns it to error, and the re-queue
// calls put stale or interrupted jobs back to queued and then give up those whose tries are used.
// Tests seed and read through conn_, while these operations open the same catalogue by path.
// Starting a job needs an existing asset and profile, so kKey names a1, which the fixture inserts.
const EmbeddingKey kKey{"a1", "siglip2_base", "v1", "image"};

class EmbeddingJobsTest : public qv::testing::LibrariesTest {
 protected:
  void SetUp() override {
    // The base set-up goes first: it provides the connection and the library "lib" that the
    // inserts below use.
    LibrariesTest::SetUp();
    for (const char* id : {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8"}) {
      insert_asset(conn_, {.id = id, .file_name = std::string(id) + ".jpg", .file_size = 1});
      insert_location(conn_, id, "lib", std::string("/lib/") + id + ".jpg");
    }
  }

  // Rows are sorted by id, so expectations do not depend on the order of inserts. The columns are
  // pasted into the SQL text and may be expressions such as "finished_at IS NOT NULL".
  std::vector<std::string> jobs(const std::string& columns) {
    return dump_rows(conn_, "SELECT id, " + columns + " FROM index_jobs ORDER BY id");
  }
};

TEST(EmbeddingJobIds, IdsAndTypesFollowTheirTemplates) {
  EXPECT_EQ(embedding_job_id({"asset-1", "siglip2_base", "base-patch16-224", "image"}),
            "embedding:asset-1:siglip2_base:base-patch16-224:image");
  EXPECT_EQ(embedding_job_id({"", "", "", ""}), "embedding::::");
  EXPECT_EQ(embedding_job_type("image"), "embedding_image");
}

TEST_F(EmbeddingJobsTest, ForgettingAnAssetsJobsTakesAllItsEmbeddingJobsAndNoOtherRow) {
  // Asset ids that begin with "a1" name other assets; "a1:x" even puts its
  // job ids inside a1's id range.
  for (const char* id : {"a10", "a1:x"}) insert_asset(conn_, {.id = id, .file_name = "n.jpg", .file_size = 1});
  insert_job(conn_, {.id = embedding_job_id(kKey), .asset_id = "a1", .status = "error", .attempts = 3});
  // The profile column is null here although the id names "other_profile", so the delete cannot
  // depend on that column.
  insert_job(conn_, {.id = embedding_job_id({"a1", "other_profile", "v9", "image"}), .asset_id = "a1",
                     .profile_id = std::nullopt, .status = "running", .attempts = 1});
  insert_job(conn_, {.id = "thumbnail:a1", .asset_id = "a1", .job_type = "thumbnail", .status = "error"});
  insert_job(conn_, {.id = embedding_job_id({"a10", "siglip2_base", "v1", "image"}), .asset_id = "a10",
                     .status = "error"});
  insert_job(conn_, {.id = embedding_job_id({"a1:x", "siglip2_base", "v1", "image"}), .asset_id = "a1:x",
                     .status = "error"});

  // In ASCII ";" follows ":", so the ids between the bounds are those that begin with
  // "embedding:a1:". "embedding:a10:" falls outside, as "0" sorts before ":". "embedding:a1:x:"
  // falls inside, so the range alone is not enough and the statement also takes the asset id.
  const EmbeddingJobIdBounds bounds = embedding_job_id_bounds("a1");
  EXPECT_EQ(bounds.after, "embedding:a1:");
  EXPECT_EQ(bounds.before, "embedding:a1;");
  // Column 3 of EXPLAIN QUERY PLAN holds the readable text of a step; one step that uses an index
  // is expected.
  auto plan = query_rows(conn_, "EXPLAIN QUERY PLAN " + std::string(kForgetAssetEmbeddingJobsSql),
                         {"a1", bounds.after, bounds.before}, [](Row& row) { return row.try_get<std::string>(3); });
  ASSERT_TRUE(plan.ok()) << plan.error();
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_NE(plan->front().find("USING INDEX"), std::string::npos) << plan->front() << ": the ids are found by the key";

  auto forgotten = execute(conn_, kForgetAssetEmbeddingJobsSql, {"a1", bounds.after, bounds.before});
  ASSERT_TRUE(forgotten.ok()) << forgotten.error();
  EXPECT_EQ(*forgotten, 2u);
  EXPECT_EQ(jobs("asset_id"), (std::vector<std::string>{"embedding:a10:siglip2_base:v1:image|a10",
                                                        "embedding:a1:x:siglip2_base:v1:image|a1:x",
                                                        "thumbnail:a1|a1"}));
}

TEST_F(EmbeddingJobsTest, StartCreatesARunningJobOrCountsAnotherAttempt) {
  // Starting needs no earlier queueing: with no row present, the call inserts one that is already
  // running, with 1 attempt and priority 0.
  ASSERT_TRUE(start_embedding_job(catalogue_.sqlite_path(), kKey).ok());
  EXPECT_EQ(jobs("asset_id, job_type, model_profile_id, priority, status, attempts, error, started_at IS NOT NULL,"
                 " finished_at"),
            (std::vector<std::string>{
                "embedding:a1:siglip2_base:v1:image|a1|embedding_image|siglip2_base|0.000000|running|1|NULL|1|NULL"}));

  // An existing job: attempts + 1, started_at kept when set, priority kept.
  exec_ok(conn_, "UPDATE index_jobs SET status = 'queued', priority = 7, error = 'x', started_at = '2024-01-01 00:00:01',"
                 " finished_at = '2024-01-01 00:00:02'");
  // The old error and finish time must be cleared, or the running job would look as if it had
  // failed and ended.
  ASSERT_TRUE(start_embedding_job(catalogue_.sqlite_path(), kKey).ok());
  EXPECT_EQ(jobs("priority, status, attempts, error, started_at, finished_at"),
            (std::vector<std::string>{"embedding:a1:siglip2_base:v1:image|7.000000|running|2|NULL|2024-01-01 00:00:01|NULL"}));

  // A job without a start time gets one.
  exec_ok(conn_, "UPDATE index_jobs SET started_at = NULL");
  ASSERT_TRUE(start_embedding_job(catalogue_.sqlite_path(), kKey).ok());
  EXPECT_EQ(jobs("attempts, started_at IS NOT NULL AND started_at <> '2024-01-01 00:00:01'"),
            (std::vector<std::string>{"embedding:a1:siglip2_base:v1:image|3|1"}));
}

TEST_F(EmbeddingJobsTest, StartFailsForAnUnknownAssetOrProfile) {
  // The foreign keys refuse the insert, and the call passes SQLite's message on unchanged.
  auto unknown_asset = start_embedding_job(catalogue_.sqlite_path(), {"nope", "siglip2_base", "v1", "image"});
  ASSERT_FALSE(unknown_asset.ok());
  EXPECT_EQ(unknown_asset.error(), "FOREIGN KEY constraint failed");
  auto unknown_profile = start_embedding_job(catalogue_.sqlite_path(), {"a1", "no_profile", "v1", "image"});
  ASSERT_FALSE(unknown_profile.ok());
  EXPECT_EQ(unknown_profile.error(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(jobs("status").empty());
}

TEST_F(EmbeddingJobsTest, FailRecordsTheMessageOnTheMatchingJobOnly) {
  // Failing a job that does not exist succeeds, changes nothing and creates no row.
  ASSERT_TRUE(fail_embedding_job(catalogue_.sqlite_path(), kKey, "nothing there").ok());
  EXPECT_TRUE(jobs("status").empty());

  ASSERT_TRUE(start_embedding_job(catalogue_.sqlite_path(), kKey).ok());
  // Same id but another profile argument: not the same job, nothing changes.
  exec_ok(conn_, "UPDATE index_jobs SET model_profile_id = 'nomic_v15'");
  // The id still matches, as it was built from the old profile, so the profile column is compared
  // too. ok() does not tell a caller whether a job was changed.
  ASSERT_TRUE(fail_embedding_job(catalogue_.sqlite_path(), kKey, "mismatch").ok());
  EXPECT_EQ(jobs("status, error"), (std::vector<std::string>{"embedding:a1:siglip2_base:v1:image|running|NULL"}));

  exec_ok(conn_, "UPDATE index_jobs SET model_profile_id = 'siglip2_base'");
  // Attempts stay at 1 because the start has already counted this try; counting here as well would
  // use up the limit twice as fast.
  ASSERT_TRUE(fail_embedding_job(catalogue_.sqlite_path(), kKey, "Embedding timed out after 30 seconds.").ok());
  EXPECT_EQ(jobs("status, attempts, error, finished_at IS NOT NULL"),
            (std::vector<std::string>{
                "embedding:a1:siglip2_base:v1:image|error|1|Embedding timed out after 30 seconds.|1"}));
}

TEST_F(EmbeddingJobsTest, StaleRunningJobsAreRequeuedByTheirLastActivity) {
  struct Job {
    const char* asset;
    const char* job_type;
    const char* status;
    const char* idle;  // modifier applied to now for updated_at
  };
  // At 120 seconds, a1 (200) and a5 (exactly 120) are stale and a2 (100) is not. a4 and a6 are
  // idle for longer, but a4 is not running and a6 is no embedding job. The text job a5 shows that
  // the modality does not matter.
  const Job setup[] = {
      {"a1", "embedding_image", "running", "-200 seconds"},
      {"a2", "embedding_image", "running", "-100 seconds"},
      {"a3", "embedding_image", "running", "-1 seconds"},
      {"a4", "embedding_image", "queued", "-900 seconds"},
      {"a5", "embedding_text", "running", "-120 seconds"},
      {"a6", "scan_library", "running", "-900 seconds"},
  };
  for (const Job& j : setup) {
    // The start time lies years back in all six jobs. If the age were taken from it, a2 and a3
    // would be stale as well.
    insert_job(conn_, {.id = std::string("job-") + j.asset, .asset_id = j.asset, .job_type = j.job_type,
                       .status = j.status, .attempts = 1, .error = "old", .started_at = "2020-01-01 00:00:00"});
    auto done = execute(conn_, "UPDATE index_jobs SET updated_at = datetime('now', ?1) WHERE id = ?2",
                        {j.idle, std::string("job-") + j.asset});
    ASSERT_TRUE(done.ok()) << done.error();
  }

  auto requeued = requeue_stale_embedding_jobs(catalogue_.sqlite_path(), 120);
  ASSERT_TRUE(requeued.ok()) << requeued.error();
  EXPECT_EQ(*requeued, 2u);
  // Attempts are kept, so a job that hangs again and again still reaches the retry limit.
  EXPECT_EQ(jobs("status, attempts, error, started_at"),
            (std::vector<std::string>{
                "job-a1|queued|1|NULL|NULL",
                "job-a2|running|1|old|2020-01-01 00:00:00",
                "job-a3|running|1|old|2020-01-01 00:00:00",
                "job-a4|queued|1|old|2020-01-01 00:00:00",
                "job-a5|queued|1|NULL|NULL",
                "job-a6|running|1|old|2020-01-01 00:00:00",
            }));

  // Zero seconds counts as one: a job idle for one second is stale.
  requeued = requeue_stale_embedding_jobs(catalogue_.sqlite_path(), 0);
  ASSERT_TRUE(requeued.ok()) << requeued.error();
  // This time the two are a2 and a3; a1 and a5 are queued already and are not counted again.
  EXPECT_EQ(*requeued, 2u);
  EXPECT_EQ(jobs("status"), (std::vector<std::string>{"job-a1|queued", "job-a2|queued", "job-a3|queued",
                                                      "job-a4|queued", "job-a5|queued", "job-a6|running"}));

  // A modifier too large for a date matches nothing rather than failing.
  exec_ok(conn_, "UPDATE index_jobs SET status = 'running' WHERE id = 'job-a1'");
  // A job has to be running here, or a count of 0 would prove nothing. SQLite gives NULL for a
  // date out of range, and a comparison with NULL is not true.
  requeued = requeue_stale_embedding_jobs(catalogue_.sqlite_path(), UINT64_MAX);
  ASSERT_TRUE(requeued.ok()) << requeued.error();
  EXPECT_EQ(*requeued, 0u);
}

TEST_F(EmbeddingJobsTest, StaleRequeueGivesUpJobsThatUsedTheirTries) {
  insert_job(conn_, {.id = "job-a1", .asset_id = "a1", .status = "running", .attempts = 3,
                     .updated_at = "2020-01-01 00:00:00"});
  auto requeued = requeue_stale_embedding_jobs(catalogue_.sqlite_path(), 120);
  ASSERT_TRUE(requeued.ok()) << requeued.error();
  // The result counts jobs taken out of running, not jobs left in the queue: this one is
  // re-queued, then given up, and still counts as 1. The order matters because giving up passes
  // over running jobs.
  EXPECT_EQ(*requeued, 1u);
  EXPECT_EQ(jobs("status, error"), (std::vector<std::string>{"job-a1|error|Embedding retry limit reached."}));
}

TEST_F(EmbeddingJobsTest, InterruptedJobsGoBackToTheQueueKeepingAttemptsAndError) {
  // Running, paused and cancelling jobs go back with no check of their age. Their attempts of 1
  // and 2 stay below the limit of 3, so the give-up after the re-queue leaves them alone.
  const JobRow setup[] = {
      {.id = "job-a1", .asset_id = "a1", .status = "running", .attempts = 1, .error = "kept",
       .started_at = "2024-01-01 00:00:00"},
      {.id = "job-a2", .asset_id = "a2", .status = "paused", .attempts = 2},
      {.id = "job-a3", .asset_id = "a3", .status = "cancelling", .attempts = 1},
      {.id = "job-a4", .asset_id = "a4", .status = "error", .attempts = 1, .error = "bad"},
      {.id = "job-a5", .asset_id = "a5", .status = "completed", .attempts = 1},
      {.id = "scan-lib", .job_type = "scan_library", .profile_id = std::nullopt, .status = "running"},
  };
  for (const JobRow& job : setup) insert_job(conn_, job);
  auto requeued = requeue_interrupted_embedding_jobs(catalogue_.sqlite_path());
  ASSERT_TRUE(requeued.ok()) << requeued.error();
  EXPECT_EQ(*requeued, 3u);
  // The error survives here, while the stale re-queue clears it. The start time is cleared, so the
  // next start sets a new one.
  EXPECT_EQ(jobs("status, attempts, error, started_at, finished_at"),
            (std::vector<std::string>{
                "job-a1|queued|1|kept|NULL|NULL",
                "job-a2|queued|2|NULL|NULL|NULL",
                "job-a3|queued|1|NULL|NULL|NULL",
                "job-a4|error|1|bad|NULL|NULL",
                "job-a5|completed|1|NULL|NULL|NULL",
                "scan-lib|running|0|NULL|NULL|NULL",
            }));
}

TEST_F(EmbeddingJobsTest, GiveUpMarksExhaustedJobsOfAssetsWithoutAUsableVector) {
  // Queued, paused and cancelling jobs are given up from 3 attempts on. a4 has a try left, and a5
  // is left alone at 5 attempts because it is still running.
  const JobRow setup[] = {
      {.id = "job-a1", .asset_id = "a1", .status = "queued", .attempts = 3},
      {.id = "job-a2", .asset_id = "a2", .status = "paused", .attempts = 4, .error = ""},
      {.id = "job-a3", .asset_id = "a3", .status = "cancelling", .attempts = 3, .error = "Embedding timed out"},
      {.id = "job-a4", .asset_id = "a4", .status = "queued", .attempts = 2},
      {.id = "job-a5", .asset_id = "a5", .status = "running", .attempts = 5},
      // Ready embedding of another profile: left alone.
      {.id = "job-a6", .asset_id = "a6", .status = "queued", .attempts = 3},
      // A failed re-embed over a ready row still holds its vector: left alone.
      {.id = "job-a7", .asset_id = "a7", .status = "queued", .attempts = 3},
      // An error row that never held a vector does not help.
      {.id = "job-a8", .asset_id = "a8", .status = "queued", .attempts = 3},
      {.id = "scan-lib", .job_type = "scan_library", .profile_id = std::nullopt, .status = "queued", .attempts = 9},
  };
  for (const JobRow& job : setup) insert_job(conn_, job);
  insert_embedding(conn_, {.asset_id = "a6", .profile_id = "nomic_v15"});
  insert_embedding(conn_, {.asset_id = "a7", .status = "error"});
  insert_embedding(conn_, {.asset_id = "a8", .status = "error", .vector_store_id = ""});

  // Takes an open connection instead of a path, so it can run on one that a larger call already
  // holds.
  auto given_up = give_up_exhausted_embedding_jobs(conn_);
  ASSERT_TRUE(given_up.ok()) << given_up.error();
  EXPECT_EQ(*given_up, 4u);
  // a3 keeps its own time-out message, so the general text does not hide a known cause. The four
  // counted are a1, a2, a3 and a8.
  EXPECT_EQ(jobs("status, error, finished_at IS NOT NULL"),
            (std::vector<std::string>{
                "job-a1|error|Embedding retry limit reached.|1",
                "job-a2|error|Embedding retry limit reached.|1",
                "job-a3|error|Embedding timed out|1",
                "job-a4|queued|NULL|0",
                "job-a5|running|NULL|0",
                "job-a6|queued|NULL|0",
                "job-a7|queued|NULL|0",
                "job-a8|error|Embedding retry limit reached.|1",
                "scan-lib|queued|NULL|0",
            }));
}

TEST_F(EmbeddingJobsTest, RequeuedJobsStayWhenTheGiveUpFails) {
  struct Case {
    std::string name;
    std::function<Result<std::uint64_t>(const std::filesystem::path&)> requeue;
  };
  const Case cases[] = {
      {"stale", [](const std::filesystem::path& p) { return requeue_stale_embedding_jobs(p, 120); }},
      {"interrupted", [](const std::filesystem::path& p) { return requeue_interrupted_embedding_jobs(p); }},
  };
  // The trigger refuses just the change to "error", so the re-queue's own update passes and the
  // failure comes from the second step.
  exec_ok(conn_, "CREATE TRIGGER refuse_give_up BEFORE UPDATE ON index_jobs WHEN NEW.status = 'error'"
                 " BEGIN SELECT RAISE(ABORT, 'give-up refused'); END;");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases seed the same ids, so the rows of the case before have to go.
    exec_ok(conn_, "DELETE FROM index_jobs");
    insert_job(conn_, {.id = "job-a1", .asset_id = "a1", .status = "running", .attempts = 1,
                       .updated_at = "2020-01-01 00:00:00"});
    // This job makes the give-up write something: it is queued at 3 attempts, while a1 has 1 and
    // would be left alone.
    insert_job(conn_, {.id = "job-a2", .asset_id = "a2", .status = "queued", .attempts = 3});
    auto requeued = c.requeue(catalogue_.sqlite_path());
    ASSERT_FALSE(requeued.ok());
    EXPECT_EQ(requeued.error(), "give-up refused");
    // The re-queue is committed on its own, so a1 stays queued although the call reports an error
    // and returns no count.
    EXPECT_EQ(jobs("status"), (std::vector<std::string>{"job-a1|queued", "job-a2|queued"}));
  }
}

TEST_F(EmbeddingJobsTest, OperationsReportAnUnopenableCatalogue) {
  // SQLite can create a missing database file but not missing directories, so opening this path
  // fails either way.
  const std::filesystem::path nowhere = catalogue_.dir() / "no" / "such" / "dir" / "catalogue.sqlite3";
  auto start = start_embedding_job(nowhere, kKey);
  auto failed = fail_embedding_job(nowhere, kKey, "x");
  auto stale = requeue_stale_embedding_jobs(nowhere, 120);
  auto interrupted = requeue_interrupted_embedding_jobs(nowhere);
  // An operation that succeeds adds a text that differs from the expected message, so an unwanted
  // success fails the check too.
  for (const std::string& error : {start.ok() ? "" : start.error(), failed.ok() ? "" : failed.error(),
                                   stale.ok() ? "" : stale.error(), interrupted.ok() ? "" : interrupted.error()}) {
    EXPECT_EQ(error, "unable to open database file");
  }
}

}  // namespace
}  // namespace qv::catalogue
