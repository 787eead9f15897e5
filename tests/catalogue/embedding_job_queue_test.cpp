// queue_embedding_jobs: orderings, re-queue rules, selection and job writes.
#include "catalogue/embedding_job_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "catalogue/embedding_jobs.h"
#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using qv::testing::AssetRow;
using qv::testing::dump_rows;
using qv::testing::exec_ok;
using qv::testing::FreshCatalogue;
using qv::testing::insert_asset;
using qv::testing::insert_embedding;
using qv::testing::insert_job;
using qv::testing::insert_library;
using qv::testing::insert_location;
using qv::testing::JobRow;

// Runs queue_embedding_jobs on SQLite catalogues and checks both the returned candidates and the
// rows left in index_jobs. Tests seed rows through a connection, the call opens the same database
// by path, and the outcome is compared as ordered asset ids and dumped rows. Seeded jobs carry the
// id that job_id_of builds, so they are the same rows the call writes. The expectations cover its
// stages: re-queueing failed jobs that qualify, giving up exhausted ones, selecting and sorting
// candidates, and writing their jobs in one transaction.
constexpr const char* kProfile = "siglip2_base";
constexpr const char* kVersion = "v1";

// Uses the same profile, version and modality as request(). If the two drifted apart, the queue
// would write a second row beside a seeded job instead of updating it.
std::string job_id_of(const std::string& asset_id) {
  return embedding_job_id({asset_id, kProfile, kVersion, "image"});
}

// Leaves limit unset, which allows 5000 candidates. With retry_limit 3, a queued job at 2 attempts
// is still eligible and one at 3 is exhausted.
EmbeddingQueueRequest request(std::string strategy = "Recent projects first") {
  EmbeddingQueueRequest r;
  r.profile_id = kProfile;
  r.model_version = kVersion;
  r.modality = "image";
  r.priority_strategy = std::move(strategy);
  r.retry_limit = 3;
  return r;
}

std::vector<std::string> asset_ids(const std::vector<EmbeddingCandidate>& candidates) {
  std::vector<std::string> ids;
  for (const auto& c : candidates) ids.push_back(c.asset_id);
  return ids;
}

// A visible asset in library "lib" at "/lib/<file name>".
void add_asset(Connection& conn, const AssetRow& asset) {
  insert_asset(conn, asset);
  insert_location(conn, asset.id, "lib", "/lib/" + asset.file_name);
}

class EmbeddingQueueTest : public qv::testing::LibrariesTest {
 protected:
  Result<std::vector<EmbeddingCandidate>> queue(const EmbeddingQueueRequest& r) {
    return queue_embedding_jobs(catalogue_.sqlite_path(), r);
  }

  // Gives one "status|attempts|error|priority" text, or nothing when the asset has no job under
  // the test key. Priority is a real number, so 1 reads as 1.000000.
  std::vector<std::string> job(const std::string& asset_id) {
    return dump_rows(conn_, "SELECT status, attempts, COALESCE(error, 'NULL'), priority FROM index_jobs WHERE id = '" +
                                job_id_of(asset_id) + "'");
  }
};

// Six ordinary assets (three seen on the same day, told apart by their jobs'
// priorities) and two large ones. The large-size threshold sits between E
// (exactly 8 MiB) and D (one byte more).
void add_strategy_assets(Connection& conn) {
  // A, G and H share one last_seen_at. Their sizes (100, 50, none) and job priorities (1, 2, 3)
  // point in different directions, so the order of the three shows which tie-break a strategy
  // uses.
  add_asset(conn, {.id = "A", .file_name = "new-small.jpg", .last_seen_at = "2024-03-03 00:00:00", .file_size = 100});
  add_asset(conn, {.id = "G", .file_name = "same-day-small.jpg", .last_seen_at = "2024-03-03 00:00:00", .file_size = 50});
  add_asset(conn, {.id = "H", .file_name = "same-day-nosize.jpg", .last_seen_at = "2024-03-03 00:00:00"});
  add_asset(conn, {.id = "C", .file_name = "mid-nosize.jpg", .last_seen_at = "2024-02-02 00:00:00"});
  add_asset(conn, {.id = "E", .file_name = "edge-8mib.jpg", .last_seen_at = "2024-01-15 00:00:00", .file_size = 8388608});
  add_asset(conn, {.id = "B", .file_name = "old-tiny-Marble.jpg", .last_seen_at = "2024-01-01 00:00:00", .file_size = 10});
  // D is the newest asset of all, yet one byte over 8 * 1024 * 1024 = 8388608 puts it behind the
  // six ordinary assets.
  add_asset(conn, {.id = "D", .file_name = "newest-huge.jpg", .last_seen_at = "2024-04-04 00:00:00", .file_size = 8388609});
  add_asset(conn, {.id = "F", .file_name = "OAK-large.JPG", .last_seen_at = "2024-01-10 00:00:00", .file_size = 20000000});
  insert_job(conn, {.id = job_id_of("A"), .asset_id = "A", .priority = 1});
  insert_job(conn, {.id = job_id_of("G"), .asset_id = "G", .priority = 2});
  insert_job(conn, {.id = job_id_of("H"), .asset_id = "H", .priority = 3});
}

TEST(EmbeddingQueueOrdering, EachStrategyOrdersCandidatesAndLargeAssetsComeLast) {
  struct Case {
    std::string strategy;
    std::vector<std::string> order;
  };
  // Newest first within each size group. H, G and A tie on time and fall back to job priority 3,
  // 2, 1; D precedes F because it is newer.
  const std::vector<std::string> recent = {"H", "G", "A", "C", "E", "B", "D", "F"};
  // Balanced breaks the same-day tie by size, 50 before 100, with the unsized H after them. Small
  // files first sorts by size throughout and puts the unsized H and C after E. Materials first
  // moves name matches to the front of their own size group: F ("OAK", matched despite its
  // capitals) passes D but not the ordinary assets.
  const Case cases[] = {
      {"Recent projects first", recent},
      {"Balanced", {"G", "A", "H", "C", "E", "B", "D", "F"}},
      {"Small files first", {"B", "G", "A", "E", "H", "C", "D", "F"}},
      {"Materials first", {"B", "H", "G", "A", "C", "E", "F", "D"}},
      {"balanced", recent},
      {"Small Files First", recent},
      {"", recent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy);
    // Each case needs a new catalogue: the call rewrites job priorities, and those would decide
    // the tie between A, G and H in the next case.
    FreshCatalogue catalogue;
    Connection conn = catalogue.connect();
    insert_library(conn, {.id = "lib"});
    add_strategy_assets(conn);

    auto queued = queue_embedding_jobs(catalogue.sqlite_path(), request(c.strategy));
    ASSERT_TRUE(queued.ok()) << queued.error();
    EXPECT_EQ(asset_ids(*queued), c.order);

    // Jobs are written with priority N - i in queue order.
    std::vector<std::string> expected_jobs;
    // With eight candidates, index 0 gets priority 8 and index 7 gets 1, so reading the jobs by
    // falling priority gives the queue order back.
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      expected_jobs.push_back(c.order[i] + "|" + std::to_string(c.order.size() - i) + "|queued|0");
    }
    EXPECT_EQ(dump_rows(conn, "SELECT asset_id, CAST(priority AS INTEGER), status, attempts FROM index_jobs "
                              "ORDER BY priority DESC"),
              expected_jobs);
  }
}

TEST(EmbeddingQueueOrdering, PriorityStrategyTextIsMatchedExactly) {
  EXPECT_EQ(priority_strategy_from_text("Balanced"), PriorityStrategy::kBalanced);
  EXPECT_EQ(priority_strategy_from_text("Small files first"), PriorityStrategy::kSmallFilesFirst);
  EXPECT_EQ(priority_strategy_from_text("Materials first"), PriorityStrategy::kMaterialsFirst);
  EXPECT_EQ(priority_strategy_from_text("Recent projects first"), PriorityStrategy::kRecentProjectsFirst);
  // There is no trimming or case folding: a trailing space or a small first letter makes the text
  // unknown, and unknown text falls back to recent projects first instead of failing.
  EXPECT_EQ(priority_strategy_from_text("Balanced "), PriorityStrategy::kRecentProjectsFirst);
  EXPECT_EQ(priority_strategy_from_text("materials first"), PriorityStrategy::kRecentProjectsFirst);
}

TEST_F(EmbeddingQueueTest, CandidatesCarryTheirPathAndSizes) {
  add_asset(conn_, {.id = "a1", .file_name = "one.png", .file_size = 1234});
  // A height of -3 comes back as absent while the width of 640 is kept, so one bad dimension
  // discards neither the other nor the asset.
  exec_ok(conn_, "UPDATE assets SET width = 640, height = -3 WHERE id = 'a1'");
  auto queued = queue(request());
  ASSERT_TRUE(queued.ok()) << queued.error();
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0], (EmbeddingCandidate{"a1", "/lib/one.png", "one.png", 1234u, 640u, std::nullopt}));
}

TEST_F(EmbeddingQueueTest, LimitsAreBoundedToOneAndFiveThousand) {
  // The recursive query makes 5001 assets, one more than the upper bound, so a missing bound would
  // show as 5001 results. The second insert gives them current locations, without which they would
  // not be visible.
  exec_ok(conn_,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5001)"
          " INSERT INTO assets (id, file_name, first_seen_at, last_seen_at, status)"
          " SELECT 'bulk-' || i, 'f' || i || '.jpg', '2024-01-01', '2024-01-01', 'discovered' FROM n;"
          "INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, last_seen_at)"
          " SELECT 'loc-' || id, id, 'lib', '/lib/' || file_name, 1, '2024-01-01', '2024-01-01' FROM assets;");
  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t expected;
  };
  // Zero is raised to 1, but a negative limit acts like an absent one and yields 5000. The INT64
  // extremes check that bounding does not wrap around.
  const Case cases[] = {{0, 1}, {2, 2}, {std::nullopt, 5000}, {-1, 5000}, {7000, 5000}, {INT64_MIN, 5000},
                        {INT64_MAX, 5000}};
  // The cases can share one catalogue, because jobs written by an earlier call stay queued at 0
  // attempts and leave their assets eligible.
  for (const Case& c : cases) {
    auto r = request();
    r.limit = c.limit;
    auto queued = queue(r);
    ASSERT_TRUE(queued.ok()) << queued.error();
    EXPECT_EQ(queued->size(), c.expected) << (c.limit ? std::to_string(*c.limit) : "absent");
  }
}

TEST_F(EmbeddingQueueTest, AnEmptySelectionWritesNoJob) {
  auto queued = queue(request());
  ASSERT_TRUE(queued.ok()) << queued.error();
  EXPECT_TRUE(queued->empty());
  EXPECT_TRUE(dump_rows(conn_, "SELECT id FROM index_jobs").empty());
}

TEST_F(EmbeddingQueueTest, SelectionSkipsReadyEmbeddingsAndJobsThatAreNotQueuedOrExhausted) {
  // The table fills this struct by position, so the order of the fields matters. The last field
  // has a default, which lets rows that do not need it leave it out.
  struct Case {
    std::string asset;
    std::optional<JobRow> job;  // id and asset filled in below
    bool ready_same_key = false;
    bool ready_other_version = false;
    bool selected;
    bool failed_same_key = false;  // an embedding row in status "error" (a failure that the retry rules re-queue)
  };
  // Running, completed, failed, ignored and paused jobs keep their asset out even below the retry
  // limit of 3. The "failed" case has an ordinary error and no file size, so neither re-queue rule
  // brings it back.
  const Case cases[] = {
      {"fresh", std::nullopt, false, false, true},
      {"queued-once", JobRow{.status = "queued", .attempts = 1}, false, false, true},
      {"queued-exhausted", JobRow{.status = "queued", .attempts = 3}, false, false, false},
      {"running", JobRow{.status = "running", .attempts = 1}, false, false, false},
      {"completed", JobRow{.status = "completed", .attempts = 1}, false, false, false},
      {"failed", JobRow{.status = "error", .attempts = 1, .error = "bad"}, false, false, false},
      {"ignored", JobRow{.status = "ignored"}, false, false, false},
      {"paused", JobRow{.status = "paused"}, false, false, false},
      {"ready", std::nullopt, true, false, false},
      {"ready-other-version", std::nullopt, false, true, true},
      // Only a "ready" row means embedded: a failed one is picked again.
      {"failed-embedding", std::nullopt, false, false, true, true},
      {"failed-embedding-queued", JobRow{.status = "queued", .attempts = 1}, false, false, true, true},
  };
  for (const Case& c : cases) {
    add_asset(conn_, {.id = c.asset, .file_name = c.asset + ".jpg"});
    if (c.job) {
      JobRow job = *c.job;
      job.id = job_id_of(c.asset);
      job.asset_id = c.asset;
      insert_job(conn_, job);
    }
    if (c.ready_same_key) insert_embedding(conn_, {.asset_id = c.asset});
    // The model version is part of the key, so an embedding under "v0" does not stop the asset
    // from being embedded for "v1".
    if (c.ready_other_version) insert_embedding(conn_, {.asset_id = c.asset, .model_version = "v0"});
    if (c.failed_same_key) insert_embedding(conn_, {.asset_id = c.asset, .status = "error", .vector_store_id = ""});
  }
  auto queued = queue(request());
  ASSERT_TRUE(queued.ok()) << queued.error();
  std::vector<std::string> got = asset_ids(*queued);
  for (const Case& c : cases) {
    const bool present = std::find(got.begin(), got.end(), c.asset) != got.end();
    EXPECT_EQ(present, c.selected) << c.asset;
  }
  // The exhausted queued job was given up on the way.
  EXPECT_EQ(job("queued-exhausted"), (std::vector<std::string>{"error|3|Embedding retry limit reached.|0.000000"}));
}

TEST_F(EmbeddingQueueTest, ARetryLimitOfZeroCountsAsOne) {
  add_asset(conn_, {.id = "tried", .file_name = "tried.jpg"});
  add_asset(conn_, {.id = "untried", .file_name = "untried.jpg"});
  insert_job(conn_, {.id = job_id_of("tried"), .asset_id = "tried", .attempts = 1});
  auto r = request();
  // Taken literally, a limit of 0 would exhaust even an asset with no attempts. Raised to 1, it
  // leaves one try: "tried" with 1 attempt is out, "untried" is in.
  r.retry_limit = 0;
  auto queued = queue(r);
  ASSERT_TRUE(queued.ok()) << queued.error();
  EXPECT_EQ(asset_ids(*queued), (std::vector<std::string>{"untried"}));
}

TEST_F(EmbeddingQueueTest, AnExistingQueuedJobKeepsAttemptsAndStartButGetsNewPriority) {
  add_asset(conn_, {.id = "a1", .file_name = "a1.jpg"});
  insert_job(conn_, {.id = job_id_of("a1"), .asset_id = "a1", .attempts = 2, .error = "old",
                     .priority = 42, .started_at = "2024-01-01 00:00:05"});
  exec_ok(conn_, "UPDATE index_jobs SET finished_at = '2024-01-01 00:00:09'");
  auto queued = queue(request());
  ASSERT_TRUE(queued.ok()) << queued.error();
  // The write updates the row in place. Error and finish time of the earlier run are cleared, and
  // priority 42 becomes 1 because a sole candidate gets N - i = 1 - 0. Attempts must survive, or
  // each queueing would start the retry count anew.
  EXPECT_EQ(dump_rows(conn_, "SELECT status, attempts, error, priority, started_at, finished_at, created_at,"
                             " updated_at > created_at FROM index_jobs"),
            (std::vector<std::string>{"queued|2|NULL|1.000000|2024-01-01 00:00:05|NULL|2024-01-01 00:00:00|1"}));
}

TEST_F(EmbeddingQueueTest, AnAssetInTwoLibrariesYieldsTwoCandidatesSharingOneJob) {
  add_asset(conn_, {.id = "twin", .file_name = "twin.jpg"});
  insert_location(conn_, "twin", "lib2", "/lib2/twin.jpg");
  auto queued = queue(request());
  ASSERT_TRUE(queued.ok()) << queued.error();
  ASSERT_EQ(queued->size(), 2u);
  EXPECT_EQ(asset_ids(*queued), (std::vector<std::string>{"twin", "twin"}));
  EXPECT_NE((*queued)[0].path, (*queued)[1].path);
  // The job id holds no library or path, so both candidates write the same row: the first sets
  // priority 2, the second sets 1, and the last write stays.
  EXPECT_EQ(dump_rows(conn_, "SELECT id, priority FROM index_jobs"),
            (std::vector<std::string>{job_id_of("twin") + "|1.000000"}));
}

TEST_F(EmbeddingQueueTest, RequeuesExhaustedHeicDecodingFailuresOnly) {
  struct Case {
    std::string asset;
    std::optional<std::string> extension;
    std::int64_t attempts;
    std::string error;
    bool requeued;
  };
  // Re-queueing needs three things together: extension heic or heif, at least 3 attempts, and a
  // decoding phrase somewhere in the error. Case is ignored in both texts. The job at 2 attempts
  // stays in error, the reverse of the rule for large assets, which wants attempts below the
  // limit.
  const Case cases[] = {
      {"heic", "heic", 3, "thumbnail: failed to decode image: truncated", true},
      {"heif-upper", "HEIF", 4, "Unsupported image format", true},
      {"heic-detect", "heic", 3, "FAILED TO DETECT IMAGE FORMAT", true},
      {"heic-determined", "heic", 3, "the image format could not be determined", true},
      {"jpg", "jpg", 3, "failed to decode image", false},
      {"no-ext", std::nullopt, 3, "failed to decode image", false},
      {"heic-below-limit", "heic", 2, "failed to decode image", false},
      {"heic-other-error", "heic", 3, "disk unplugged", false},
  };
  for (const Case& c : cases) {
    // The file names end in ".img" throughout, so it is the extension column that decides.
    add_asset(conn_, {.id = c.asset, .file_name = c.asset + ".img", .extension = c.extension});
    insert_job(conn_, {.id = job_id_of(c.asset), .asset_id = c.asset, .status = "error", .attempts = c.attempts,
                       .error = c.error, .started_at = "2024-01-01 00:00:01"});
  }
  auto queued = queue(request());
  ASSERT_TRUE(queued.ok()) << queued.error();
  std::vector<std::string> got = asset_ids(*queued);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asset);
    const bool selected = std::find(got.begin(), got.end(), c.asset) != got.end();
    EXPECT_EQ(selected, c.requeued);
    auto row = dump_rows(conn_, "SELECT status, attempts, error, started_at FROM index_jobs WHERE asset_id = '" +
                                    c.asset + "'");
    if (c.requeued) {
      // Attempts go back to 0 along with the status; left at 3, the job would count as exhausted
      // again and be given up.
      EXPECT_EQ(row, (std::vector<std::string>{"queued|0|NULL|2024-01-01 00:00:01"}));
    } else {
      EXPECT_EQ(row, (std::vector<std::string>{"error|" + std::to_string(c.attempts) + "|" + c.error +
                                               "|2024-01-01 00:00:01"}));
    }
  }
}

TEST_F(EmbeddingQueueTest, RequeuesSizeFailuresOfLargeAssetsBelowTheLimit) {
  struct Case {
    std::string asset;
    std::int64_t file_size;
    std::int64_t attempts;
    std::string error;
    bool requeued;
  };
  // A large asset is re-queued below 3 attempts when its error speaks of a time-out, the embedding
  // proxy or memory. The same time-out at exactly 8388608 bytes stays an error, as the size has to
  // exceed that value.
  const Case cases[] = {
      {"large-timeout", 9000000, 1, "Embedding timed out after 30 seconds.", true},
      {"large-proxy", 9000000, 2, "Embedding proxy failed: cannot decode", true},
      {"large-memory", 9000000, 1, "Out of MEMORY while resizing", true},
      {"large-third-failure", 9000000, 3, "Embedding timed out after 30 seconds.", false},
      {"large-other", 9000000, 1, "file vanished", false},
      {"exactly-8mib", 8388608, 1, "Embedding timed out after 30 seconds.", false},
      {"small-timeout", 100, 1, "Embedding timed out after 30 seconds.", false},
  };
  for (const Case& c : cases) {
    add_asset(conn_, {.id = c.asset, .file_name = c.asset + ".jpg", .file_size = c.file_size});
    insert_job(conn_, {.id = job_id_of(c.asset), .asset_id = c.asset, .status = "error", .attempts = c.attempts,
                       .error = c.error, .started_at = "2024-01-01 00:00:01"});
  }
  auto queued = queue(request());
  ASSERT_TRUE(queued.ok()) << queued.error();
  std::vector<std::string> got = asset_ids(*queued);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asset);
    const bool selected = std::find(got.begin(), got.end(), c.asset) != got.end();
    EXPECT_EQ(selected, c.requeued);
    auto row = dump_rows(conn_, "SELECT status, attempts, COALESCE(error, 'NULL'), COALESCE(started_at, 'NULL')"
                                " FROM index_jobs WHERE asset_id = '" + c.asset + "'");
    const std::string attempts = std::to_string(c.attempts);
    // Unlike the HEIC rule, this one keeps attempts and clears started_at. Keeping the count is
    // what ends the retries, since each new start brings the job closer to 3.
    EXPECT_EQ(row, (std::vector<std::string>{c.requeued ? "queued|" + attempts + "|NULL|NULL"
                                                        : "error|" + attempts + "|" + c.error + "|2024-01-01 00:00:01"}));
  }
}

TEST_F(EmbeddingQueueTest, ALargeAssetIsRequeuedUntilItsThirdFailure) {
  add_asset(conn_, {.id = "big", .file_name = "big.tif", .file_size = 50000000});
  const std::string timeout = "Embedding timed out after 30 seconds.";
  const EmbeddingKey key{"big", kProfile, kVersion, "image"};
  // Attempts stand at 0, 1 and 2 when the queue runs in the three rounds. The first round creates
  // the job; the later two depend on the re-queue of failed large assets.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    auto queued = queue(request());
    ASSERT_TRUE(queued.ok()) << queued.error();
    EXPECT_EQ(asset_ids(*queued), (std::vector<std::string>{"big"}));
    // The start has to come before the failure, because it is the start that counts the attempt.
    // Without it the job would never reach its third.
    ASSERT_TRUE(start_embedding_job(catalogue_.sqlite_path(), key).ok());
    ASSERT_TRUE(fail_embedding_job(catalogue_.sqlite_path(), key, timeout).ok());
  }
  auto queued = queue(request());
  ASSERT_TRUE(queued.ok()) << queued.error();
  EXPECT_TRUE(queued->empty());
  // The job keeps its own time-out message rather than the general retry-limit text. Priority 1 is
  // left from the third round, where "big" was the sole candidate.
  EXPECT_EQ(job("big"), (std::vector<std::string>{"error|3|" + timeout + "|1.000000"}));
}

TEST_F(EmbeddingQueueTest, AFailedJobWriteRollsBackEveryJobOfTheCall) {
  add_asset(conn_, {.id = "a1", .file_name = "a1.jpg"});
  add_asset(conn_, {.id = "a2", .file_name = "a2.jpg"});
  // The second job insert is refused; the first must not stay.
  exec_ok(conn_, "CREATE TRIGGER refuse_second BEFORE INSERT ON index_jobs WHEN NEW.priority = 1"
                 " BEGIN SELECT RAISE(ABORT, 'job write refused'); END;");
  // The two jobs get priorities 2 and 1, so the first insert passes and the second is refused.
  // RAISE(ABORT) undoes just the failing statement, so the first job disappears through the
  // rollback of the whole transaction.
  auto queued = queue(request());
  ASSERT_FALSE(queued.ok());
  EXPECT_EQ(queued.error(), "job write refused");
  EXPECT_TRUE(dump_rows(conn_, "SELECT id FROM index_jobs").empty());

  exec_ok(conn_, "DROP TRIGGER refuse_second");
  auto r = request();
  r.profile_id = "no_such_profile";
  queued = queue(r);
  ASSERT_FALSE(queued.ok());
  EXPECT_EQ(queued.error(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(dump_rows(conn_, "SELECT id FROM index_jobs").empty());
}

TEST_F(EmbeddingQueueTest, RequeuedAndGivenUpJobsStayWhenTheJobWritesFail) {
  add_asset(conn_, {.id = "heic", .file_name = "heic.heic", .extension = "heic"});
  add_asset(conn_, {.id = "spent", .file_name = "spent.jpg"});
  add_asset(conn_, {.id = "fresh", .file_name = "fresh.jpg"});
  insert_job(conn_, {.id = job_id_of("heic"), .asset_id = "heic", .status = "error", .attempts = 3,
                     .error = "failed to decode image"});
  insert_job(conn_, {.id = job_id_of("spent"), .asset_id = "spent", .status = "queued", .attempts = 3});
  // The trigger is created after the seed jobs, as it would refuse their inserts too. It lets
  // updates pass, so the re-queue and the give-up succeed and the failure strikes at the job
  // writes.
  exec_ok(conn_, "CREATE TRIGGER refuse_writes BEFORE INSERT ON index_jobs"
                 " BEGIN SELECT RAISE(ABORT, 'job write refused'); END;");
  auto queued = queue(request());
  ASSERT_FALSE(queued.ok());
  EXPECT_EQ(queued.error(), "job write refused");
  // Both changes are committed before the job writes begin, so they outlast the rollback. A caller
  // that gets the error must not assume an unchanged table.
  EXPECT_EQ(dump_rows(conn_, "SELECT asset_id, status, attempts, error FROM index_jobs ORDER BY asset_id"),
            (std::vector<std::string>{"heic|queued|0|NULL", "spent|error|3|Embedding retry limit reached."}));
}

TEST_F(EmbeddingQueueTest, AJobStartedWhileJobsAreWrittenStaysRunning) {
  add_asset(conn_, {.id = "a1", .file_name = "a1.jpg"});
  insert_job(conn_, {.id = job_id_of("a1"), .asset_id = "a1", .attempts = 1, .error = "old", .priority = 5});
  exec_ok(conn_, "UPDATE index_jobs SET finished_at = '2024-01-01 00:00:09'");
  // A worker starting the job after the selection but before its row is
  // written, played by a trigger that runs as the write begins.
  exec_ok(conn_, "CREATE TRIGGER worker_starts BEFORE INSERT ON index_jobs BEGIN"
                 " UPDATE index_jobs SET status = 'running', attempts = attempts + 1 WHERE id = NEW.id; END;");
  // SQLite fires a BEFORE INSERT trigger even when the insert then turns into an update of the
  // existing row, so the worker's change lands just ahead of that update.
  auto queued = queue(request());
  ASSERT_TRUE(queued.ok()) << queued.error();
  EXPECT_EQ(asset_ids(*queued), (std::vector<std::string>{"a1"}));
  // The write leaves status and attempts as it finds them, here running and 2, and sets priority,
  // error and finished_at. Writing "queued" back would put a job that is being worked on into the
  // queue again.
  EXPECT_EQ(dump_rows(conn_, "SELECT status, attempts, error, priority, finished_at FROM index_jobs"),
            (std::vector<std::string>{"running|2|NULL|1.000000|NULL"}));
}

TEST_F(EmbeddingQueueTest, PixelCountAloneCanMakeAnAssetLarge) {
  struct Case {
    std::string asset;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
  };
  // Listed oldest first; every file is small, so only the pixels decide.
  const Case cases[] = {
      {"square-16m", 4000, 4000},          // exactly 16,000,000: not large
      {"one-row-more", 4000, 4001},        // large
      {"width-only", 20000000, std::nullopt},  // a missing height counts as 0
      {"tall-narrow", 1, 16000001},        // large
      {"plain", 100, 100},
  };
  int day = 1;
  for (const Case& c : cases) {
    add_asset(conn_, {.id = c.asset, .file_name = c.asset + ".jpg",
                      .last_seen_at = "2024-01-0" + std::to_string(day++) + " 00:00:00", .file_size = 10});
    auto done = execute(conn_, "UPDATE assets SET width = ?2, height = ?3 WHERE id = ?1",
                        {c.asset, c.width, c.height});
    ASSERT_TRUE(done.ok()) << done.error();
  }
  auto queued = queue(request());
  ASSERT_TRUE(queued.ok()) << queued.error();
  // The pixel limit must be exceeded: 4000 * 4000 = 16,000,000 stays ordinary, while 4000 * 4001 =
  // 16,004,000 and 1 * 16,000,001 are large. Those two come last despite their 10-byte files, the
  // newer one first.
  EXPECT_EQ(asset_ids(*queued),
            (std::vector<std::string>{"plain", "width-only", "square-16m", "tall-narrow", "one-row-more"}));
}

TEST_F(EmbeddingQueueTest, InvisibleAssetsAreNeverCandidates) {
  add_asset(conn_, {.id = "shown", .file_name = "shown.jpg"});
  // Each hidden asset breaks one condition: its own status is "removed", its one location lies in
  // library "paused", or its one location is no longer current.
  add_asset(conn_, {.id = "removed", .file_name = "removed.jpg", .status = "removed"});
  insert_asset(conn_, {.id = "elsewhere", .file_name = "elsewhere.jpg"});
  insert_location(conn_, "elsewhere", "paused", "/paused/elsewhere.jpg");
  insert_asset(conn_, {.id = "gone", .file_name = "gone.jpg"});
  insert_location(conn_, "gone", "lib", "/lib/gone.jpg", false);
  auto queued = queue(request());
  ASSERT_TRUE(queued.ok()) << queued.error();
  EXPECT_EQ(asset_ids(*queued), (std::vector<std::string>{"shown"}));
}

}  // namespace
}  // namespace qv::catalogue
