// The scan pass thread from start to the end of its thumbnail stage.
#include "indexing/scan_pass.h"

#include <mutex>

#include <gtest/gtest.h>

#include "indexing/scan_test_support.h"
#include "indexing/thumbnail_test_images.h"
#include "indexing/watch_catch_up.h"

namespace qv::indexing {
namespace {

namespace fs = std::filesystem;
using qv::testing::progress_json;
using qv::testing::starts_with;
using qv::testing::thumbnail_progress_json;

// Records, beside every event, whether the scan run was still held when the
// event was sent.
class ControlWatchingSink : public state::EventSink {
 public:
  explicit ControlWatchingSink(std::shared_ptr<IndexingControl> control) : control_(std::move(control)) {}

  Status deliver(std::string_view channel, std::string_view payload) override {
    {
      std::lock_guard lock(mutex_);
      held_.push_back(control_->is_running().value());
    }
    return recorded_.deliver(channel, payload);
  }

  std::vector<bool> held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  qv::testing::RecordingEventSink& recorded() { return recorded_; }

 private:
  std::shared_ptr<IndexingControl> control_;
  mutable std::mutex mutex_;
  std::vector<bool> held_;
  qv::testing::RecordingEventSink recorded_;
};

class ScanPassTest : public ::testing::Test, protected qv::testing::ScanCatalogue {
 protected:
  // A spawned pass and its thumbnail stage end before the test's folders go.
  void TearDown() override {
    threads_->close();
    EXPECT_EQ(threads_->join_within(std::chrono::seconds(30)), 0u);
  }

  ScanPassInputs pass_inputs(std::vector<SourceFolder> libraries, bool by_watcher) {
    ScanPassInputs in;
    in.app_state = app_state_;
    in.events = sink_;
    in.control = control_;
    in.run_id = control_->begin_run().value().value();
    in.catalogue_path = catalogue().sqlite_path();
    in.thumbnails_dir = thumbnails_dir();
    in.libraries = std::move(libraries);
    in.priority_strategy = "Recent projects first";
    in.started_by_watcher = by_watcher;
    in.processors = [] { return std::optional<unsigned>(2); };
    in.threads = threads_;
    return in;
  }

  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& d : sink_->recorded().delivered()) out.push_back(d.payload);
    return out;
  }

  std::shared_ptr<state::AppState> app_state_ = std::make_shared<state::AppState>();
  std::shared_ptr<IndexingControl> control_ = std::make_shared<IndexingControl>();
  std::shared_ptr<ControlWatchingSink> sink_ = std::make_shared<ControlWatchingSink>(control_);
  std::shared_ptr<ThreadGroup> threads_ = std::make_shared<ThreadGroup>();
};

TEST_F(ScanPassTest, CommandStartedPassAnnouncesTheStateThenMakesThumbnails) {
  for (int i = 0; i < 3; ++i) qv::testing::write_test_jpeg(roots() / "lib" / ("p" + std::to_string(i) + ".jpg"), 30, 60);
  const SourceFolder library = add_library("library-a", roots() / "lib");

  scan_pass_thread(pass_inputs({library}, /*by_watcher=*/false));
  ASSERT_TRUE(sink_->recorded().wait_for_count(4, std::chrono::seconds(20)));
  const auto events = sent();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], progress_json(3, 3, "library-a"));
  EXPECT_TRUE(starts_with(events[1], "{\"type\":\"scan_completed\""));
  EXPECT_EQ(events[2], thumbnail_progress_json(3, 0));
  EXPECT_TRUE(starts_with(events[3], "{\"type\":\"scan_completed\""));
  // The run was given back before the new state was announced.
  EXPECT_EQ(sink_->held(), (std::vector<bool>{true, false, false, false}));

  auto stored = app_state_->snapshot_library_state();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(events[3], event_json(ScanCompletedEvent{*stored}));
  ASSERT_EQ(stored->source_folders.size(), 1u);
  EXPECT_EQ(stored->source_folders[0].status, "ready");  // the scan job's word, read from the catalogue
  EXPECT_EQ(stored->indexing_summary.discovered, 3u);
  EXPECT_EQ(stored->indexing_summary.thumbnails, 3u);
  EXPECT_EQ(one("SELECT count(*) FROM thumbnails WHERE status = 'ready' AND width = 160 AND height = 320"), "3");
}

TEST_F(ScanPassTest, TheDataFolderInsideALibraryIsNotCatalogued) {
  // The library's root holds the program's data folder: its catalogue, and
  // the thumbnails the first pass's stage writes there.
  const fs::path root = catalogue().dir();
  ASSERT_EQ(fs::path(catalogue().status().app_data_dir).parent_path(), root);
  for (int i = 0; i < 3; ++i) qv::testing::write_test_jpeg(root / "photos" / ("p" + std::to_string(i) + ".jpg"), 30, 60);
  const SourceFolder library = add_library("library-a", root);
  auto inputs = [&] {
    auto in = pass_inputs({library}, /*by_watcher=*/false);
    in.app_data_dir = catalogue().status().app_data_dir;
    return in;
  };

  scan_pass_thread(inputs());
  ASSERT_TRUE(sink_->recorded().wait_for_count(4, std::chrono::seconds(20)));
  ASSERT_EQ(one("SELECT count(*) FROM thumbnails WHERE status = 'ready'"), "3");
  std::size_t thumbnail_files = 0;
  for (const auto& entry : fs::directory_iterator(thumbnails_dir())) thumbnail_files += entry.path().extension() == ".jpg";
  ASSERT_EQ(thumbnail_files, 3u);

  // A second pass finds the thumbnails in the library's tree and leaves them.
  scan_pass_thread(inputs());
  ASSERT_TRUE(sink_->recorded().wait_for_count(8, std::chrono::seconds(20)));
  EXPECT_EQ(rows("SELECT path FROM asset_locations ORDER BY 1"),
            (std::vector<std::string>{(root / "photos" / "p0.jpg").string(), (root / "photos" / "p1.jpg").string(),
                                      (root / "photos" / "p2.jpg").string()}));
  EXPECT_EQ(one("SELECT count(*) FROM assets"), "3");
  auto stored = app_state_->snapshot_library_state();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->indexing_summary.discovered, 3u);
}

TEST_F(ScanPassTest, WatcherStartedPassKeepsTheRunUntilTheStageIsStarted) {
  qv::testing::write_test_jpeg(roots() / "lib" / "a.jpg", 8, 8);
  const SourceFolder library = add_library("library-a", roots() / "lib");
  scan_pass_thread(pass_inputs({library}, /*by_watcher=*/true));
  EXPECT_FALSE(control_->is_running().value());
  ASSERT_TRUE(sink_->recorded().wait_for_count(4, std::chrono::seconds(20)));
  const auto held = sink_->held();
  EXPECT_TRUE(held[0]);
  EXPECT_TRUE(held[1]);  // "scan_completed" of the pass
  EXPECT_TRUE(starts_with(sent()[1], "{\"type\":\"scan_completed\""));
}

TEST_F(ScanPassTest, CommandStartedFailureIsOneScanJobErrorAfterTheRunIsGivenBack) {
  const SourceFolder library = add_library("library-a", roots() / "lib");
  auto in = pass_inputs({library}, /*by_watcher=*/false);
  in.catalogue_path = roots();  // a folder: the catalogue cannot be opened
  scan_pass_thread(std::move(in));
  const auto events = sent();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(starts_with(events[0], "{\"type\":\"job_error\",\"jobId\":\"scan\",\"assetId\":null,\"error\":"))
      << events[0];
  EXPECT_EQ(sink_->held(), std::vector<bool>{false});
  EXPECT_EQ(app_state_->snapshot_library_state().value(), (LibraryState{{}, default_indexing_summary()}));
}

TEST_F(ScanPassTest, WatcherStartedFailureIsALibraryWatchErrorThenTheRunIsGivenBack) {
  const SourceFolder library = add_library("library-a", roots() / "lib");
  auto in = pass_inputs({library}, /*by_watcher=*/true);
  in.catalogue_path = roots();
  scan_pass_thread(std::move(in));
  const auto events = sent();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(starts_with(events[0], "{\"type\":\"job_error\",\"jobId\":\"library-watch\",\"assetId\":null,"))
      << events[0];
  EXPECT_EQ(sink_->held(), std::vector<bool>{true});
  EXPECT_FALSE(control_->is_running().value());
  // The next rescan can start.
  EXPECT_TRUE(control_->begin_run().value().has_value());
}

TEST_F(ScanPassTest, SpawnedPassRunsOnItsOwnThread) {
  qv::testing::write_test_jpeg(roots() / "lib" / "a.jpg", 8, 8);
  const SourceFolder library = add_library("library-a", roots() / "lib");
  ASSERT_TRUE(spawn_scan_pass(pass_inputs({library}, /*by_watcher=*/false)).ok());
  ASSERT_TRUE(sink_->recorded().wait_for_count(4, std::chrono::seconds(20)));
  EXPECT_FALSE(control_->is_running().value());
  EXPECT_EQ(sent()[2], thumbnail_progress_json(1, 0));
}

// A pass records as scanned the libraries it walks and no other: the folder
// watcher asks for a rescan of a library whose watch came after its last
// scan began, so a library recorded without being walked would be rescanned
// when it is watched anew, a scan nobody asked for.
TEST_F(ScanPassTest, APassRecordsAsScannedOnlyTheLibrariesItWalks) {
  for (const char* folder : {"a", "b"}) qv::testing::write_test_jpeg(roots() / folder / "p.jpg", 8, 8);
  SourceFolder a = add_library("library-a", roots() / "a");
  SourceFolder b = add_library("library-b", roots() / "b", /*selected=*/false);
  const SourceFolder c = add_library("library-c", roots() / "c");  // in no pass
  const auto last_scan_runs = [&] {
    return std::vector<std::uint64_t>{control_->last_scan_run("library-a").value(),
                                      control_->last_scan_run("library-b").value(),
                                      control_->last_scan_run("library-c").value()};
  };

  auto first = pass_inputs({a, b}, /*by_watcher=*/false);
  const std::uint64_t first_run = first.run_id;
  ASSERT_TRUE(spawn_scan_pass(std::move(first)).ok());
  ASSERT_TRUE(sink_->recorded().wait_for_count(4, std::chrono::seconds(20)));
  ASSERT_FALSE(control_->is_running().value());
  EXPECT_EQ(last_scan_runs(), (std::vector<std::uint64_t>{first_run, 0, 0}));
  WatchCatchUp catch_up(control_);
  EXPECT_TRUE(catch_up.watch_added("library-a", a.path));
  EXPECT_FALSE(catch_up.watch_added("library-b", b.path));
  EXPECT_FALSE(catch_up.watch_added("library-c", c.path));

  // The next pass walks b alone: a keeps the run of the pass that walked it.
  a.selected = false;
  b.selected = true;
  auto second = pass_inputs({a, b}, /*by_watcher=*/false);
  const std::uint64_t second_run = second.run_id;
  ASSERT_TRUE(spawn_scan_pass(std::move(second)).ok());
  ASSERT_TRUE(sink_->recorded().wait_for_count(8, std::chrono::seconds(20)));
  ASSERT_FALSE(control_->is_running().value());
  EXPECT_NE(second_run, first_run);
  EXPECT_EQ(last_scan_runs(), (std::vector<std::uint64_t>{first_run, second_run, 0}));
}

}  // namespace
}  // namespace qv::indexing
