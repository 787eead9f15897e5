// The scan commands and the error retry through the dispatcher, on real
// folders of generated JPEGs: a whole pass with its thumbnails, the start
// while a scan runs, pause and resume, and which stage a retry starts.
#include "app/scan_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/dispatcher_test_support.h"
#include "core/ids.h"
#include "core/records/json_text.h"
#include "indexing/thumbnail_test_images.h"
#include "support/gate.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using testing::RecordingEventSink;

// Passes every event on, but holds the scan pass at its first progress report
// until the gate opens: the pass stores nothing before it has reported.
class ProgressHeldSink : public state::EventSink {
 public:
  ProgressHeldSink(std::shared_ptr<state::EventSink> next, testing::Gate& gate) : next_(std::move(next)), gate_(gate) {}

  Status deliver(std::string_view channel, std::string_view payload_json) override {
    if (payload_json.starts_with(R"({"type":"scan_progress")")) (void)gate_.wait();
    return next_->deliver(channel, payload_json);
  }

 private:
  std::shared_ptr<state::EventSink> next_;
  testing::Gate& gate_;
};

class ScanCommands : public testing::DispatcherFixture {
 protected:
  ScanCommands() {
    context_ = database_only_context();
    context_.state = state_;
    context_.events = sink_;
    context_.indexing_control = control_;
    context_.threads = threads_;
    context_.embedding_control = std::make_shared<indexing::EmbeddingControl>();
    context_.start_embedding_run = [this]() -> Result<EmbeddingRunSummary> {
      ++runs_started_;
      return EmbeddingRunSummary{};
    };
    dispatcher_ = std::make_unique<Dispatcher>(table_, context_, pool_);
    testing::write_test_jpeg(root_a_ / "one.jpg", 40, 30);
    testing::write_test_jpeg(root_a_ / "sub" / "two.jpg", 30, 40);
    testing::write_test_jpeg(root_b_ / "three.jpg", 20, 20);
    std::string chosen = call("library_choose_folders",
                              R"({"paths":[")" + root_a_.string() + R"(",")" + root_b_.string() +
                                  R"("],"options":{"skipDuplicates":false,"ignoreTinyImages":false,"lowPowerMode":true}})");
    EXPECT_EQ(chosen.rfind("ok:", 0), 0u) << chosen;
  }

  // Waits until an event whose payload begins with `prefix` has arrived.
  bool wait_for_event(const std::string& prefix, std::size_t at_least = 1) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t seen = 0;
      for (const auto& event : sink_->delivered()) seen += event.payload.rfind(prefix, 0) == 0 ? 1 : 0;
      if (seen >= at_least) return true;
      std::this_thread::yield();
    }
    return false;
  }

  bool wait_until_idle() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!control_->is_running().value()) return true;
      std::this_thread::yield();
    }
    return false;
  }

  std::vector<std::string> rows(const std::string& sql) {
    auto conn = catalogue_.connect();
    return testing::dump_rows(conn, sql);
  }

  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>();
  std::shared_ptr<RecordingEventSink> sink_ = std::make_shared<RecordingEventSink>();
  std::shared_ptr<indexing::IndexingControl> control_ = std::make_shared<indexing::IndexingControl>();
  std::atomic<int> runs_started_{0};
  std::shared_ptr<ThreadGroup> threads_ = std::make_shared<ThreadGroup>();
  CommandContext context_;
  testing::TempDir folders_;
  fs::path root_a_ = folders_.path() / "a";
  fs::path root_b_ = folders_.path() / "b";
  std::string id_a_ = make_library_id(root_a_.string());
  std::string id_b_ = make_library_id(root_b_.string());
};

TEST_F(ScanCommands, StartScansTheChosenLibraryAndMakesThumbnails) {
  std::string answer = call("indexing_start", R"({"libraryIds":[")" + id_a_ + R"("]})");
  ASSERT_EQ(answer.rfind("ok:", 0), 0u) << answer;
  // The started library shows as scanned, the other keeps its status.
  EXPECT_NE(answer.find(R"("id":")" + id_a_ + R"(","name":"a","path":")" + root_a_.string() +
                        R"(","sizeLabel":"Scanning","selected":true,"status":"indexing")"),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find(R"("sizeLabel":"Scanning","selected":true,"status":"queued")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("isPaused":false)"), std::string::npos) << answer;

  // The pass, then its thumbnail stage, each announce a new library state.
  ASSERT_TRUE(wait_for_event(R"({"type":"scan_completed")", 2));
  ASSERT_TRUE(wait_until_idle());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM thumbnails WHERE status = 'ready'"), (std::vector<std::string>{"2"}));
  auto state = state_->snapshot_library_state().value();
  EXPECT_EQ(state.indexing_summary.discovered, 2u);
  EXPECT_EQ(state.indexing_summary.thumbnails, 2u);

  EXPECT_EQ(call("library_rescan_folder", R"({"libraryId":"library-none"})"), "err:library not found");
  // An empty id list starts nothing.
  EXPECT_EQ(call("indexing_start", R"({"libraryIds":[]})"), "ok:" + qv::to_json_text(state_->snapshot_library_state().value()));
  EXPECT_FALSE(control_->is_running().value());
}

TEST_F(ScanCommands, ALibraryHoldingTheDataFolderIsScannedWithoutIt) {
  // The catalogue's folder (catalogue, thumbnails) lies inside this library.
  const fs::path root = catalogue_.dir();
  ASSERT_TRUE(fs::is_directory(catalogue_.data_dir()));
  testing::write_test_jpeg(root / "photo.jpg", 40, 30);
  testing::write_test_jpeg(catalogue_.data_dir() / "kept by the program.jpg", 40, 30);
  std::string chosen = call("library_choose_folders", R"({"paths":[")" + root.string() +
                                                          R"("],"options":{"skipDuplicates":false,"ignoreTinyImages":false,"lowPowerMode":true}})");
  ASSERT_EQ(chosen.rfind("ok:", 0), 0u) << chosen;
  const std::string id = make_library_id(root.string());
  for (std::size_t pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    ASSERT_EQ(call("indexing_start", R"({"libraryIds":[")" + id + R"("]})").rfind("ok:", 0), 0u);
    // The pass, then its thumbnail stage, each announce a new library state.
    ASSERT_TRUE(wait_for_event(R"({"type":"scan_completed")", 2 * pass));
    ASSERT_TRUE(wait_until_idle());
  }
  // The first pass's stage wrote a thumbnail into the data folder; the second
  // pass did not take it, nor anything else of the program's, for a picture
  // of the library.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM thumbnails WHERE status = 'ready'"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(rows("SELECT path FROM asset_locations WHERE library_id = '" + id + "'"),
            (std::vector<std::string>{(root / "photo.jpg").string()}));
}

TEST_F(ScanCommands, StartWhileAScanRunsQueuesNothing) {
  auto claimed = control_->begin_run().value();
  ASSERT_TRUE(claimed.has_value());
  const std::string before = qv::to_json_text(state_->snapshot_library_state().value());
  EXPECT_EQ(call("indexing_start", "{}"), "ok:" + before);
  EXPECT_EQ(call("library_rescan_folder", R"({"libraryId":")" + id_b_ + R"("})"), "ok:" + before);
  EXPECT_TRUE(rows("SELECT id FROM index_jobs WHERE job_type = 'scan_library'").empty());

  // Pause and resume while "running": control, state and event follow.
  ASSERT_TRUE(state_->update([](AppStateData& d) { d.source_folders[0].status = "indexing"; }).ok());
  std::string paused = call("indexing_pause", "{}");
  EXPECT_NE(paused.find(R"("isPaused":true)"), std::string::npos) << paused;
  EXPECT_TRUE(control_->snapshot().value().paused);
  EXPECT_EQ(state_->snapshot_library_state().value().source_folders[0].status, "paused");
  std::string resumed = call("indexing_resume", "{}");
  EXPECT_NE(resumed.find(R"("isPaused":false)"), std::string::npos) << resumed;
  EXPECT_FALSE(control_->snapshot().value().paused);
  EXPECT_EQ(state_->snapshot_library_state().value().source_folders[0].status, "indexing");
  auto events = sink_->delivered();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, R"({"type":"scan_status_changed","status":"paused","isPaused":true})");
  EXPECT_EQ(events[1].payload, R"({"type":"scan_status_changed","status":"indexing","isPaused":false})");
  ASSERT_TRUE(control_->finish_run(*claimed).ok());

  // With no scan running, resume leaves "paused" folders as they are.
  call("indexing_pause", "{}");
  call("indexing_resume", "{}");
  EXPECT_EQ(state_->snapshot_library_state().value().source_folders[0].status, "paused");
}

// Folder B chosen while A's pass runs, then started: one pass at a time, so
// the start answers the state as it is and starts no second pass, but B is
// scanned as soon as A's pass has ended, not by the periodic rescan ten
// minutes later.
TEST_F(ScanCommands, ALibraryAskedForWhileAPassRunsIsScannedRightAfterIt) {
  testing::Gate pass_may_report;
  context_.events = std::make_shared<ProgressHeldSink>(sink_, pass_may_report);
  dispatcher_ = std::make_unique<Dispatcher>(table_, context_, pool_);
  const std::string ids_a = R"({"libraryIds":[")" + id_a_ + R"("]})";
  const std::string ids_b = R"({"libraryIds":[")" + id_b_ + R"("]})";

  ASSERT_EQ(call("indexing_start", ids_a).rfind("ok:", 0), 0u);
  // A's pass is held at its first report: it runs on.
  ASSERT_TRUE(control_->is_running().value());
  const std::string during = qv::to_json_text(state_->snapshot_library_state().value());
  EXPECT_EQ(call("indexing_start", ids_b), "ok:" + during);
  EXPECT_EQ(call("indexing_start", ids_b), "ok:" + during);  // asked twice, scanned once
  EXPECT_EQ(control_->snapshot().value().generation, 1u) << "a second pass started beside the first";
  EXPECT_EQ(rows("SELECT id FROM index_jobs WHERE job_type = 'scan_library'"),
            (std::vector<std::string>{"scan-" + id_a_}));

  pass_may_report.open();
  const auto b_done = [&] {
    return rows("SELECT status FROM index_jobs WHERE id = 'scan-" + id_b_ + "'") ==
               std::vector<std::string>{"completed"} &&
           rows("SELECT COUNT(*) FROM thumbnails WHERE status = 'ready'") == std::vector<std::string>{"3"} &&
           !control_->is_running().value();
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!b_done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(b_done()) << "B was not scanned after A's pass";
  EXPECT_EQ(rows("SELECT path FROM asset_locations WHERE library_id = '" + id_b_ + "'"),
            (std::vector<std::string>{(root_b_ / "three.jpg").string()}));
  // A's pass, then B's: the two asks made one pass.
  EXPECT_EQ(control_->snapshot().value().generation, 2u);
  // The stages of both passes have announced their states.
  ASSERT_TRUE(wait_for_event(R"({"type":"scan_completed")", 4));
}

// A pause asked for while nothing runs stays on the summary until the next
// scan starts: that scan runs unpaused, and its answer and the stored summary
// say so from the start, before its pass has stored anything of its own.
TEST_F(ScanCommands, AScanStartedAfterAPauseWhileIdleIsNotPaused) {
  testing::Gate pass_may_report;
  context_.events = std::make_shared<ProgressHeldSink>(sink_, pass_may_report);
  dispatcher_ = std::make_unique<Dispatcher>(table_, context_, pool_);

  std::string paused = call("indexing_pause", "{}");
  EXPECT_NE(paused.find(R"("isPaused":true)"), std::string::npos) << paused;
  ASSERT_TRUE(state_->snapshot_library_state().value().indexing_summary.is_paused);

  std::string started = call("indexing_start", "{}");
  const bool stored_paused = state_->snapshot_library_state().value().indexing_summary.is_paused;
  const bool control_paused = control_->snapshot().value().paused;
  pass_may_report.open();
  ASSERT_EQ(started.rfind("ok:", 0), 0u) << started;
  EXPECT_NE(started.find(R"("isPaused":false)"), std::string::npos) << started;
  EXPECT_FALSE(stored_paused);
  EXPECT_FALSE(control_paused);

  // The pass and its thumbnail stage run to their end.
  ASSERT_TRUE(wait_for_event(R"({"type":"scan_completed")", 2));
  ASSERT_TRUE(wait_until_idle());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM thumbnails WHERE status = 'ready'"), (std::vector<std::string>{"3"}));
  EXPECT_FALSE(state_->snapshot_library_state().value().indexing_summary.is_paused);
}

TEST_F(ScanCommands, RetryStartsTheStageItsIdsName) {
  ASSERT_EQ(call("indexing_start", "{}").rfind("ok:", 0), 0u);
  ASSERT_TRUE(wait_for_event(R"({"type":"scan_completed")", 2));
  ASSERT_TRUE(wait_until_idle());
  auto asset = rows("SELECT asset_id FROM thumbnails ORDER BY asset_id LIMIT 1");
  ASSERT_EQ(asset.size(), 1u);
  {
    auto conn = catalogue_.connect();
    testing::exec_ok(conn, "UPDATE thumbnails SET status = 'error' WHERE asset_id = '" + asset[0] + "'");
    testing::insert_job(conn, {.id = "job-x", .asset_id = asset[0], .status = "error", .attempts = 1,
                               .error = "failed to decode image"});
  }
  const std::size_t completed_before = 2;

  // Nothing named: the list, nothing started.
  std::string listed = call("errors_retry", R"({"ids":[]})");
  EXPECT_NE(listed.find("thumbnail:" + asset[0]), std::string::npos) << listed;
  EXPECT_EQ(runs_started_.load(), 0);

  // A "job:" id starts the run, not the thumbnail stage.
  std::string after_job = call("errors_retry", R"({"ids":["job:job-x"]})");
  EXPECT_EQ(after_job.find("job:job-x"), std::string::npos) << after_job;
  EXPECT_EQ(runs_started_.load(), 1);
  EXPECT_EQ(rows("SELECT status || ',' || attempts FROM index_jobs WHERE id = 'job-x'"),
            (std::vector<std::string>{"queued,0"}));

  // A "thumbnail:" id makes the thumbnail again, and starts no run.
  call("errors_retry", R"({"ids":["thumbnail:)" + asset[0] + R"("]})");
  ASSERT_TRUE(wait_for_event(R"({"type":"scan_completed")", completed_before + 1));
  EXPECT_EQ(runs_started_.load(), 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rows("SELECT status FROM thumbnails WHERE asset_id = '" + asset[0] + "'") != std::vector<std::string>{"ready"} &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(rows("SELECT status FROM thumbnails WHERE asset_id = '" + asset[0] + "'"),
            (std::vector<std::string>{"ready"}));
}

}  // namespace
}  // namespace qv::app
