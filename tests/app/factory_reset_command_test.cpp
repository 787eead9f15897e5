// The factory reset through the application: each refusal, a full reset with
// and without the models, the grid's pages after it, the start-up maintenance
// it stops, and how the data folders are emptied.
#include "app/factory_reset_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/application.h"
#include "app/application_test_support.h"
#include "app/data_folders.h"
#include "app/dispatcher_test_support.h"
#include "catalogue/asset_listing.h"
#include "catalogue/catalogue_test_support.h"
#include "core/records/json_text.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::AppFolders;
using qv::testing::sql_count;

// A started application holding one library with an asset, its thumbnail,
// vector and proxy files, and a stored download status.
struct UsedApplication {
  AppFolders folders;
  std::unique_ptr<Application> application;
  ModelDownloadStatus last_download;

  explicit UsedApplication(qv::testing::RecordedLines* lines = nullptr) {
    folders.ship_default_model();
    application = folders.start(lines);
    const fs::path data = folders.data_dir();
    {
      auto conn = folders.connect();
      // A root that exists, so the folder watcher leaves the library active.
      fs::create_directories(folders.root() / "photos");
      qv::testing::insert_library(conn, {.id = "library-1", .root_path = (folders.root() / "photos").string()});
      qv::testing::insert_indexed_asset(conn, {.id = "asset-1", .file_name = "a.jpg"}, "library-1",
                                        "/photos/a.jpg");
      qv::testing::run_sql(conn, "INSERT INTO asset_search_rowids (fts_rowid, asset_id) "
                                 "SELECT rowid, asset_id FROM asset_search;");
    }
    qv::testing::write_file(data / "thumbnails" / "asset-1.jpg", "jpeg");
    qv::testing::write_file(data / "vectors" / "siglip2_base" / "bucket.jsonl", "{}");
    qv::testing::write_file(data / "embedding-proxies" / "asset-1-1-1.jpg", "proxy");
    last_download.profile_id = "siglip2_base";
    last_download.status = "failed";
    application->download_control()->store_status(last_download);
    EXPECT_TRUE(application->app_state()->refresh_library_state(folders.sqlite_path(), "Recent projects first").ok());
    EXPECT_TRUE(application->app_state()
                    ->update([](AppStateData& data) {
                      data.selected_runtime_provider_id = "cpu";
                      data.low_power_mode = true;
                      data.scenario_routes.front().enabled = false;
                    })
                    .ok());
  }

  std::int64_t assets() {
    auto conn = folders.connect();
    return sql_count(conn, "SELECT COUNT(*) FROM assets");
  }
};

TEST(FactoryReset, ARunningOrPausedScanRefusesAndChangesNothing) {
  UsedApplication used;
  auto& control = *used.application->indexing_control();
  auto run = control.begin_run();
  ASSERT_TRUE(run.ok() && run->has_value());
  for (bool paused : {false, true}) {
    if (paused) {
      ASSERT_TRUE(control.pause().ok());
    }
    auto reset = used.application->factory_reset(true);
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error(), kScanRunningRefusal);
  }
  EXPECT_EQ(used.assets(), 1);
  EXPECT_TRUE(fs::exists(used.folders.data_dir() / "thumbnails" / "asset-1.jpg"));
  EXPECT_TRUE(fs::exists(used.folders.data_dir() / "models" / "siglip2_base"));
  EXPECT_EQ(used.application->download_control()->last_download_status(), used.last_download);
}

TEST(FactoryReset, ARunningEmbeddingRunIsCancelledAndTheNextCallSucceedsOnceItStopped) {
  UsedApplication used;
  auto& control = *used.application->embedding_control();
  auto run = control.begin_run();
  ASSERT_TRUE(run.ok() && run->has_value());
  ASSERT_TRUE(control.pause().ok());

  auto refused = used.application->factory_reset(false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kEmbeddingStoppingRefusal);
  auto snapshot = control.snapshot();
  ASSERT_TRUE(snapshot.ok());
  EXPECT_TRUE(snapshot->cancel_requested);
  EXPECT_FALSE(snapshot->paused);
  EXPECT_EQ(used.assets(), 1);

  ASSERT_TRUE(control.finish_run(**run).ok());
  auto reset = used.application->factory_reset(false);
  ASSERT_TRUE(reset.ok()) << reset.error();
  EXPECT_EQ(used.assets(), 0);
}

// The reset on the application's own objects with a chosen download wait.
Result<InitialState> reset_with_wait(UsedApplication& used, bool include_models, DownloadStopWait wait) {
  auto status = used.application->database_status()->get();
  EXPECT_TRUE(status.ok());
  return app_factory_reset(include_models, *used.application->app_state(), **status,
                           FactoryResetControls{*used.application->indexing_control(),
                                                *used.application->embedding_control(),
                                                *used.application->download_control()},
                           wait);
}

TEST(FactoryReset, ADownloadThatStopsInTimeLetsTheResetGoOnInTheSameCall) {
  UsedApplication used;
  auto& control = *used.application->download_control();
  ModelDownloadStatus downloading;
  downloading.profile_id = "siglip2_base";
  downloading.status = "downloading";
  ASSERT_TRUE(control.try_begin_download(downloading));
  // The download notices the cancel at its next check, as the real one does.
  std::thread download([&control] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (control.check_download_cancelled().ok() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ModelDownloadStatus cancelled;
    cancelled.profile_id = "siglip2_base";
    cancelled.status = "failed";
    cancelled.reason = "Model download was cancelled.";
    control.finish_download(cancelled);
  });
  // A deadline no loaded machine reaches; the reset goes on once it stopped.
  auto reset = reset_with_wait(used, true, {60s, 5ms});
  download.join();
  ASSERT_TRUE(reset.ok()) << reset.error();
  EXPECT_EQ(used.assets(), 0);
  EXPECT_FALSE(control.is_download_running());
  // With the models the download status is forgotten too.
  EXPECT_EQ(control.last_download_status(), std::nullopt);
}

TEST(FactoryReset, ADownloadThatDoesNotStopRefusesAfterTheWait) {
  UsedApplication used;
  auto& control = *used.application->download_control();
  ModelDownloadStatus downloading;
  downloading.profile_id = "siglip2_base";
  downloading.status = "downloading";
  ASSERT_TRUE(control.try_begin_download(downloading));
  const auto started = std::chrono::steady_clock::now();
  auto reset = reset_with_wait(used, true, {200ms, 10ms});
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error(), kDownloadStoppingRefusal);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_TRUE(control.is_download_running());
  EXPECT_FALSE(control.check_download_cancelled().ok());
  EXPECT_EQ(used.assets(), 1);
  EXPECT_TRUE(fs::exists(used.folders.data_dir() / "models" / "siglip2_base"));
}

TEST(FactoryReset, AFullResetWithoutModelsEmptiesEverythingElse) {
  UsedApplication used;
  const fs::path data = used.folders.data_dir();
  auto reset = used.application->factory_reset(false);
  ASSERT_TRUE(reset.ok()) << reset.error();

  auto conn = used.folders.connect();
  for (const char* table : {"libraries", "assets", "asset_locations", "asset_search", "asset_search_rowids",
                            "settings", "index_jobs"}) {
    EXPECT_EQ(sql_count(conn, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_GT(sql_count(conn, "SELECT COUNT(*) FROM model_profiles"), 0);
  for (const char* folder : {"thumbnails", "vectors", "embedding-proxies"}) {
    EXPECT_TRUE(fs::is_directory(data / folder)) << folder;
    EXPECT_TRUE(fs::is_empty(data / folder)) << folder;
  }
  EXPECT_TRUE(fs::is_regular_file(data / "models" / "siglip2_base" / "image_encoder.onnx"));
  EXPECT_EQ(used.application->download_control()->last_download_status(), used.last_download);

  // The answer and the state show a first start; routes changed in memory stay.
  EXPECT_TRUE(reset->source_folders.empty());
  EXPECT_EQ(reset->indexing_summary, default_indexing_summary());
  EXPECT_EQ(reset->selected_default_profile_id, "siglip2_base");
  EXPECT_EQ(reset->selected_runtime_provider_id, "cpu");
  EXPECT_FALSE(reset->scenario_routes.front().enabled);
  EXPECT_EQ(reset->database_status.sqlite_path, used.folders.sqlite_path().string());
  auto low_power = used.application->app_state()->low_power_mode();
  ASSERT_TRUE(low_power.ok());
  EXPECT_FALSE(*low_power);
}

TEST(FactoryReset, AFullResetWithModelsEmptiesTheModelsFolderAndTheDownloadStatus) {
  UsedApplication used;
  auto reset = used.application->factory_reset(true);
  ASSERT_TRUE(reset.ok()) << reset.error();
  EXPECT_TRUE(fs::is_directory(used.folders.data_dir() / "models"));
  EXPECT_TRUE(fs::is_empty(used.folders.data_dir() / "models"));
  EXPECT_EQ(used.application->download_control()->last_download_status(), std::nullopt);
  EXPECT_EQ(used.assets(), 0);
}

TEST(FactoryReset, AFolderThatCannotBeEmptiedEndsTheResetAfterTheCatalogue) {
  UsedApplication used;
  const fs::path vectors = used.folders.data_dir() / "vectors";
  fs::remove_all(vectors);
  qv::testing::write_file(vectors, "a file");
  auto reset = used.application->factory_reset(false);
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error(), vectors.string() + " is not a directory");
  EXPECT_EQ(used.assets(), 0);
  EXPECT_TRUE(fs::is_empty(used.folders.data_dir() / "thumbnails"));
  // The state still shows the old picture until a reset gets through.
  auto library = used.application->app_state()->snapshot_library_state();
  ASSERT_TRUE(library.ok());
  EXPECT_EQ(library->source_folders.size(), 1u);
}

// `count` visible assets `<prefix>-NN` of `library_id`, all last seen at
// `time`, so that they follow one another by id.
void add_assets_seen_at(catalogue::Connection& conn, const std::string& library_id, const std::string& prefix,
                        const std::string& time, int count) {
  for (int i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%s-%02d", prefix.c_str(), i);
    qv::testing::insert_asset(conn, {.id = id, .file_name = std::string(id) + ".jpg", .last_seen_at = time});
    qv::testing::insert_location(conn, id, library_id, "/photos/" + std::string(id) + ".jpg");
  }
}

// The grid reads its pages through the dispatcher, each from where the last
// one ended while the catalogue is unchanged. After a reset in this process,
// or with another catalogue file put in place of the one the earlier pages
// came from, every page is the new catalogue's, the page the grid would ask
// for next included: nothing read from the old catalogue is carried over.
TEST(FactoryReset, TheGridsPagesAfterAResetAreTheNewCataloguesRows) {
  struct Case {
    const char* name;
    bool file_replaced;  // else: the reset command, then a new library's rows
  };
  for (const Case c : {Case{"reset command", false}, Case{"catalogue file replaced", true}}) {
    SCOPED_TRACE(c.name);
    UsedApplication used;
    {
      auto conn = used.folders.connect();
      // Newer than asset-1, which stays last.
      add_assets_seen_at(conn, "library-1", "old", "2024-06-01 10:00:00", 15);
    }
    qv::testing::AnswerLog answers;
    int next_id = 0;
    const auto call = [&](const std::string& name, const std::string& arguments) {
      const int id = ++next_id;
      used.application->dispatcher().handle_command(name, arguments, answers.responder(id));
      return answers.wait(id);
    };
    const auto page = [&](int offset) {
      return call("library_list_assets", R"({"limit":5,"offset":)" + std::to_string(offset) + "}");
    };
    // The page counted from the start on a connection of its own.
    const auto counted = [&](int offset) {
      auto conn = used.folders.connect();
      auto rows = catalogue::list_assets(conn, 5, offset, std::nullopt);
      EXPECT_TRUE(rows.ok()) << rows.error();
      return rows.ok() ? "ok:" + to_json_text(*rows) : std::string("(failed)");
    };
    for (const int offset : {0, 5}) {
      const std::string expected = counted(offset);
      ASSERT_NE(expected.find("\"old-"), std::string::npos) << expected;
      EXPECT_EQ(page(offset), expected) << "before, page at " << offset;
    }

    // A root that exists, so the folder watcher leaves the new library active.
    const std::string photos = (used.folders.root() / "photos").string();
    if (!c.file_replaced) {
      const std::string reset = call("app_factory_reset", R"({"options":{"includeModels":false}})");
      ASSERT_EQ(reset.rfind("ok:", 0), 0u) << reset;
      auto conn = used.folders.connect();
      qv::testing::insert_library(conn, {.id = "library-2", .root_path = photos});
      add_assets_seen_at(conn, "library-2", "new", "2023-06-01 10:00:00", 15);
    } else {
      // A whole data folder put in place of the old one, so the catalogue's
      // log files go with their catalogue.
      qv::testing::FreshCatalogue other;
      {
        auto conn = other.connect();
        qv::testing::insert_library(conn, {.id = "library-2", .root_path = photos});
        add_assets_seen_at(conn, "library-2", "new", "2023-06-01 10:00:00", 15);
      }
      ASSERT_EQ(other.sqlite_path().filename(), used.folders.sqlite_path().filename());
      fs::rename(used.folders.data_dir(), used.folders.root() / "data-before");
      fs::rename(other.data_dir(), used.folders.data_dir());
    }

    // Asked first: the page after the last one read before.
    for (const int offset : {10, 0, 5, 10}) {
      const std::string expected = counted(offset);
      ASSERT_NE(expected.find("\"new-"), std::string::npos) << expected;
      EXPECT_EQ(expected.find("\"old-"), std::string::npos) << expected;
      EXPECT_EQ(page(offset), expected) << "after, page at " << offset;
    }
  }
}

// Holds the start-up maintenance at its first checkpoint until released.
class MaintenanceGate {
 public:
  // The maintenance's checkpoint hook: the first call waits for release().
  void checkpoint() {
    std::unique_lock lock(mutex_);
    if (held_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  void wait_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool holding() {
    std::lock_guard lock(mutex_);
    return held_ && !released_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The start-up maintenance deletes and rewrites thumbnail and vector files.
// A reset sent right after start emptied the folders beside it and failed
// now and then with "No such file or directory" when a listed entry
// vanished. Held at its first checkpoint, with that work ahead of it, and
// let go only once the reset waits for it: the reset asks it to stop, waits
// for it before any disk step, and the stopped maintenance does none of the
// work it had left (the files it would have deleted are there at the
// reset's first disk step).
TEST(FactoryReset, StopsTheStartupMaintenanceAndWaitsForItBeforeItsDiskSteps) {
  qv::testing::RecordedLines lines;
  UsedApplication used(&lines);
  const fs::path data = used.folders.data_dir();
  // Thumbnails and vectors of assets the catalogue does not hold, and a
  // batch appended twice: what the maintenance deletes and rewrites.
  for (const char* id : {"asset-gone-1", "asset-gone-2"}) {
    qv::testing::write_file(data / "thumbnails" / (std::string(id) + ".jpg"), "jpeg");
  }
  auto store = used.application->vector_store();
  ASSERT_TRUE(store.ok());
  std::vector<vectors::VectorRecord> records;
  for (const char* id : {"asset-1", "asset-gone-1", "asset-gone-2", "asset-1"}) {
    records.push_back(vectors::VectorRecord{std::string("vec-") + id, id, "siglip2_base", "v", "image", 2, {1.0f, 0.0f}});
  }
  ASSERT_TRUE((*store)->append(records).ok());
  const std::vector<std::string> thumbnails_before = file_names(data / "thumbnails");
  // The vector records as asset ids and the number of files holding a
  // repeated record.
  const auto vector_survey = [&] {
    auto survey = (*store)->survey();
    EXPECT_TRUE(survey.ok()) << survey.error();
    return survey.ok() ? std::pair{survey->asset_ids, survey->files_with_duplicates.size()}
                       : std::pair{std::vector<std::string>{}, std::size_t{0}};
  };
  const auto vectors_before = vector_survey();
  ASSERT_EQ(vectors_before.first, (std::vector<std::string>{"asset-1", "asset-gone-1", "asset-gone-2"}));
  ASSERT_EQ(vectors_before.second, 1u);

  StartupMaintenance& maintenance = used.application->maintenance();
  MaintenanceGate gate;
  maintenance.set_checkpoint_hook([&gate] { gate.checkpoint(); });
  ASSERT_TRUE(used.application->get_initial_state().ok());
  gate.wait_held();

  std::vector<std::string> steps;
  std::vector<std::string> steps_when_waiting;
  bool held_when_waiting = false;
  int waits = 0;
  maintenance.set_wait_hook([&] {
    ++waits;
    held_when_waiting = gate.holding();
    steps_when_waiting = steps;
    gate.release();
  });
  std::optional<bool> ended_before_disk;
  std::vector<std::string> thumbnails_at_disk;
  std::pair<std::vector<std::string>, std::size_t> vectors_at_disk;
  set_factory_reset_step_hook([&](std::string_view step) {
    steps.emplace_back(step);
    if (step == "catalogue") {
      ended_before_disk = maintenance.wait_finished(0ms);
      thumbnails_at_disk = file_names(data / "thumbnails");
      vectors_at_disk = vector_survey();
    }
    // A reset that went on beside the held maintenance lets it go here, so
    // that the test ends and tells what happened.
    if (step != "maintenance") gate.release();
  });
  auto answer = used.application->factory_reset(false);
  set_factory_reset_step_hook({});
  ASSERT_TRUE(maintenance.wait_finished(30s));

  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(steps, (std::vector<std::string>{"maintenance", "catalogue", "thumbnails", "vectors", "proxies"}));
  // Asked to stop, then waited for while it was still held: no disk step yet.
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(held_when_waiting);
  EXPECT_EQ(steps_when_waiting, std::vector<std::string>{"maintenance"});
  EXPECT_EQ(ended_before_disk, true);
  // Stopped, it left its remaining work alone.
  EXPECT_EQ(thumbnails_at_disk, thumbnails_before);
  EXPECT_EQ(vectors_at_disk, vectors_before);
  EXPECT_TRUE(lines.lines().empty()) << lines.lines().front();
  for (const char* folder : {"thumbnails", "vectors", "embedding-proxies"}) {
    EXPECT_TRUE(fs::is_directory(data / folder)) << folder;
    EXPECT_TRUE(fs::is_empty(data / folder)) << folder;
  }
  // Stopped, not forgotten: the flag stays set.
  EXPECT_TRUE(maintenance.started());
}

// Another writer may delete or rename its own files while a folder is
// emptied: an entry gone by the time the reset reaches it is not a failure.
TEST(ClearDataDirectory, AnEntryGoneBeforeItIsReachedCountsAsRemoved) {
  struct Case {
    const char* what;
    const char* reached;  // the entry whose turn it is
    const char* removed;  // what the other writer removes right then
  };
  const Case cases[] = {
      {"a file", "a.bin", "a.bin"},
      {"a folder with its content", "nested", "nested"},
      {"a file inside a folder", "nested/deeper/b.bin", "nested/deeper/b.bin"},
      {"the folder being emptied", "nested/deeper/b.bin", "nested/deeper"},
  };
  for (const Case& c : cases) {
    qv::testing::TempDir dir;
    const fs::path folder = dir / "vectors";
    for (const char* name : {"a.bin", "nested/c.bin", "nested/deeper/b.bin", "nested/deeper/d.bin"}) {
      qv::testing::write_file(folder / name, "x");
    }
    bool removed = false;
    const Status cleared = clear_data_directory(folder, [&](const fs::path& entry) {
      if (entry != folder / c.reached) return;
      fs::remove_all(folder / c.removed);
      removed = true;
    });
    ASSERT_TRUE(cleared.ok()) << c.what << ": " << cleared.error();
    EXPECT_TRUE(removed) << c.what;
    EXPECT_TRUE(fs::is_directory(folder)) << c.what;
    EXPECT_TRUE(fs::is_empty(folder)) << c.what;
  }
}

TEST(ClearDataDirectory, RemovesLinksAsLinksAndCreatesAMissingFolder) {
  qv::testing::TempDir dir;
  const fs::path target = dir / "elsewhere";
  qv::testing::write_file(target / "keep.jpg", "user file");
  const fs::path folder = dir / "thumbnails";
  qv::testing::write_file(folder / "a.jpg", "a");
  qv::testing::write_file(folder / "nested" / "deeper" / "b.jpg", "b");
  fs::create_directory_symlink(target, folder / "link-to-dir");
  fs::create_directory_symlink(target, folder / "nested" / "link-inside");
  fs::create_symlink(target / "keep.jpg", folder / "link-to-file");

  ASSERT_TRUE(clear_data_directory(folder).ok());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(qv::testing::read_file(target / "keep.jpg"), "user file");

  const fs::path missing = dir / "not" / "there";
  ASSERT_TRUE(clear_data_directory(missing).ok());
  EXPECT_TRUE(fs::is_directory(missing));

  // The folder itself given as a link is emptied where it points.
  const fs::path moved = dir / "moved";
  qv::testing::write_file(moved / "old.jpg", "old");
  fs::create_directory_symlink(moved, dir / "vectors");
  ASSERT_TRUE(clear_data_directory(dir / "vectors").ok());
  EXPECT_TRUE(fs::is_empty(moved));
}

}  // namespace
}  // namespace qv::app
