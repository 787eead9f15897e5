// Start-up, the initial state, the maintenance and the factory reset through
// the command host, the way the page reaches them: request lines in, answer
// lines out, over real data folders between sessions.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/application_test_support.h"
#include "catalogue/catalogue_test_support.h"
#include "core/model_catalogue.h"
#include "core/records/initial_state.h"
#include "core/records/json_text.h"
#include "platform/fd_io.h"
#include "platform/process_spawn.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using platform::LineReader;
using platform::ProcessExit;
using qv::testing::AppFolders;
using qv::testing::sql_count;

struct HostRun {
  std::vector<std::string> lines;  // standard output, and standard error after it
  ProcessExit exit;
};

// One host session over `folders` (with its resource folder): sends `requests`
// as lines, closes the input and collects every line once the host ended.
// `environment`: one more NAME=value for the host.
HostRun run_session(const AppFolders& folders, const std::vector<std::string>& requests,
                    const std::string& environment = "QV_TEST_UNUSED=1") {
  HostRun run;
  std::string input;
  for (const auto& request : requests) input += request + "\n";
  // Through the shell only to fold standard error into the output.
  auto child = platform::spawn_with_pipes(
      {"/bin/sh",
       {"-c", "exec env \"$3\" \"$0\" --resources \"$1\" \"$2\" 2>&1", QV_COMMAND_HOST_PATH,
        folders.resource_dir().string(), folders.data_dir().string(), environment}});
  if (!child.ok()) {
    ADD_FAILURE() << child.error();
    return run;
  }
  EXPECT_TRUE(platform::write_to_pipe(child->stdin_pipe().get(), input).ok());
  child->stdin_pipe().reset();
  UniqueFd output = child->take_stdout_pipe();
  LineReader lines(output.get());
  for (auto line = lines.next_line(); line.ok() && line->has_value(); line = lines.next_line()) {
    run.lines.push_back(**line);
  }
  auto ended = child->wait_for(std::chrono::minutes(2));
  if (!ended.ok() || !ended->has_value()) {
    ADD_FAILURE() << "the host did not end";
    (void)child->kill();
    return run;
  }
  run.exit = **ended;
  return run;
}

// The initial state of a started data folder with these folders and summary.
InitialState initial_state_of(const AppFolders& folders, std::vector<SourceFolder> source_folders,
                              IndexingSummary summary) {
  const AppStateData defaults = default_app_state();
  InitialState state;
  state.source_folders = std::move(source_folders);
  state.indexing_summary = std::move(summary);
  state.model_profiles = defaults.model_profiles;
  state.scenario_routes = defaults.scenario_routes;
  state.runtime_providers = defaults.runtime_providers;
  state.selected_default_profile_id = "siglip2_base";
  state.selected_runtime_provider_id = "cpu";
  const fs::path data = folders.data_dir();
  state.database_status = {data.string(),
                           (data / "zendrithai.sqlite3").string(),
                           (data / "thumbnails").string(),
                           (data / "models").string(),
                           (data / "vectors").string(),
                           {"0001_initial", "0002_v1_operational_tables", "0003_query_performance_indexes",
                            "0004_asset_search_fts"}};
  return state;
}

std::string ok_line(int id, const std::string& json) { return "{\"id\":" + std::to_string(id) + ",\"ok\":" + json + "}"; }

TEST(StartupThroughHost, AColdStartAnswersTheWholeInitialStateAndAResetKeepsOrClearsTheModels) {
  AppFolders folders;
  folders.ship_default_model();
  const std::string first_start = to_json_text(initial_state_of(folders, {}, default_indexing_summary()));
  HostRun run = run_session(folders, {
                                         R"({"id":1,"cmd":"app_get_initial_state"})",
                                         R"({"id":2,"cmd":"app_get_initial_state","args":{}})",
                                         R"({"id":3,"cmd":"app_factory_reset","args":{"options":{"includeModels":false}}})",
                                     });
  EXPECT_EQ(run.exit, (ProcessExit{0, 0}));
  EXPECT_EQ(run.lines, (std::vector<std::string>{ok_line(1, first_start), ok_line(2, first_start),
                                                  ok_line(3, first_start)}));
  EXPECT_TRUE(fs::is_regular_file(folders.data_dir() / "models" / "siglip2_base" / "model_manifest.json"));

  // The next session installs the shipped model again at start-up; a reset
  // with the models empties the folder after that.
  HostRun reset = run_session(folders, {R"({"id":1,"cmd":"app_factory_reset","args":{"options":{"includeModels":true}}})"});
  EXPECT_EQ(reset.exit, (ProcessExit{0, 0}));
  EXPECT_EQ(reset.lines, (std::vector<std::string>{ok_line(1, first_start)}));
  EXPECT_TRUE(fs::is_directory(folders.data_dir() / "models"));
  EXPECT_TRUE(fs::is_empty(folders.data_dir() / "models"));
}

TEST(StartupThroughHost, ARestartRecoversInterruptedJobsAndTheFirstInitialStateRunsTheMaintenance) {
  AppFolders folders;
  ASSERT_EQ(run_session(folders, {}).exit, (ProcessExit{0, 0}));
  // A root that exists: the folder watcher of the session leaves it alone.
  const std::string photos = (folders.root() / "photos").string();
  fs::create_directories(photos);
  {
    auto conn = folders.connect();
    using namespace qv::testing;
    insert_library(conn, {.id = "library-1", .root_path = photos});
    insert_library(conn, {.id = "library-old", .status = "paused", .root_path = "/old"});
    insert_indexed_asset(conn, {.id = "asset-1", .file_name = "a.jpg", .extension = "jpg"}, "library-1",
                         photos + "/a.jpg");
    insert_indexed_asset(conn, {.id = "asset-old", .file_name = "o.jpg", .extension = "jpg"}, "library-old",
                         "/old/o.jpg");
    // Scanned and with its thumbnail, so the start has no scan or thumbnail
    // stage of its own to resume (those send events of their own).
    insert_job(conn, {.id = "scan-library-1", .job_type = "scan_library", .profile_id = std::nullopt,
                      .status = "completed"});
    insert_thumbnail(conn, "asset-1", (folders.data_dir() / "thumbnails" / "asset-1.jpg").string());
    insert_job(conn, {.id = "embedding:asset-1:siglip2_base:v:image", .asset_id = "asset-1", .status = "running",
                      .attempts = 1});
  }
  qv::testing::write_file(folders.data_dir() / "thumbnails" / "asset-old.jpg", "jpeg");
  {
    auto conn = folders.connect();
    qv::testing::insert_thumbnail(conn, "asset-old", (folders.data_dir() / "thumbnails" / "asset-old.jpg").string());
  }

  HostRun run = run_session(folders, {R"({"id":1,"cmd":"app_get_initial_state"})"});
  EXPECT_EQ(run.exit, (ProcessExit{0, 0}));
  ASSERT_EQ(run.lines.size(), 1u);
  // The active library, scanned, with one discovered and pending asset (a
  // paused library is neither listed nor counted).
  EXPECT_NE(run.lines[0].find(R"({"sourceFolders":[{"id":"library-1","name":"lib","path":")" + photos + R"(","sizeLabel":"Saved",)"
                              R"("selected":true,"status":"ready","discovered":1,"indexed":0}],)"
                              R"("indexingSummary":{"discovered":1,"thumbnails":1,"indexed":0,"pending":1,)"),
            std::string::npos)
      << run.lines[0];

  auto conn = folders.connect();
  EXPECT_EQ(qv::testing::dump_rows(conn, "SELECT id, status FROM index_jobs ORDER BY id"),
            (std::vector<std::string>{"embedding:asset-1:siglip2_base:v:image|queued", "scan-library-1|completed"}));
  EXPECT_EQ(qv::testing::dump_rows(conn, "SELECT id, status FROM libraries ORDER BY id"),
            (std::vector<std::string>{"library-1|active", "library-old|removed"}));
  EXPECT_FALSE(fs::exists(folders.data_dir() / "thumbnails" / "asset-old.jpg"));
}

// A reset whose process ends right after a step (the catalogue emptied, or
// the vectors too) leaves its marker; the next start finishes it before
// anything else: no thumbnail, vector or proxy of the old library survives.
TEST(StartupThroughHost, AResetKilledPartWayIsFinishedAtTheNextStart) {
  for (const char* step : {"catalogue", "vectors"}) {
    SCOPED_TRACE(step);
    // No model is installed, so no embedding run starts and holds the reset off.
    AppFolders folders;
    ASSERT_EQ(run_session(folders, {}).exit, (ProcessExit{0, 0}));
    const fs::path data = folders.data_dir();
    qv::testing::write_file(data / "models" / "kept.txt", "model");
    {
      auto conn = folders.connect();
      qv::testing::insert_library(conn, {.id = "library-1", .root_path = "/photos"});
      qv::testing::insert_indexed_asset(conn, {.id = "asset-1", .file_name = "a.jpg"}, "library-1", "/photos/a.jpg");
    }
    for (const char* name : {"asset-1.jpg", "asset-2.jpg", "asset-3.jpg"}) {
      qv::testing::write_file(data / "thumbnails" / name, "jpeg");
    }
    qv::testing::write_file(data / "vectors" / "siglip2_base" / "v" / "image-2.buckets" / "bucket-000.jsonl", "{}");
    qv::testing::write_file(data / "embedding-proxies" / "asset-1-1-1.jpg", "proxy");
    // Any start removes leftover proxies by their names; only the reset
    // empties the folder of everything else.
    qv::testing::write_file(data / "embedding-proxies" / "unknown.bin", "not a proxy");

    HostRun killed = run_session(
        folders, {R"({"id":1,"cmd":"app_factory_reset","args":{"options":{"includeModels":false}}})"},
        std::string("QV_TEST_KILL_RESET_AFTER=") + step);
    EXPECT_EQ(killed.exit, (ProcessExit{std::nullopt, SIGKILL})) << (killed.lines.empty() ? "" : killed.lines.front());
    {
      auto conn = folders.connect();
      EXPECT_EQ(sql_count(conn, "SELECT COUNT(*) FROM assets"), 0);
    }
    EXPECT_FALSE(fs::is_empty(data / "embedding-proxies"));

    HostRun restart = run_session(folders, {});
    EXPECT_EQ(restart.exit, (ProcessExit{0, 0}));
    EXPECT_TRUE(restart.lines.empty()) << restart.lines.front();
    for (const char* folder : {"thumbnails", "vectors", "embedding-proxies"}) {
      EXPECT_TRUE(fs::is_directory(data / folder)) << folder;
      EXPECT_TRUE(fs::is_empty(data / folder)) << folder;
    }
    EXPECT_FALSE(fs::exists(data / "factory-reset-pending"));
    // A reset without the models keeps them.
    EXPECT_TRUE(fs::is_regular_file(data / "models" / "kept.txt"));
  }
}

TEST(StartupThroughHost, ACorruptCatalogueEndsStartUpWithItsNameAndIsLeftAlone) {
  AppFolders folders;
  fs::create_directories(folders.data_dir());
  const std::string garbage(10000, '\x5a');
  qv::testing::write_file(folders.sqlite_path(), garbage);
  HostRun run = run_session(folders, {R"({"id":1,"cmd":"app_get_initial_state"})"});
  EXPECT_EQ(run.exit, (ProcessExit{1, 0}));
  EXPECT_EQ(run.lines, (std::vector<std::string>{"start-up failed: failed to initialize database: catalogue " +
                                                 folders.sqlite_path().string() + ": file is not a database"}));
  EXPECT_EQ(qv::testing::read_file(folders.sqlite_path()), garbage);
}

}  // namespace
}  // namespace qv
