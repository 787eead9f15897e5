// The start-up set-up on real data folders: a first start, a restart that
// recovers interrupted work, the stored selection and library picture, and
// the failures that end start-up.
#include "app/application.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/application_test_support.h"
#include "catalogue/catalogue_test_support.h"
#include "core/model_catalogue.h"
#include "core/records/json_text.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using qv::testing::AppFolders;
using qv::testing::read_file;
using qv::testing::run_sql;
using qv::testing::sql_count;
using qv::testing::sql_text;

TEST(ApplicationSetup, AFirstStartOnAnEmptyDataFolderGivesTheWholeInitialState) {
  AppFolders folders;
  folders.ship_default_model();
  Application application(folders.options());
  auto outcome = application.setup();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(outcome->shipped_models_installed);
  EXPECT_EQ(outcome->requeued_scan_jobs, 0u);
  EXPECT_EQ(outcome->requeued_embedding_jobs, 0u);
  // Nothing is pending, so nothing would be resumed although the model is ready.
  EXPECT_FALSE(outcome->embedding_resume_due);

  const fs::path data = folders.data_dir();
  for (const char* folder : {"thumbnails", "models", "vectors"}) EXPECT_TRUE(fs::is_directory(data / folder)) << folder;
  EXPECT_TRUE(fs::is_regular_file(data / "models" / "siglip2_base" / "image_encoder.onnx"));
  {
    // The scan's look-up tables exist before any scan.
    auto conn = folders.connect();
    EXPECT_EQ(sql_count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                              "('asset_search_rowids', 'asset_search_rowids_asset', 'assets_content_lookup')"),
              3);
  }

  auto state = application.get_initial_state();
  ASSERT_TRUE(state.ok()) << state.error();
  const AppStateData defaults = default_app_state();
  InitialState expected;
  expected.indexing_summary = default_indexing_summary();
  expected.model_profiles = defaults.model_profiles;
  expected.scenario_routes = defaults.scenario_routes;
  expected.runtime_providers = defaults.runtime_providers;
  expected.selected_default_profile_id = "siglip2_base";
  expected.selected_runtime_provider_id = "cpu";
  expected.database_status.app_data_dir = data.string();
  expected.database_status.sqlite_path = (data / "zendrithai.sqlite3").string();
  expected.database_status.thumbnails_dir = (data / "thumbnails").string();
  expected.database_status.models_dir = (data / "models").string();
  expected.database_status.vector_store_dir = (data / "vectors").string();
  expected.database_status.applied_migrations = {"0001_initial", "0002_v1_operational_tables",
                                                 "0003_query_performance_indexes", "0004_asset_search_fts"};
  EXPECT_EQ(to_json_text(*state), to_json_text(expected));
  EXPECT_TRUE(application.maintenance().wait_finished(std::chrono::seconds(30)));
}

// A catalogue as a previous run left it: a library with two assets (and
// their thumbnails), its scan job running, embedding jobs running, paused,
// cancelling and one exhausted, and a stored selection naming a profile that
// no longer exists.
void leave_interrupted_work(AppFolders& folders) {
  {
    auto first = folders.start();
  }
  // A root that exists, so the folder watcher of the next start leaves the
  // library as it is.
  const std::string photos = (folders.root() / "photos").string();
  fs::create_directories(photos);
  auto conn = folders.connect();
  using namespace qv::testing;
  insert_library(conn, {.id = "library-1", .root_path = photos});
  insert_indexed_asset(conn, {.id = "asset-1", .file_name = "a.jpg", .extension = "jpg"}, "library-1", photos + "/a.jpg");
  insert_indexed_asset(conn, {.id = "asset-2", .file_name = "b.jpg", .extension = "jpg"}, "library-1", photos + "/b.jpg");
  insert_thumbnail(conn, "asset-1", (folders.data_dir() / "thumbnails" / "asset-1.jpg").string());
  insert_thumbnail(conn, "asset-2", (folders.data_dir() / "thumbnails" / "asset-2.jpg").string());
  insert_job(conn, {.id = "scan-library-1", .job_type = "scan_library", .profile_id = std::nullopt,
                    .status = "running"});
  insert_job(conn, {.id = "embedding:asset-1:siglip2_base:v:image", .asset_id = "asset-1", .status = "running",
                    .attempts = 1});
  insert_job(conn, {.id = "embedding:asset-2:siglip2_base:v:image", .asset_id = "asset-2", .status = "paused",
                    .attempts = 1});
  insert_job(conn, {.id = "embedding:asset-2:siglip2_base:w:image", .asset_id = "asset-2", .status = "cancelling",
                    .attempts = 3});
  run_sql(conn,
          "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES "
          "('selected_default_profile_id', 'retired_profile', datetime('now')), "
          "('selected_runtime_provider_id', 'cpu', datetime('now'));");
}

TEST(ApplicationSetup, ARestartRecoversInterruptedJobsAndLoadsTheLibraryPicture) {
  AppFolders folders;
  folders.ship_default_model();
  leave_interrupted_work(folders);

  Application application(folders.options());
  // A run already holds each control, so the jobs below stay as the recovery
  // left them; the set-up's starts find a run active, which they drop.
  auto held = application.embedding_control()->begin_run();
  ASSERT_TRUE(held.ok() && held->has_value());
  auto scanning = application.indexing_control()->begin_run();
  ASSERT_TRUE(scanning.ok() && scanning->has_value());
  auto outcome = application.setup();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->requeued_scan_jobs, 1u);
  EXPECT_TRUE(outcome->scan_resume_due);  // asked for: the held run would start it at its end
  EXPECT_FALSE(outcome->thumbnail_stage_started);  // every asset has its thumbnail
  EXPECT_EQ(outcome->requeued_embedding_jobs, 3u);
  // A pending asset and the shipped model: the embedding run is due.
  EXPECT_TRUE(outcome->embedding_resume_due);
  EXPECT_FALSE(outcome->embedding_run_started);

  auto conn = folders.connect();
  EXPECT_EQ(qv::testing::dump_rows(conn, "SELECT id, status, COALESCE(error, '') FROM index_jobs ORDER BY id"),
            (std::vector<std::string>{
                "embedding:asset-1:siglip2_base:v:image|queued|",
                "embedding:asset-2:siglip2_base:v:image|queued|",
                "embedding:asset-2:siglip2_base:w:image|error|Embedding retry limit reached.",
                "scan-library-1|queued|",
            }));

  auto library = application.app_state()->snapshot_library_state();
  ASSERT_TRUE(library.ok());
  ASSERT_EQ(library->source_folders.size(), 1u);
  EXPECT_EQ(library->source_folders[0].id, "library-1");
  EXPECT_EQ(library->indexing_summary.discovered, 2u);
  // asset-2 has a given-up job: only asset-1 is still pending.
  EXPECT_EQ(library->indexing_summary.pending, 1u);
  EXPECT_EQ(library->indexing_summary.priority_strategy, "Recent projects first");

  auto selection = application.app_state()->read(
      [](const AppStateData& data) { return data.selected_default_profile_id + "/" + data.selected_runtime_provider_id; });
  ASSERT_TRUE(selection.ok());
  EXPECT_EQ(*selection, "siglip2_base/cpu");
}

TEST(ApplicationSetup, PendingAssetsWithoutTheModelFilesResumeNothing) {
  AppFolders folders;  // no shipped model
  leave_interrupted_work(folders);
  Application application(folders.options());
  // The scan the set-up resumes would find the assets' files gone.
  auto scanning = application.indexing_control()->begin_run();
  ASSERT_TRUE(scanning.ok() && scanning->has_value());
  auto outcome = application.setup();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_FALSE(outcome->embedding_resume_due);
  auto pending = application.app_state()->has_pending_assets();
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(*pending);
}

// A library whose scan was cut short while its drive is unplugged now is not
// scanned by the start (that would only record its root unreadable): its job
// waits until the watcher finds the root again.
TEST(ApplicationSetup, AnInterruptedScanOfAnUnreachableRootWaitsForItsRoot) {
  AppFolders folders;
  { auto first = folders.start(); }
  {
    auto conn = folders.connect();
    using namespace qv::testing;
    insert_library(conn, {.id = "library-1", .root_path = (folders.root() / "unplugged").string()});
    insert_job(conn, {.id = "scan-library-1", .job_type = "scan_library", .profile_id = std::nullopt,
                      .status = "running"});
  }
  Application application(folders.options());
  auto outcome = application.setup();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->requeued_scan_jobs, 1u);
  EXPECT_FALSE(outcome->scan_resume_due);
  EXPECT_EQ(application.shutdown(), 0u);
  auto conn = folders.connect();
  EXPECT_EQ(qv::testing::dump_rows(conn, "SELECT id, status FROM index_jobs"),
            std::vector<std::string>{"scan-library-1|queued"});
  EXPECT_EQ(qv::testing::sql_count(conn, "SELECT COUNT(*) FROM error_items"), 0);
}

TEST(ApplicationSetup, ACorruptCatalogueEndsStartUpNamingTheFileAndIsLeftAsItWas) {
  AppFolders folders;
  fs::create_directories(folders.data_dir());
  const std::string garbage(8192, 'x');
  qv::testing::write_file(folders.sqlite_path(), garbage);

  Application application(folders.options());
  auto outcome = application.setup();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(),
            "failed to initialize database: catalogue " + folders.sqlite_path().string() + ": file is not a database");
  EXPECT_EQ(read_file(folders.sqlite_path()), garbage);
  EXPECT_FALSE(fs::exists(folders.sqlite_path().string() + "-wal"));
  // Nothing is registered: a command would answer that start-up did not finish.
  auto state = application.get_initial_state();
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), "database status is not registered");
}

TEST(ApplicationSetup, EarlyFailuresCarryTheirPrefixes) {
  AppFolders folders;
  {
    ApplicationOptions options = folders.options();
    options.data_dir.reset();
    options.identifier = "../escape";
    Application application(options);
    auto outcome = application.setup();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "failed to resolve app data dir: invalid application identifier: ../escape");
  }
  {
    // A file where the data folder should be: the folder failure names itself.
    qv::testing::write_file(folders.data_dir(), "not a folder");
    Application application(folders.options());
    auto outcome = application.setup();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "failed to initialize database: failed to create directory " +
                                   folders.data_dir().string() + ": Not a directory");
  }
}

TEST(ApplicationSetup, AResourceFolderWithoutModelsInstallsNothing) {
  AppFolders folders;
  fs::create_directories(folders.resource_dir());
  auto application = folders.start();
  EXPECT_TRUE(fs::is_empty(folders.data_dir() / "models"));
  auto ready = application->app_state()->is_selected_model_ready((folders.data_dir() / "models").string());
  ASSERT_TRUE(ready.ok());
  EXPECT_FALSE(*ready);
}

// What earlier processes left in the proxies folder (a worker killed between
// writing and renaming, a proxy whose job failed or whose batch was never
// stored) goes at start-up, before any run of this process could be writing
// there; nothing else in the folder, and nothing a link there points at.
TEST(ApplicationSetup, LeftoverEmbeddingProxiesOfEarlierProcessesAreRemovedAndNothingElse) {
  AppFolders folders;
  const fs::path proxies = folders.data_dir() / "embedding-proxies";
  const fs::path outside = folders.root() / "elsewhere";
  fs::create_directories(proxies);
  fs::create_directories(outside);
  const std::vector<std::string> leftovers = {"asset-1-5242880-1700000000.tmp.jpg",
                                              "asset-2-6000000-1700000001.jpg", "x_y-Z-0-0.jpg"};
  for (const auto& name : leftovers) qv::testing::write_file(proxies / name, "jpeg");
  const std::vector<std::string> kept = {"notes.txt", "asset-3-1-2.png", "asset-4.jpg", "asset-5-1-x.jpg",
                                         ".hidden-1-2.jpg", "a.b-1-2.jpg"};
  for (const auto& name : kept) qv::testing::write_file(proxies / name, "keep");
  fs::create_directories(proxies / "asset-6-1-2.jpg");
  qv::testing::write_file(outside / "asset-7-1-2.jpg", "not ours");
  fs::create_symlink(outside / "asset-7-1-2.jpg", proxies / "asset-7-1-2.jpg");
  fs::create_directory_symlink(outside, proxies / "asset-8-1-2.tmp.jpg");

  auto application = folders.start();

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(proxies)) left.insert(entry.path().filename().string());
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert({"asset-6-1-2.jpg", "asset-7-1-2.jpg", "asset-8-1-2.tmp.jpg"});
  EXPECT_EQ(left, expected);
  EXPECT_EQ(read_file(outside / "asset-7-1-2.jpg"), "not ours");
  EXPECT_TRUE(fs::is_directory(proxies / "asset-6-1-2.jpg"));
}

}  // namespace
}  // namespace qv::app
