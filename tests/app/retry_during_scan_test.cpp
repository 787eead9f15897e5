// Retrying failed embedding jobs while a scan pass runs, through the
// dispatcher on real folders of generated JPEGs: the pass is held at its
// pause checkpoint between two libraries (paused from its own progress
// event), and the retry starts the run at once: a paused pass holds no write
// lock, so the run embeds the retried job (the tiny model, real worker
// processes) while the pass waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher_test_support.h"
#include "app/scan_commands.h"
#include "catalogue/embedding_jobs.h"
#include "core/ids.h"
#include "core/model_catalogue.h"
#include "indexing/embedding_run_start.h"
#include "indexing/search_activity.h"
#include "indexing/thumbnail_test_images.h"
#include "support/child_processes.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRetryDeadline = 60s;
constexpr const char* kProfile = "siglip2_base";

// Records events and calls a hook after each, on the sender's thread, so a
// test can act at an exact point of a background pass.
class HookedSink : public testing::RecordingEventSink {
 public:
  Status deliver(std::string_view channel, std::string_view payload) override {
    Status delivered = RecordingEventSink::deliver(channel, payload);
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(payload);
    return delivered;
  }
  void set_hook(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  std::size_t count_of(const std::string& type) const {
    std::size_t seen = 0;
    for (const auto& event : delivered()) seen += event.payload.rfind(R"({"type":")" + type + "\"", 0) == 0 ? 1 : 0;
    return seen;
  }
  std::vector<std::string> payloads_of(const std::string& type) const {
    std::vector<std::string> found;
    for (const auto& event : delivered()) {
      if (event.payload.rfind(R"({"type":")" + type + "\"", 0) == 0) found.push_back(event.payload);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::function<void(std::string_view)> hook_;
};

template <typename Condition>
bool wait_until(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kRetryDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::yield();
  }
  return condition();
}

class RetryDuringScan : public testing::DispatcherFixture {
 protected:
  RetryDuringScan() {
    children_before_ = testing::count_child_processes();
    context_ = database_only_context();
    context_.state = state_;
    context_.events = sink_;
    context_.indexing_control = scan_control_;
    context_.embedding_control = embedding_control_;
    context_.threads = threads_;
    context_.start_embedding_run = [this]() -> Result<EmbeddingRunSummary> {
      scan_running_at_start_ = scan_control_->is_running().value();
      ++starts_;
      if (!real_run_) return EmbeddingRunSummary{};
      return indexing::start_embedding_run(run_start());
    };
    dispatcher_ = std::make_unique<Dispatcher>(table_, context_, pool_);

    const fs::path models = fs::path(catalogue_.status().models_dir) / sanitize_storage_id(kProfile);
    fs::create_directories(models);
    fs::copy(testing::fixture_path("models/tiny-768"), models, fs::copy_options::recursive);
    testing::write_test_jpeg(root_a_ / "one.jpg", 40, 30);
    testing::write_test_jpeg(root_a_ / "sub" / "two.jpg", 30, 40);
    testing::write_test_jpeg(root_b_ / "three.jpg", 20, 20);
    std::string chosen = call("library_choose_folders",
                              R"({"paths":[")" + root_a_.string() + R"(",")" + root_b_.string() +
                                  R"("],"options":{"skipDuplicates":false,"ignoreTinyImages":false,"lowPowerMode":false}})");
    EXPECT_EQ(chosen.rfind("ok:", 0), 0u) << chosen;
  }

  ~RetryDuringScan() override {
    // Nothing may outlive the test: no pass, no run, no worker process.
    EXPECT_TRUE(wait_until([&] { return !scan_control_->is_running().value(); }));
    EXPECT_TRUE(wait_until([&] { return !embedding_control_->is_running().value(); }));
    EXPECT_TRUE(wait_until([&] { return testing::count_child_processes() == children_before_; }));
  }

  indexing::EmbeddingRunStart run_start() {
    indexing::EmbeddingRunStart start;
    start.app_state = state_;
    start.control = embedding_control_;
    start.database_status = catalogue_.status();
    start.services.events = sink_;
    start.services.vector_store = std::make_shared<vectors::VectorStore>(catalogue_.status().vector_store_dir);
    start.services.search_activity = std::make_shared<indexing::SearchActivity>();
    start.services.processor_count = [] { return std::optional<unsigned>(2); };  // one worker
    start.services.worker_options.executable = QV_COMMAND_HOST_PATH;
    start.services.worker_options.init_timeout = kRetryDeadline;
    start.services.receive_wait = 50ms;
    start.threads = threads_;
    return start;
  }

  // A whole pass over both libraries and its thumbnail stage.
  void scan_everything() {
    const std::size_t completed = sink_->count_of("scan_completed");
    ASSERT_EQ(call("indexing_start", "{}").rfind("ok:", 0), 0u);
    ASSERT_TRUE(wait_until([&] { return sink_->count_of("scan_completed") >= completed + 2; }));
    ASSERT_TRUE(wait_until([&] { return !scan_control_->is_running().value(); }));
  }

  // Starts a pass over both libraries and holds it at the pause checkpoint
  // before the second library: the pass pauses itself from the progress event
  // of the first.
  void start_pass_held_after_first_library() {
    std::atomic<bool> paused{false};
    sink_->set_hook([this, &paused](std::string_view payload) {
      if (payload.rfind(R"({"type":"scan_progress")", 0) == 0 && !paused.exchange(true)) {
        EXPECT_TRUE(scan_control_->pause().value());
      }
    });
    ASSERT_EQ(call("indexing_start", "{}").rfind("ok:", 0), 0u);
    ASSERT_TRUE(wait_until([&] { return scan_control_->snapshot().value().waiters == 1; }));
    sink_->set_hook(nullptr);
  }

  // An embedding job of `file`'s asset that failed and used up its tries:
  // no run takes it until it is retried. Answers the job id.
  std::string failed_job_of(const std::string& file) {
    auto conn = catalogue_.connect();
    auto asset = testing::dump_rows(conn, "SELECT asset_id FROM asset_locations WHERE path LIKE '%/" + file + "'");
    EXPECT_EQ(asset.size(), 1u);
    asset_ = asset.empty() ? std::string() : asset[0];
    std::string version;
    for (const auto& profile : builtin_model_profiles()) {
      if (profile.id == kProfile) version = profile.model_version;
    }
    const std::string job = catalogue::embedding_job_id({asset_, kProfile, version, "image"});
    testing::insert_job(conn, {.id = job, .asset_id = asset_, .status = "error", .attempts = 3,
                               .error = "failed to decode image"});
    return job;
  }

  std::vector<std::string> rows(const std::string& sql) {
    auto conn = catalogue_.connect();
    return testing::dump_rows(conn, sql);
  }

  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>();
  std::shared_ptr<HookedSink> sink_ = std::make_shared<HookedSink>();
  std::shared_ptr<indexing::IndexingControl> scan_control_ = std::make_shared<indexing::IndexingControl>();
  std::shared_ptr<indexing::EmbeddingControl> embedding_control_ = std::make_shared<indexing::EmbeddingControl>();
  std::atomic<int> starts_{0};
  std::atomic<bool> scan_running_at_start_{false};
  bool real_run_ = false;
  std::string asset_;
  std::size_t children_before_ = 0;
  std::shared_ptr<ThreadGroup> threads_ = std::make_shared<ThreadGroup>();
  CommandContext context_;
  testing::TempDir folders_;
  fs::path root_a_ = folders_.path() / "a";
  fs::path root_b_ = folders_.path() / "b";
};

TEST_F(RetryDuringScan, ARetryDuringAPausedPassStartsTheRunAtOnceAndItEmbedsTheRetriedJob) {
  real_run_ = true;
  scan_everything();
  const std::string job = failed_job_of("one.jpg");
  ASSERT_NE(call("errors_list", "{}").find("\"job:" + job + "\""), std::string::npos);

  start_pass_held_after_first_library();
  std::string answer = call("errors_retry", R"({"ids":["job:)" + job + R"("]})");
  ASSERT_EQ(answer.rfind("ok:[", 0), 0u) << answer;
  EXPECT_EQ(answer.find(job), std::string::npos) << answer;
  EXPECT_EQ(starts_.load(), 1);
  EXPECT_TRUE(scan_running_at_start_.load());

  // The run ends while the pass is still held at its pause.
  ASSERT_TRUE(wait_until([&] { return sink_->count_of("embedding_completed") == 1; }));
  EXPECT_TRUE(scan_control_->snapshot().value().paused);
  const auto completed = sink_->payloads_of("embedding_completed");
  EXPECT_NE(completed[0].find(R"("status":"completed")"), std::string::npos) << completed[0];
  EXPECT_EQ(rows("SELECT status FROM embeddings WHERE asset_id = '" + asset_ + "'"),
            (std::vector<std::string>{"ready"}));
  EXPECT_EQ(rows("SELECT status FROM index_jobs WHERE id = '" + job + "'"), (std::vector<std::string>{"completed"}));
  EXPECT_EQ(call("errors_list", "{}").find(job), std::string::npos);

  // The pass then goes on to its end and starts nothing more.
  const std::size_t scans_completed = sink_->count_of("scan_completed");
  ASSERT_EQ(call("indexing_resume", "{}").rfind("ok:", 0), 0u);
  ASSERT_TRUE(wait_until([&] { return sink_->count_of("scan_completed") == scans_completed + 2; }));
  ASSERT_TRUE(wait_until([&] { return !scan_control_->is_running().value(); }));
  EXPECT_EQ(starts_.load(), 1);
}

TEST_F(RetryDuringScan, OnlyJobRetriesStartARun) {
  scan_everything();
  start_pass_held_after_first_library();
  // A plain error item or an empty list starts no run, now or when the pass ends.
  ASSERT_EQ(call("errors_retry", R"({"ids":[]})").rfind("ok:", 0), 0u);
  ASSERT_EQ(call("errors_retry", R"({"ids":["unknown-error-item"]})").rfind("ok:", 0), 0u);
  const std::size_t scans_completed = sink_->count_of("scan_completed");
  ASSERT_EQ(call("indexing_resume", "{}").rfind("ok:", 0), 0u);
  ASSERT_TRUE(wait_until([&] { return sink_->count_of("scan_completed") == scans_completed + 2; }));
  ASSERT_TRUE(wait_until([&] { return !scan_control_->is_running().value(); }));
  EXPECT_EQ(starts_.load(), 0);
  // With no pass running, a job retry starts the run at once too.
  const std::string job = failed_job_of("two.jpg");
  ASSERT_EQ(call("errors_retry", R"({"ids":["job:)" + job + R"("]})").rfind("ok:", 0), 0u);
  EXPECT_EQ(starts_.load(), 1);
  EXPECT_FALSE(scan_running_at_start_.load());
}

}  // namespace
}  // namespace qv::app
