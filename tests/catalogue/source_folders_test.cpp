#include <gtest/gtest.h>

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
