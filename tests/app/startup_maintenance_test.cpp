// The initial-state command and the one-time maintenance it starts: what the
// maintenance purges and keeps, on the catalogue and on disk.
#include "app/startup_maintenance.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/application.h"
#include "app/application_test_support.h"
#include "catalogue/catalogue_test_support.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::AppFolders;
using qv::testing::RecordedLines;
using qv::testing::run_sql;
using qv::testing::sql_count;
using qv::testing::sql_text;

vectors::VectorRecord vector_of(const std::string& asset_id) {
  return vectors::VectorRecord{"vec-" + asset_id, asset_id, "siglip2_base", "v", "image", 2, {1.0f, 0.0f}};
}

std::vector<std::string> stored_assets(vectors::VectorStore& store) {
  auto hits = store.search(vectors::VectorQuery{"siglip2_base", "image", {1.0f, 0.0f}, std::nullopt, 100});
  EXPECT_TRUE(hits.ok()) << hits.error();
  std::vector<std::string> ids;
  if (hits.ok()) {
    for (const auto& hit : *hits) ids.push_back(hit.asset_id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(StartupMaintenance, PurgesLeftOutLibrariesOnlyInsideTheDataFoldersAndRequeuesStaleJobs) {
  AppFolders folders;
  RecordedLines lines;
  auto application = folders.start(&lines);
  fs::create_directories(folders.root() / "photos");
  const fs::path thumbnails = folders.data_dir() / "thumbnails";
  const fs::path proxies = folders.data_dir() / "embedding-proxies";
  const fs::path outside = folders.root() / "outside.jpg";
  qv::testing::write_file(outside, "not ours");
  for (const char* id : {"asset-paused", "asset-missing", "asset-active"}) {
    qv::testing::write_file(thumbnails / (std::string(id) + ".jpg"), "jpeg");
    qv::testing::write_file(proxies / (std::string(id) + "-100-5.jpg"), "proxy");
  }
  {
    auto conn = folders.connect();
    using namespace qv::testing;
    insert_library(conn, {.id = "library-paused", .status = "paused", .root_path = "/old"});
    insert_library(conn, {.id = "library-missing", .status = "missing", .root_path = "/usb"});
    // A root that exists, so the folder watcher leaves the library active.
    insert_library(conn, {.id = "library-active", .root_path = (folders.root() / "photos").string()});
    insert_indexed_asset(conn, {.id = "asset-paused", .file_name = "p.jpg"}, "library-paused", "/old/p.jpg");
    insert_indexed_asset(conn, {.id = "asset-outside", .file_name = "o.jpg"}, "library-paused", "/old/o.jpg");
    insert_indexed_asset(conn, {.id = "asset-missing", .file_name = "m.jpg"}, "library-missing", "/usb/m.jpg");
    insert_indexed_asset(conn, {.id = "asset-active", .file_name = "a.jpg"}, "library-active", "/photos/a.jpg");
    insert_thumbnail(conn, "asset-paused", (thumbnails / "asset-paused.jpg").string());
    // A catalogue row pointing outside the thumbnails folder, and one
    // climbing out of it to the catalogue itself: neither file may go.
    insert_thumbnail(conn, "asset-outside", outside.string());
    insert_thumbnail(conn, "asset-missing", (thumbnails / "asset-missing.jpg").string());
    insert_thumbnail(conn, "asset-active", (thumbnails / "asset-active.jpg").string());
    insert_indexed_asset(conn, {.id = "asset-climb", .file_name = "c.jpg"}, "library-paused", "/old/c.jpg");
    insert_thumbnail(conn, "asset-climb", (thumbnails / ".." / "zendrithai.sqlite3").string());
    insert_job(conn, {.id = "embedding:asset-active:siglip2_base:old:image", .asset_id = "asset-active",
                      .status = "running", .updated_at = "2024-01-01 00:00:00"});
    insert_job(conn, {.id = "embedding:asset-active:siglip2_base:new:image", .asset_id = "asset-active",
                      .status = "running", .updated_at = "2999-01-01 00:00:00"});
  }
  auto store = application->vector_store();
  ASSERT_TRUE(store.ok());
  const std::vector<vectors::VectorRecord> records = {vector_of("asset-paused"), vector_of("asset-outside"),
                                                      vector_of("asset-missing"), vector_of("asset-active")};
  ASSERT_TRUE((*store)->append(records).ok());

  auto state = application->get_initial_state();
  ASSERT_TRUE(state.ok()) << state.error();
  ASSERT_TRUE(application->maintenance().wait_finished(30s));
  EXPECT_TRUE(lines.lines().empty()) << lines.lines().front();

  auto conn = folders.connect();
  EXPECT_EQ(qv::testing::dump_rows(conn, "SELECT id, status FROM libraries ORDER BY id"),
            (std::vector<std::string>{"library-active|active", "library-missing|missing", "library-paused|removed"}));
  EXPECT_EQ(qv::testing::dump_rows(conn, "SELECT id, status FROM assets ORDER BY id"),
            (std::vector<std::string>{"asset-active|discovered", "asset-climb|removed", "asset-missing|discovered",
                                      "asset-outside|removed", "asset-paused|removed"}));
  EXPECT_EQ(qv::testing::dump_rows(conn, "SELECT id, status FROM index_jobs ORDER BY id"),
            (std::vector<std::string>{"embedding:asset-active:siglip2_base:new:image|running",
                                      "embedding:asset-active:siglip2_base:old:image|queued"}));

  EXPECT_FALSE(fs::exists(thumbnails / "asset-paused.jpg"));
  EXPECT_FALSE(fs::exists(proxies / "asset-paused-100-5.jpg"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(folders.sqlite_path()));
  for (const char* kept : {"asset-missing", "asset-active"}) {
    EXPECT_TRUE(fs::exists(thumbnails / (std::string(kept) + ".jpg"))) << kept;
    EXPECT_TRUE(fs::exists(proxies / (std::string(kept) + "-100-5.jpg"))) << kept;
  }
  EXPECT_EQ(stored_assets(**store), (std::vector<std::string>{"asset-active", "asset-missing"}));

  // The answer carried the picture loaded before the maintenance ran.
  ASSERT_EQ(state->source_folders.size(), 2u);
  EXPECT_EQ(state->indexing_summary.discovered, 1u);  // active libraries only
}

TEST(StartupMaintenance, StartsOnceAndOnlyAfterASuccessfulInitialState) {
  AppFolders folders;
  auto application = folders.start();
  {
    auto conn = folders.connect();
    run_sql(conn, "ALTER TABLE libraries RENAME TO libraries_away;");
  }
  auto failed = application->get_initial_state();
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(application->maintenance().started());
  {
    auto conn = folders.connect();
    run_sql(conn, "ALTER TABLE libraries_away RENAME TO libraries;");
  }
  ASSERT_TRUE(application->get_initial_state().ok());
  EXPECT_TRUE(application->maintenance().started());
  ASSERT_TRUE(application->maintenance().wait_finished(30s));

  // A library paused after the maintenance ran stays paused: later calls,
  // and a factory reset, start nothing.
  {
    auto conn = folders.connect();
    qv::testing::insert_library(conn, {.id = "library-later", .status = "paused"});
  }
  ASSERT_TRUE(application->get_initial_state().ok());
  ASSERT_TRUE(application->factory_reset(false).ok());
  {
    auto conn = folders.connect();
    qv::testing::insert_library(conn, {.id = "library-after-reset", .status = "paused"});
  }
  ASSERT_TRUE(application->get_initial_state().ok());
  auto conn = folders.connect();
  EXPECT_EQ(sql_text(conn, "SELECT status FROM libraries WHERE id = 'library-after-reset'"), "paused");
  EXPECT_TRUE(application->maintenance().started());
}

TEST(StartupMaintenance, TheInitialStateKeepsThePriorityStrategyTheStateHeld) {
  AppFolders folders;
  auto application = folders.start();
  ASSERT_TRUE(application->app_state()
                  ->update([](AppStateData& data) { data.indexing_summary.priority_strategy = "Largest first"; })
                  .ok());
  auto state = application->get_initial_state();
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(state->indexing_summary.priority_strategy, "Largest first");
  ASSERT_TRUE(application->maintenance().wait_finished(30s));
}

TEST(StartupMaintenance, AFailureIsOneLineAndLaterStepsFollowTheRules) {
  qv::testing::TempDir dir;
  qv::testing::write_file(dir / "zendrithai.sqlite3", std::string(4096, 'x'));
  DatabaseStatus status;
  status.app_data_dir = dir.path().string();
  status.sqlite_path = (dir / "zendrithai.sqlite3").string();
  status.thumbnails_dir = (dir / "thumbnails").string();
  status.vector_store_dir = (dir / "vectors").string();
  vectors::VectorStore store(status.vector_store_dir);
  RecordedLines lines;
  run_startup_maintenance(status, store, lines.reporter());
  EXPECT_EQ(lines.lines(),
            (std::vector<std::string>{"startup maintenance failed to load inactive libraries: file is not a database"}));
}

}  // namespace
}  // namespace qv::app

namespace qv::app {
namespace {

// What a reset or purge cut short leaves: thumbnail files and vector records
// of assets the catalogue no longer holds, and a batch appended twice by an
// embedding run that resumed. The maintenance takes them out and leaves
// everything else in the folders alone.
TEST(StartupMaintenance, RemovesFilesAndVectorsOfAssetsTheCatalogueDoesNotHold) {
  AppFolders folders;
  RecordedLines lines;
  auto application = folders.start(&lines);
  const fs::path thumbnails = folders.data_dir() / "thumbnails";
  {
    auto conn = folders.connect();
    qv::testing::insert_library(conn, {.id = "library-1", .root_path = "/photos"});
    qv::testing::insert_indexed_asset(conn, {.id = "asset-held", .file_name = "a.jpg"}, "library-1",
                                      "/photos/a.jpg");
  }
  for (const char* name : {"asset-held.jpg", "asset-gone-1.jpg", "asset-gone-2.jpg", ".hidden.jpg",
                           "asset-killed.jpg.tmp-1-1", "notes.txt", "x.tmp-y"}) {
    qv::testing::write_file(thumbnails / name, "jpeg");
  }
  // Being written by this process right now.
  const std::string in_progress = "asset-new.jpg.tmp-" + std::to_string(::getpid()) + "-7";
  qv::testing::write_file(thumbnails / in_progress, "jpeg");
  fs::create_directories(thumbnails / "folder.jpg");
  auto store = application->vector_store();
  ASSERT_TRUE(store.ok());
  const std::vector<vectors::VectorRecord> batch = {vector_of("asset-held"), vector_of("asset-gone-1"),
                                                    vector_of("asset-gone-2")};
  ASSERT_TRUE((*store)->append(batch).ok());
  ASSERT_TRUE((*store)->append(std::vector<vectors::VectorRecord>{vector_of("asset-held")}).ok());

  DatabaseStatus status;
  status.app_data_dir = folders.data_dir().string();
  status.sqlite_path = folders.sqlite_path().string();
  status.thumbnails_dir = thumbnails.string();
  status.vector_store_dir = (*store)->root().string();
  run_startup_maintenance(status, **store, lines.reporter());
  EXPECT_TRUE(lines.lines().empty()) << lines.lines().front();

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(thumbnails)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".hidden.jpg", "asset-held.jpg", in_progress, "folder.jpg",
                                       "notes.txt", "x.tmp-y"}));
  auto ids = (*store)->asset_ids();
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(*ids, (std::vector<std::string>{"asset-held"}));
  // One record per asset and model version is left: nothing to take out now.
  auto duplicates = (*store)->remove_duplicates();
  ASSERT_TRUE(duplicates.ok()) << duplicates.error();
  EXPECT_EQ(*duplicates, 0u);
  EXPECT_EQ(stored_assets(**store), (std::vector<std::string>{"asset-held"}));
}

}  // namespace
}  // namespace qv::app

namespace qv::app {
namespace {

// The application's shutdown closes its thread group first. The maintenance
// running in that group ends at its next step rather than reading every
// vector file (seconds for a large library) while the shutdown waits for it;
// what it left is done by the next start.
TEST(StartupMaintenance, EndsAtItsNextStepOnceItsThreadGroupIsClosed) {
  AppFolders folders;
  RecordedLines application_lines;
  auto application = folders.start(&application_lines);
  {
    auto conn = folders.connect();
    qv::testing::insert_library(conn, {.id = "library-1", .root_path = "/photos"});
    qv::testing::insert_indexed_asset(conn, {.id = "asset-held", .file_name = "a.jpg"}, "library-1",
                                      "/photos/a.jpg");
  }
  auto store = application->vector_store();
  ASSERT_TRUE(store.ok());
  // A batch appended twice: the last step takes one copy out.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE((*store)->append(std::vector{vector_of("asset-held")}).ok());
  // A thumbnails folder that is a file: the orphan step reports its failure,
  // and the test closes the group right then, as a shutdown would.
  const fs::path not_a_folder = folders.root() / "thumbnails-file";
  qv::testing::write_file(not_a_folder, "x");
  DatabaseStatus status;
  status.app_data_dir = folders.data_dir().string();
  status.sqlite_path = folders.sqlite_path().string();
  status.thumbnails_dir = not_a_folder.string();
  status.vector_store_dir = (*store)->root().string();

  auto group = std::make_shared<ThreadGroup>();
  RecordedLines lines;
  const LineReporter record = lines.reporter();
  StartupMaintenance maintenance(group, [&record, group](std::string_view line) {
    record(line);
    group->close();
  });
  ASSERT_TRUE(maintenance.start_once(status, *store));
  ASSERT_TRUE(maintenance.wait_finished(30s));
  EXPECT_EQ(group->join_within(30s), 0u);
  ASSERT_EQ(lines.lines().size(), 1u);
  EXPECT_EQ(lines.lines()[0].rfind("startup maintenance failed to remove orphaned files: ", 0), 0u) << lines.lines()[0];
  // The duplicate step did not run: the copy is still there for the next start.
  auto duplicates = (*store)->remove_duplicates();
  ASSERT_TRUE(duplicates.ok()) << duplicates.error();
  EXPECT_EQ(*duplicates, 1u);
  EXPECT_EQ(stored_assets(**store), (std::vector<std::string>{"asset-held"}));
}

}  // namespace
}  // namespace qv::app
