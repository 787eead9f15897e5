#include <gtest/gtest.h>

#include "catalogue/library_set.h"
#include "catalogue/scan_jobs.h"
#include "catalogue/source_folders.h"
#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using testing::FreshCatalogue;
using testing::insert_asset;
using testing::insert_embedding;
using testing::insert_job;
using testing::insert_library;
using testing::insert_location;

TEST(SourceFolderStatus, FollowsTheFirstMatchingRule) {
  struct Case {
    const char* library;
    const char* job;
    const char* shown;
  };
  const Case cases[] = {
      {"missing", "error", "missing"},   {"missing", "", "missing"},       {"missing", "completed", "missing"},
      {"active", "error", "error"},      {"paused", "error", "error"},     {"active", "queued", "queued"},
      {"active", "running", "queued"},   {"active", "paused", "paused"},   {"active", "completed", "ready"},
      {"paused", "completed", "ready"},  {"paused", "", "paused"},         {"paused", "ignored", "paused"},
      {"active", "", "queued"},          {"active", "cancelling", "queued"}, {"removed", "", "queued"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source_folder_status(c.library, c.job), c.shown) << c.library << " / " << c.job;
  }
}

TEST(ListSourceFolders, ListsActiveAndMissingLibrariesWithTheirCountersAndDisplayStatus) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  // Ordered by updated_at descending, then by name byte-wise ("B" before "a").
  insert_library(conn, {.id = "library-a", .status = "active", .root_path = "/a", .name = "a", .time = "2024-01-02 00:00:00"});
  insert_library(conn, {.id = "library-b", .status = "active", .root_path = "/B", .name = "B", .time = "2024-01-02 00:00:00"});
  insert_library(conn, {.id = "library-m", .status = "missing", .root_path = "/m", .name = "m", .time = "2024-01-03 00:00:00"});
  insert_library(conn, {.id = "library-p", .status = "paused", .name = "p"});
  insert_library(conn, {.id = "library-r", .status = "removed", .name = "r"});

  // library-a: one asset at two current paths (counts once), whatever its
  // status, with ready embeddings of two versions (counts once as indexed);
  // one asset only at a path that is no longer current (not counted).
  insert_asset(conn, {.id = "a1", .file_name = "a1.jpg", .status = "missing"});
  insert_location(conn, "a1", "library-a", "/a/a1.jpg");
  insert_location(conn, "a1", "library-a", "/a/copy/a1.jpg");
  insert_embedding(conn, {.asset_id = "a1", .profile_id = "siglip2_base"});
  insert_embedding(conn, {.asset_id = "a1", .model_version = "v2"});
  insert_asset(conn, {.id = "a2", .file_name = "a2.jpg"});
  insert_location(conn, "a2", "library-a", "/a/a2.jpg");
  insert_embedding(conn, {.asset_id = "a2", .status = "error", .vector_store_id = ""});
  // A failed re-embedding over a ready row keeps its vector: still indexed,
  // as in the library-wide counters.
  insert_asset(conn, {.id = "a4", .file_name = "a4.jpg"});
  insert_location(conn, "a4", "library-a", "/a/a4.jpg");
  insert_embedding(conn, {.asset_id = "a4", .status = "error", .vector_store_id = "vec"});
  insert_asset(conn, {.id = "a3", .file_name = "a3.jpg"});
  insert_location(conn, "a3", "library-a", "/a/a3.jpg", false);
  insert_embedding(conn, {.asset_id = "a3"});
  insert_asset(conn, {.id = "m1", .file_name = "m1.jpg"});
  insert_location(conn, "m1", "library-m", "/m/m1.jpg");

  insert_job(conn, {.id = "scan-library-a", .job_type = "scan_library", .profile_id = std::nullopt, .status = "completed"});
  insert_job(conn, {.id = "scan-library-m", .job_type = "scan_library", .profile_id = std::nullopt, .status = "error"});
  // Same id shape but another job type: not the scan job.
  insert_job(conn, {.id = "scan-library-b", .job_type = "embedding_image", .status = "completed"});

  auto listed = list_source_folders(fresh.sqlite_path());
  ASSERT_TRUE(listed.ok()) << listed.error();
  const std::vector<SourceFolder> expected = {
      {"library-m", "m", "/m", "Saved", true, "missing", 1, 0},
      {"library-b", "B", "/B", "Saved", true, "queued", 0, 0},
      {"library-a", "a", "/a", "Saved", true, "ready", 3, 2},
  };
  EXPECT_EQ(*listed, expected);
}

// What the front end sees through a session of choices: the folders chosen,
// their scan jobs, an unplugged drive, and a later choice that drops one.
TEST(ListSourceFolders, FollowsChoicesScanJobsAndMissingRoots) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  insert_library(conn, {.id = "library-old", .status = "active", .root_path = "/old", .name = "old"});
  auto chosen = [](std::string id, std::string name, std::string path) {
    SourceFolder f;
    f.id = std::move(id);
    f.name = std::move(name);
    f.path = std::move(path);
    f.size_label = "just chosen";  // the catalogue stores neither of these
    f.status = "scanning";
    f.selected = true;
    return f;
  };
  const SourceFolder beta = chosen("library-b", "Beta", "/mnt/Beta");
  const SourceFolder alpha = chosen("library-a", "Alpha", "/mnt/Alpha");
  auto listed_as = [&]() {
    auto listed = list_source_folders(fresh.sqlite_path());
    EXPECT_TRUE(listed.ok()) << listed.error();
    std::vector<std::string> lines;
    for (const auto& f : listed.value_or(std::vector<SourceFolder>{})) {
      EXPECT_EQ(f.size_label, "Saved");
      EXPECT_TRUE(f.selected);
      lines.push_back(f.id + "|" + f.name + "|" + f.path + "|" + f.status);
    }
    return lines;
  };

  // Both chosen in one call: the old library is paused and not listed. The
  // two are ordered by name; should the upserts straddle a second, the later
  // one (Alpha) is the newer one and still comes first.
  ASSERT_TRUE(save_library_selection(fresh.sqlite_path(), {beta, alpha}).ok());
  EXPECT_EQ(listed_as(), (std::vector<std::string>{"library-a|Alpha|/mnt/Alpha|queued",
                                                   "library-b|Beta|/mnt/Beta|queued"}));

  ASSERT_TRUE(queue_library_scans(fresh.sqlite_path(), {beta, alpha}).ok());
  ASSERT_TRUE(update_scan_job_status(fresh.sqlite_path(), "library-a", {.status = "completed", .mark_finished = true}).ok());
  ASSERT_TRUE(update_scan_job_status(fresh.sqlite_path(), "library-b", {.status = "error", .error = "scan failed"}).ok());
  // Older timestamps, so the next status change visibly moves a library up.
  testing::exec_ok(conn, "UPDATE libraries SET updated_at = '2024-01-01 00:00:00'");
  EXPECT_EQ(listed_as(), (std::vector<std::string>{"library-a|Alpha|/mnt/Alpha|ready",
                                                   "library-b|Beta|/mnt/Beta|error"}));

  // The unplugged drive shows "missing" over its failed scan, at the top.
  ASSERT_TRUE(mark_library_missing(fresh.sqlite_path(), "library-b").value_or(false));
  EXPECT_EQ(listed_as(), (std::vector<std::string>{"library-b|Beta|/mnt/Beta|missing",
                                                   "library-a|Alpha|/mnt/Alpha|ready"}));

  // A later choice of Alpha alone: Beta is paused and no longer listed.
  ASSERT_TRUE(save_library_selection(fresh.sqlite_path(), {alpha}).ok());
  EXPECT_EQ(listed_as(), std::vector<std::string>{"library-a|Alpha|/mnt/Alpha|ready"});
  EXPECT_EQ(testing::dump_rows(conn, "SELECT id, status FROM libraries ORDER BY id"),
            (std::vector<std::string>{"library-a|active", "library-b|paused", "library-old|paused"}));
}

TEST(ListSourceFolders, AColumnOfAnotherTypeEndsTheWholeList) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  insert_library(conn, {.id = "library-good", .name = "good"});
  insert_library(conn, {.id = "library-bad", .name = "bad"});
  // A text column cannot hold an integer (its affinity turns it into text),
  // but it can hold a blob.
  testing::exec_ok(conn, "UPDATE libraries SET name = X'626164' WHERE id = 'library-bad'");
  auto listed = list_source_folders(fresh.sqlite_path());
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.error().find("invalid column type"), std::string::npos) << listed.error();
  EXPECT_NE(listed.error().find("blob"), std::string::npos) << listed.error();
}

TEST(LoadLibraryState, PairsTheFolderListWithTheSummaryForTheGivenStrategy) {
  FreshCatalogue fresh;
  auto conn = fresh.connect();
  insert_library(conn, {.id = "library-a", .name = "a"});
  insert_asset(conn, {.id = "a1", .file_name = "a1.jpg"});
  insert_location(conn, "a1", "library-a", "/lib/a1.jpg");

  auto state = load_library_state(fresh.sqlite_path(), "Largest files first");
  ASSERT_TRUE(state.ok()) << state.error();
  ASSERT_EQ(state->source_folders.size(), 1u);
  EXPECT_EQ(state->source_folders[0].discovered, 1u);
  EXPECT_EQ(state->indexing_summary.discovered, 1u);
  EXPECT_EQ(state->indexing_summary.pending, 1u);
  EXPECT_EQ(state->indexing_summary.priority_strategy, "Largest files first");
  EXPECT_FALSE(state->indexing_summary.is_paused);
}

TEST(LoadLibraryState, AFailureReturnsOnlyItsText) {
  testing::TempDir dir;
  // A folder where the catalogue file should be: nothing can be opened.
  std::filesystem::create_directories(dir.path() / "catalogue");
  auto state = load_library_state(dir.path() / "catalogue", "Recent projects first");
  ASSERT_FALSE(state.ok());
  EXPECT_FALSE(state.error().empty());
}

}  // namespace
}  // namespace qv::catalogue
