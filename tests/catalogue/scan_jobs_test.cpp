/*
 * Checks the queue of library scan jobs from outside: a test seeds rows in a fresh catalogue
 * through its own connection, calls the function under test with the database path, then reads
 * index_jobs back through that connection. Rows come back as text with columns joined by "|", so
 * one comparison covers a whole row. Times are pinned to fixed 2024 values wherever a test must
 * tell a kept time from a rewritten one. Within a test the calls build on each other, so their
 * order matters.
 */
#include <gtest/gtest.h>

#include "catalogue/scan_jobs.h"
#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using testing::dump_rows;
using testing::FreshCatalogue;
using testing::insert_job;

// Sets just the id and the selection; other fields keep their defaults. The job for id "a" is
// expected under the id "scan-a".
SourceFolder folder(std::string id, bool selected) {
  SourceFolder f;
  f.id = std::move(id);
  f.selected = selected;
  return f;
}

// id|status|priority|attempts|error|created old?|started|finished
std::vector<std::string> scan_jobs(Connection& conn) {
  // Comparing created_at with the seeded time gives 1 for a row that existed before the call and 0
  // for one the call inserted, so no clock value enters the expected text. COALESCE shows NULL as
  // "-".
  return dump_rows(conn,
      "SELECT id, status, CAST(priority AS TEXT), attempts, COALESCE(error, '-'), "
      "created_at = '2024-01-01 00:00:00', COALESCE(started_at, '-'), COALESCE(finished_at, '-') "
      "FROM index_jobs WHERE job_type = 'scan_library' ORDER BY id");
}

TEST(QueueLibraryScans, GivesSelectedFoldersTheirListPositionAndRequeuesOldJobs) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  // A failed job with something in each column that queueing must clear, keep or replace: error
  // and times go, the 2 attempts stay, and priority 7 gives way to the list position.
  insert_job(conn, {.id = "scan-c", .job_type = "scan_library", .profile_id = std::nullopt, .status = "error",
                    .attempts = 2, .error = "scan failed", .priority = 7, .started_at = "2024-01-01 00:00:01"});
  testing::exec_ok(conn, "UPDATE index_jobs SET finished_at = '2024-01-01 00:00:02' WHERE id = 'scan-c'");
  insert_job(conn, {.id = "scan-z", .job_type = "scan_library", .profile_id = std::nullopt, .status = "completed"});

  // The position counts unselected folders too: a is at 0, b at 1 gets no job, and c at 2 is
  // stored as 2.0, not 1.0.
  auto queued = queue_library_scans(fresh.sqlite_path(), {folder("a", true), folder("b", false), folder("c", true)});
  ASSERT_TRUE(queued.ok()) << queued.error();
  EXPECT_EQ(scan_jobs(conn), (std::vector<std::string>{
                                 "scan-a|queued|0.0|0|-|0|-|-",
                                 "scan-c|queued|2.0|2|-|1|-|-",
                                 "scan-z|completed|0.0|0|-|1|-|-",  // not in the list: untouched
                             }));
  // The three rows are scan-a, scan-c and scan-z: a scan job refers to neither an asset nor a
  // model profile.
  EXPECT_EQ(dump_rows(conn, "SELECT COUNT(*) FROM index_jobs WHERE asset_id IS NULL AND model_profile_id IS NULL"),
            std::vector<std::string>{"3"});
}

TEST(QueueLibraryScans, AFailureQueuesNothing) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  // Refuses one insert by its id. The good folder comes first in the list, so queueing row by row
  // without a rollback would leave scan-a behind.
  testing::exec_ok(conn,
      "CREATE TRIGGER refuse BEFORE INSERT ON index_jobs WHEN NEW.id = 'scan-bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto queued = queue_library_scans(fresh.sqlite_path(), {folder("a", true), folder("bad", true)});
  ASSERT_FALSE(queued.ok());
  // The text given to RAISE reaches the caller unchanged.
  EXPECT_EQ(queued.error(), "refused by test");
  EXPECT_TRUE(scan_jobs(conn).empty());
}

TEST(UpdateScanJobStatus, KeepsTheFirstStartAndSetsTheFinishOnlyWhenAsked) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  ASSERT_TRUE(queue_library_scans(fresh.sqlite_path(), {folder("a", true)}).ok());
  // Clears the start and backdates updated_at, so that a write by the calls below shows.
  testing::exec_ok(conn, "UPDATE index_jobs SET started_at = NULL, updated_at = '2024-01-01 00:00:00'");

  ASSERT_TRUE(update_scan_job_status(fresh.sqlite_path(), "a", {.status = "running", .mark_started = true}).ok());
  auto first_start = dump_rows(conn, "SELECT started_at FROM index_jobs");
  ASSERT_EQ(first_start.size(), 1u);
  // dump_rows writes SQL NULL as the text "NULL", so this means a start time was stored.
  ASSERT_NE(first_start[0], "NULL");
  // A fixed start replaces the clock value; otherwise a second start within the same second could
  // overwrite it unnoticed.
  testing::exec_ok(conn, "UPDATE index_jobs SET started_at = '2024-01-01 00:00:05'");
  ASSERT_TRUE(update_scan_job_status(fresh.sqlite_path(), "a", {.status = "running", .mark_started = true}).ok());
  EXPECT_EQ(dump_rows(conn, "SELECT status, started_at, finished_at FROM index_jobs"),
            std::vector<std::string>{"running|2024-01-01 00:00:05|NULL"});

  ASSERT_TRUE(update_scan_job_status(fresh.sqlite_path(), "a",
                                     {.status = "error", .error = "scan completed with read errors", .mark_finished = true})
                  .ok());
  // The finish comes from the clock, so only its presence is checked.
  EXPECT_EQ(dump_rows(conn, "SELECT status, error, started_at, finished_at IS NOT NULL, "
                            "updated_at <> '2024-01-01 00:00:00' FROM index_jobs"),
            std::vector<std::string>{"error|scan completed with read errors|2024-01-01 00:00:05|1|1"});

  // Without an error the text is cleared; without the marks the times stay.
  testing::exec_ok(conn, "UPDATE index_jobs SET finished_at = '2024-01-01 00:00:09'");
  ASSERT_TRUE(update_scan_job_status(fresh.sqlite_path(), "a", {.status = "completed"}).ok());
  EXPECT_EQ(dump_rows(conn, "SELECT status, error, started_at, finished_at FROM index_jobs"),
            std::vector<std::string>{"completed|NULL|2024-01-01 00:00:05|2024-01-01 00:00:09"});

  // A library without a scan job: nothing changes, no error.
  const auto before = scan_jobs(conn);
  // Success does not tell the caller that a job was found.
  ASSERT_TRUE(update_scan_job_status(fresh.sqlite_path(), "nope", {.status = "running", .mark_started = true}).ok());
  EXPECT_EQ(scan_jobs(conn), before);
}

TEST(ScanJobMoves, PauseResumeAndRequeueMoveOnlyTheirScanJobs) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  // The running embedding job would move along if a function filtered by status alone.
  const struct {
    const char* id;
    const char* type;
    const char* status;
  } jobs[] = {
      {"scan-run", "scan_library", "running"},
      {"scan-paused", "scan_library", "paused"},
      {"scan-done", "scan_library", "completed"},
      {"embedding:x", "embedding_image", "running"},
  };
  for (const auto& job : jobs) {
    insert_job(conn, {.id = job.id, .job_type = job.type, .profile_id = std::nullopt, .status = job.status,
                      .started_at = "2024-01-01 00:00:01"});
  }
  auto statuses = [&] { return dump_rows(conn, "SELECT id, status, COALESCE(started_at, '-') FROM index_jobs ORDER BY id"); };

  // A failed call yields 99, which matches none of the expected counts.
  EXPECT_EQ(pause_scan_jobs(fresh.sqlite_path()).value_or(99), 1u);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"embedding:x|running|2024-01-01 00:00:01",
                                                  "scan-done|completed|2024-01-01 00:00:01",
                                                  "scan-paused|paused|2024-01-01 00:00:01",
                                                  "scan-run|paused|2024-01-01 00:00:01"}));
  EXPECT_EQ(pause_scan_jobs(fresh.sqlite_path()).value_or(99), 0u);
  // Resume takes both paused jobs, including the one that was paused before the pause call.
  EXPECT_EQ(resume_scan_jobs(fresh.sqlite_path()).value_or(99), 2u);
  EXPECT_EQ(resume_scan_jobs(fresh.sqlite_path()).value_or(99), 0u);

  // Start-up: running scan jobs queue again without a start time; a paused one stays.
  testing::exec_ok(conn, "UPDATE index_jobs SET status = 'paused' WHERE id = 'scan-paused'");
  // The count of 1 also shows that resume had set scan-run back to running rather than queued.
  EXPECT_EQ(requeue_interrupted_scan_jobs(fresh.sqlite_path()).value_or(99), 1u);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"embedding:x|running|2024-01-01 00:00:01",
                                                  "scan-done|completed|2024-01-01 00:00:01",
                                                  "scan-paused|paused|2024-01-01 00:00:01",
                                                  "scan-run|queued|-"}));
}

// The scans start-up resumes: those of active libraries whose job waits,
// in the order they were queued.
TEST(ScanJobMoves, TheWaitingScansAreTheQueuedJobsOfActiveLibrariesInQueueOrder) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  EXPECT_TRUE(list_libraries_with_queued_scans(fresh.sqlite_path()).value().empty());
  // "second" is inserted before "first" but has the higher priority number, so insertion order
  // cannot pass for queue order. "missing" and "left" have queued jobs but no active library.
  const struct {
    const char* library;
    const char* library_status;
    const char* job_status;  // nullptr: no job
    double priority;
  } libraries[] = {
      {"second", "active", "queued", 1},   {"first", "active", "queued", 0},   {"running", "active", "running", 2},
      {"paused", "active", "paused", 3},   {"done", "active", "completed", 4}, {"failed", "active", "error", 5},
      {"missing", "missing", "queued", 6}, {"left", "paused", "queued", 7},    {"never", "active", nullptr, 8},
  };
  for (const auto& library : libraries) {
    testing::insert_library(conn, {.id = library.library, .status = library.library_status,
                                   .root_path = std::string("/") + library.library});
    if (library.job_status == nullptr) continue;
    insert_job(conn, {.id = std::string("scan-") + library.library, .job_type = "scan_library",
                      .profile_id = std::nullopt, .status = library.job_status, .priority = library.priority});
  }
  // Queued as well, but of another type, so it must add nothing to the list.
  insert_job(conn, {.id = "embedding:x", .asset_id = std::nullopt, .job_type = "embedding_image", .status = "queued"});
  EXPECT_EQ(list_libraries_with_queued_scans(fresh.sqlite_path()).value(),
            (std::vector<std::string>{"first", "second"}));
  // After the start-up's recovery the interrupted one waits too.
  ASSERT_EQ(requeue_interrupted_scan_jobs(fresh.sqlite_path()).value_or(99), 1u);
  // Requeueing keeps the priority: "running" has 2 and so follows "first" with 0 and "second" with
  // 1.
  EXPECT_EQ(list_libraries_with_queued_scans(fresh.sqlite_path()).value(),
            (std::vector<std::string>{"first", "second", "running"}));
}

}  // namespace
}  // namespace qv::catalogue
