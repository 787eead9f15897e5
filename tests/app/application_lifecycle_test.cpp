// The application's background work over its whole life, on real data
// folders, real JPEGs, the tiny shipped model and real worker processes (the
// command host in its worker role): a restart resumes the embedding run, the
// folder watcher brings new files into the catalogue, and shutdown stops and
// joins whatever is running, the watcher included.
#include "app/application.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

#include "app/application_test_support.h"
#include "app/dispatcher_test_support.h"
#include "core/ids.h"
#include "indexing/thumbnail_test_images.h"
#include "model_download/model_manifest.h"
#include "model_download/scoped_env.h"
#include "support/child_processes.h"
#include "support/gate.h"
#include "support/model_server.h"
#include "support/recording_event_sink.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::AnswerLog;
using qv::testing::AppFolders;
using qv::testing::RecordingEventSink;
using qv::testing::sql_count;

constexpr auto kLifecycleDeadline = 120s;

// Waits until `done()` holds, re-checking whenever an event arrives (and at
// least every 100 ms); false when `timeout` passed first.
template <typename Condition>
bool wait_until(const RecordingEventSink& sink, Condition done, std::chrono::milliseconds timeout = kLifecycleDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t seen = sink.delivered().size();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    (void)sink.wait_for_count(seen + 1, 100ms);
  }
}

std::size_t count_payloads(const RecordingEventSink& sink, const std::string& type) {
  std::size_t count = 0;
  for (const auto& event : sink.delivered()) {
    count += event.payload.find("\"type\":\"" + type + "\"") != std::string::npos ? 1 : 0;
  }
  return count;
}

std::string last_payload(const RecordingEventSink& sink, const std::string& type) {
  std::string last;
  for (const auto& event : sink.delivered()) {
    if (event.payload.find("\"type\":\"" + type + "\"") != std::string::npos) last = event.payload;
  }
  return last;
}

// How many inotify instances this process holds.
std::size_t count_inotify_instances() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    const fs::path target = fs::read_symlink(entry.path(), ignored);
    count += target.string() == "anon_inode:inotify" ? 1 : 0;
  }
  return count;
}

// A folder watcher clock that moves only when told.
class ManualWatchClock {
 public:
  indexing::WatchClock::time_point now() const { return start_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(std::chrono::milliseconds by) { offset_ += std::chrono::nanoseconds(by).count(); }

 private:
  const indexing::WatchClock::time_point start_ = indexing::WatchClock::now();
  std::atomic<std::int64_t> offset_{0};
};

// Holds the thread that sends the first "scan_progress" (the scan pass, in
// the middle of its walk) until the test lets it go on.
class FirstScanProgressHold : public state::EventSink {
 public:
  Status deliver(std::string_view, std::string_view payload_json) override {
    if (payload_json.find(R"("type":"scan_progress")") != std::string_view::npos && !held_.exchange(true)) {
      reached.open();
      EXPECT_TRUE(may_go_on.wait());
    }
    return ok_status();
  }

  qv::testing::Gate reached;
  qv::testing::Gate may_go_on;

 private:
  std::atomic<bool> held_{false};
};

class ApplicationLifecycle : public ::testing::Test {
 protected:
  ApplicationLifecycle() { folders_.ship_default_model(); }

  ApplicationOptions options() const {
    ApplicationOptions options = folders_.options(&lines_);
    options.embedding_worker_executable = QV_COMMAND_HOST_PATH;
    options.shutdown_wait = 20s;
    return options;
  }

  // An application with `sink` attached before its set-up ran; its folder
  // watcher runs on `watch_clock` when one is given.
  std::unique_ptr<Application> start(const std::shared_ptr<RecordingEventSink>& sink, SetupOutcome* outcome = nullptr,
                                     std::shared_ptr<ManualWatchClock> watch_clock = nullptr) {
    ApplicationOptions with_clock = options();
    if (watch_clock) with_clock.watcher_clock = [watch_clock] { return watch_clock->now(); };
    auto application = std::make_unique<Application>(std::move(with_clock));
    application->events()->attach(sink);
    auto setup = application->setup();
    EXPECT_TRUE(setup.ok()) << setup.error();
    if (setup.ok() && outcome != nullptr) *outcome = *setup;
    return application;
  }

  std::string call(Application& application, const std::string& name, const std::string& arguments) {
    const int id = next_id_++;
    application.dispatcher().handle_command(name, arguments, answers_.responder(id));
    return answers_.wait(id);
  }

  // Chooses `roots` as the libraries and scans them through the commands, up
  // to the end of the thumbnail stage.
  void choose_and_scan(Application& application, const RecordingEventSink& sink, const std::vector<fs::path>& roots) {
    std::string paths;
    for (const fs::path& root : roots) paths += (paths.empty() ? "\"" : ",\"") + root.string() + "\"";
    const std::string chosen =
        call(application, "library_choose_folders",
             R"({"paths":[)" + paths +
                 R"(],"options":{"skipDuplicates":false,"ignoreTinyImages":false,"lowPowerMode":false}})");
    ASSERT_EQ(chosen.rfind("ok:", 0), 0u) << chosen;
    const std::size_t before = count_payloads(sink, "scan_completed");
    const std::string started = call(application, "indexing_start", "{}");
    ASSERT_EQ(started.rfind("ok:", 0), 0u) << started;
    // The pass and then its thumbnail stage each announce the new state.
    ASSERT_TRUE(wait_until(sink, [&] { return count_payloads(sink, "scan_completed") >= before + 2; }));
  }

  // Chooses and scans the library in a run of the program that ends before
  // the test starts its own.
  void scan_in_an_earlier_run() {
    auto sink = std::make_shared<RecordingEventSink>();
    auto application = start(sink);
    choose_and_scan(*application, *sink, {library_});
  }

  std::int64_t count(const std::string& sql) {
    auto conn = folders_.connect();
    return sql_count(conn, sql);
  }

  // Waits until the folder watcher has run two whole rounds from now, so that
  // it has acted on everything before (a root check asked for included).
  static void settle(const Application& application) {
    ASSERT_NE(application.library_watcher(), nullptr);
    const auto* watcher = application.library_watcher();
    ASSERT_TRUE(watcher->wait_for_rounds(watcher->rounds() + 2, 20s));
  }

  static std::uint64_t scans_started(Application& application) {
    return application.indexing_control()->snapshot().value().generation;
  }

  std::string choose(Application& application, const fs::path& root) {
    return call(application, "library_choose_folders",
                R"({"paths":[")" + root.string() +
                    R"("],"options":{"skipDuplicates":false,"ignoreTinyImages":false,"lowPowerMode":false}})");
  }

  AppFolders folders_;
  mutable qv::testing::RecordedLines lines_;
  AnswerLog answers_;
  int next_id_ = 1;
  fs::path library_ = folders_.root() / "library";
};

TEST_F(ApplicationLifecycle, ARestartWithPendingAssetsAndAReadyModelRunsTheEmbeddingRunToItsEnd) {
  for (int i = 0; i < 3; ++i) qv::testing::write_test_jpeg(library_ / ("photo-" + std::to_string(i) + ".jpg"), 48, 32);
  {
    auto sink = std::make_shared<RecordingEventSink>();
    SetupOutcome first;
    auto application = start(sink, &first);
    EXPECT_FALSE(first.embedding_run_started);  // nothing pending yet
    choose_and_scan(*application, *sink, {library_});
    EXPECT_EQ(count_payloads(*sink, "embedding_completed"), 0u);  // the scan alone embeds nothing
  }
  ASSERT_EQ(count("SELECT COUNT(*) FROM assets"), 3);
  ASSERT_EQ(count("SELECT COUNT(*) FROM embeddings"), 0);

  auto sink = std::make_shared<RecordingEventSink>();
  SetupOutcome outcome;
  auto application = start(sink, &outcome);
  EXPECT_TRUE(outcome.embedding_resume_due);
  EXPECT_TRUE(outcome.embedding_run_started);
  // The run starts from the set-up alone: no command is sent.
  ASSERT_TRUE(wait_until(*sink, [&] { return count_payloads(*sink, "embedding_completed") == 1; }));
  const std::string completed = last_payload(*sink, "embedding_completed");
  EXPECT_NE(completed.find("\"status\":\"completed\""), std::string::npos) << completed;
  EXPECT_NE(completed.find("\"completed\":3"), std::string::npos) << completed;
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE status = 'ready'"), 3);
  EXPECT_EQ(application->shutdown(), 0u);
  EXPECT_EQ(qv::testing::count_child_processes(), 0u);
}

// Without a shipped model: the model comes from the loopback release service.
class ApplicationWithoutModel : public ApplicationLifecycle {
 protected:
  ApplicationWithoutModel() { fs::remove_all(folders_.resource_dir() / "models"); }
};

TEST_F(ApplicationWithoutModel, AModelDownloadThatEndsReadyStartsTheEmbeddingOfTheWaitingAssets) {
  // The tiny model's files, served as the default profile's release.
  qv::testing::ModelServer server;
  std::string manifest = R"({"profileId":"siglip2_base","modelVersion":"v1","files":[)";
  bool first = true;
  for (const auto& entry : fs::directory_iterator(qv::testing::fixture_path("models/tiny-768"))) {
    const std::string name = entry.path().filename().string();
    const std::string content = qv::testing::read_file(entry.path());
    server.serve("/releases/siglip2_base/" + name, qv::testing::ServedFile(content));
    manifest += (first ? "" : ",") + std::string(R"({"path":")") + name + R"(","sizeBytes":)" +
                std::to_string(content.size()) + "}";
    first = false;
  }
  server.serve("/releases/siglip2_base/latest.json", qv::testing::ServedFile(manifest + "]}"));
  qv::testing::ScopedEnv base(model_download::kManifestBaseUrlVariable, server.url("/releases"));
  qv::testing::ScopedEnv url(model_download::kManifestUrlVariable, std::nullopt);

  for (int i = 0; i < 3; ++i) qv::testing::write_test_jpeg(library_ / ("photo-" + std::to_string(i) + ".jpg"), 48, 32);
  auto sink = std::make_shared<RecordingEventSink>();
  SetupOutcome outcome;
  auto application = start(sink, &outcome);
  EXPECT_FALSE(outcome.embedding_run_started);
  choose_and_scan(*application, *sink, {library_});
  ASSERT_EQ(count("SELECT COUNT(*) FROM assets"), 3);
  EXPECT_EQ(count_payloads(*sink, "embedding_completed"), 0u) << "no model yet: nothing embedded";

  // Only the download is asked for, as by a page that is not looking; the
  // back end itself goes on to embed the waiting assets.
  const std::string started = call(*application, "models_start_download", "{}");
  ASSERT_NE(started.find(R"("status":"queued")"), std::string::npos) << started;
  ASSERT_TRUE(wait_until(*sink, [&] { return count_payloads(*sink, "embedding_completed") == 1; }))
      << "last download status: " << last_payload(*sink, "model_download_progress");
  const std::string completed = last_payload(*sink, "embedding_completed");
  EXPECT_NE(completed.find("\"status\":\"completed\""), std::string::npos) << completed;
  EXPECT_NE(completed.find("\"completed\":3"), std::string::npos) << completed;
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE status = 'ready'"), 3);
  EXPECT_EQ(application->shutdown(), 0u);
}

// Work a closed run left unfinished is taken up by the next start at once,
// with the watcher's clock never moved: not by the periodic rescan 600 s
// later. A window closed during a library's first scan leaves its job
// running, which the next start re-queues and scans; a run closed while its
// thumbnails were being made leaves assets without one, which the next start
// makes, scanning nothing. (No model: nothing is embedded meanwhile.)
TEST_F(ApplicationWithoutModel, ARestartResumesAnInterruptedScanAndTheMissingThumbnailsAtOnce) {
  constexpr int kFiles = 260;  // the walk reports its progress at 250 files
  for (int i = 0; i < kFiles; ++i) {
    qv::testing::write_test_jpeg(library_ / ("photo-" + std::to_string(i) + ".jpg"), 16, 12);
  }
  {
    auto application = start(std::make_shared<RecordingEventSink>());
    auto hold = std::make_shared<FirstScanProgressHold>();
    application->events()->attach(hold);
    ASSERT_EQ(choose(*application, library_).rfind("ok:", 0), 0u);
    ASSERT_EQ(call(*application, "indexing_start", "{}").rfind("ok:", 0), 0u);
    ASSERT_TRUE(hold->reached.wait());
    // The window closes while the pass is in the middle of its walk.
    auto closing = std::async(std::launch::async, [&] { return application->shutdown(); });
    const auto closed = [&] { return !application->indexing_control()->begin_run().ok(); };
    const auto deadline = std::chrono::steady_clock::now() + kLifecycleDeadline;
    while (!closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(closed());
    hold->may_go_on.open();
    EXPECT_EQ(closing.get(), 0u);
  }
  ASSERT_EQ(count("SELECT COUNT(*) FROM index_jobs WHERE job_type = 'scan_library' AND status = 'running'"), 1);
  ASSERT_EQ(count("SELECT COUNT(*) FROM assets"), 0);

  const std::string all_thumbnails_ready =
      "SELECT COUNT(*) FROM thumbnails WHERE status = 'ready'";
  {
    auto clock = std::make_shared<ManualWatchClock>();
    auto sink = std::make_shared<RecordingEventSink>();
    auto application = start(sink, nullptr, clock);
    ASSERT_TRUE(wait_until(*sink, [&] {
      return count("SELECT COUNT(*) FROM assets") == kFiles && count(all_thumbnails_ready) == kFiles;
    })) << "assets: " << count("SELECT COUNT(*) FROM assets");
    ASSERT_TRUE(wait_until(*sink, [&] { return !application->indexing_control()->is_running().value(); }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM index_jobs WHERE job_type = 'scan_library' AND status = 'completed'"), 1);
    EXPECT_EQ(scans_started(*application), 1u);
    EXPECT_EQ(application->shutdown(), 0u);
  }

  // The thumbnail stage was cut short: a hundred assets have none.
  {
    auto conn = folders_.connect();
    qv::testing::run_sql(conn, "DELETE FROM thumbnails WHERE asset_id IN (SELECT id FROM assets ORDER BY id LIMIT 100)");
  }
  auto clock = std::make_shared<ManualWatchClock>();
  auto sink = std::make_shared<RecordingEventSink>();
  auto application = start(sink, nullptr, clock);
  ASSERT_TRUE(wait_until(*sink, [&] { return count(all_thumbnails_ready) == kFiles; }))
      << "thumbnails: " << count(all_thumbnails_ready);
  EXPECT_EQ(scans_started(*application), 0u);
  EXPECT_EQ(application->shutdown(), 0u);
}

TEST_F(ApplicationLifecycle, AFileCreatedInALibraryReachesTheCatalogueThroughTheWatcherUntilShutdown) {
  qv::testing::write_test_jpeg(library_ / "first.jpg", 40, 30);
  scan_in_an_earlier_run();
  ASSERT_EQ(count("SELECT COUNT(*) FROM assets"), 1);

  const std::size_t inotify_before = count_inotify_instances();
  auto sink = std::make_shared<RecordingEventSink>();
  auto application = start(sink);
  ASSERT_NE(application->library_watcher(), nullptr);
  // The watcher's first round has checked the roots and watches the library.
  ASSERT_TRUE(application->library_watcher()->wait_for_rounds(1, 20s));
  EXPECT_EQ(count_inotify_instances(), inotify_before + 1);

  qv::testing::write_test_jpeg(library_ / "second.jpg", 40, 30);
  ASSERT_TRUE(wait_until(*sink, [&] { return count("SELECT COUNT(*) FROM assets") == 2; }, 60s));
  EXPECT_GT(count("SELECT COUNT(*) FROM library_watch_events WHERE status = 'pending'"), 0);
  // The rescan ran as a watcher pass and then made the new thumbnails.
  ASSERT_TRUE(wait_until(*sink, [&] {
    return count("SELECT COUNT(*) FROM thumbnails WHERE status = 'ready'") == count("SELECT COUNT(*) FROM assets") &&
           !application->indexing_control()->is_running().value();
  }));

  EXPECT_EQ(application->shutdown(), 0u);
  EXPECT_EQ(application->library_watcher(), nullptr);
  // The watcher's thread is joined and its change notifications are closed.
  EXPECT_EQ(count_inotify_instances(), inotify_before);
  EXPECT_EQ(application->threads()->running(), 0u);
}

// Choosing folders on the wizard's first step starts no work: the scan comes
// with "Start indexing", after the user picked the options. The folder is
// watched from the choice on all the same.
TEST_F(ApplicationLifecycle, ChoosingAFolderWatchesItAtOnceAndScansNothingUntilIndexingStarts) {
  auto clock = std::make_shared<ManualWatchClock>();
  auto sink = std::make_shared<RecordingEventSink>();
  auto application = start(sink, nullptr, clock);
  settle(*application);
  qv::testing::write_test_jpeg(library_ / "there-before.jpg", 40, 30);
  const std::string chosen = choose(*application, library_);
  ASSERT_EQ(chosen.rfind("ok:", 0), 0u) << chosen;
  settle(*application);  // the root check the choice asked for has run
  clock->advance(14s);   // well past a rescan's 2 s, short of the next 15 s check
  settle(*application);
  EXPECT_EQ(scans_started(*application), 0u);
  EXPECT_EQ(count_payloads(*sink, "scan_completed"), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);

  // Watched already: a file written now is seen, long before the next check.
  const fs::path after = library_ / "after-the-choice.jpg";
  qv::testing::write_test_jpeg(after, 40, 30);
  EXPECT_TRUE(wait_until(*sink, [&] {
    return count("SELECT COUNT(*) FROM library_watch_events WHERE path = '" + after.string() + "'") > 0;
  }));

  const std::string started = call(*application, "indexing_start", "{}");
  ASSERT_EQ(started.rfind("ok:", 0), 0u) << started;
  EXPECT_TRUE(wait_until(*sink, [&] { return count("SELECT COUNT(*) FROM assets") == 2; }));
  ASSERT_TRUE(wait_until(*sink, [&] { return !application->indexing_control()->is_running().value(); }));
  EXPECT_EQ(application->shutdown(), 0u);
}

// A file added right after the wizard's scan is caught by the watch the
// choice put in place, 2 s (of the watcher's clock) after it was written,
// not at the periodic rescan 10 minutes later.
TEST_F(ApplicationLifecycle, AFileAddedRightAfterTheWizardsScanIsCaughtWithinSeconds) {
  qv::testing::write_test_jpeg(library_ / "there-before.jpg", 40, 30);
  auto clock = std::make_shared<ManualWatchClock>();
  auto sink = std::make_shared<RecordingEventSink>();
  auto application = start(sink, nullptr, clock);
  choose_and_scan(*application, *sink, {library_});
  ASSERT_EQ(count("SELECT COUNT(*) FROM assets"), 1);
  settle(*application);

  const fs::path added = library_ / "added-right-after.jpg";
  qv::testing::write_test_jpeg(added, 40, 30);
  ASSERT_TRUE(wait_until(*sink, [&] {
    return count("SELECT COUNT(*) FROM library_watch_events WHERE path = '" + added.string() + "'") > 0;
  }));
  settle(*application);
  clock->advance(2s);
  EXPECT_TRUE(wait_until(*sink, [&] { return count("SELECT COUNT(*) FROM assets") == 2; }));
  ASSERT_TRUE(wait_until(*sink, [&] { return !application->indexing_control()->is_running().value(); }));
  EXPECT_EQ(application->shutdown(), 0u);
}

// A start with nothing changed scans nothing: the first root check only
// watches the roots, and the first periodic rescan comes 600 s after start.
// (Each scan ends with a "scan_completed" that replaces the page's list, an
// image search's results among them.)
TEST_F(ApplicationLifecycle, AStartWithAnUnchangedLibraryScansNothingBeforeTheTenMinuteRescan) {
  qv::testing::write_test_jpeg(library_ / "photo.jpg", 40, 30);
  scan_in_an_earlier_run();
  ASSERT_EQ(count("SELECT COUNT(*) FROM assets"), 1);

  auto clock = std::make_shared<ManualWatchClock>();
  auto sink = std::make_shared<RecordingEventSink>();
  auto application = start(sink, nullptr, clock);
  settle(*application);
  clock->advance(599s);
  settle(*application);
  EXPECT_EQ(scans_started(*application), 0u);
  EXPECT_EQ(count_payloads(*sink, "scan_completed"), 0u);

  clock->advance(1s);  // 600 s: every library is queued, due 2 s later
  settle(*application);
  clock->advance(2s);
  EXPECT_TRUE(wait_until(*sink, [&] { return scans_started(*application) == 1 && count_payloads(*sink, "scan_completed") > 0; }));
  ASSERT_TRUE(wait_until(*sink, [&] { return !application->indexing_control()->is_running().value(); }));
  EXPECT_EQ(application->shutdown(), 0u);
}

TEST_F(ApplicationLifecycle, ShutdownStopsARunningEmbeddingRunAndAPausedScanPromptlyAndTheNextStartResumes) {
  for (int i = 0; i < 24; ++i) {
    qv::testing::write_test_jpeg(library_ / ("photo-" + std::to_string(i) + ".jpg"), 320 + i, 240);
  }
  {
    auto sink = std::make_shared<RecordingEventSink>();
    auto application = start(sink);
    choose_and_scan(*application, *sink, {library_});
  }
  // A second library big enough that its scan is still walking when paused.
  const fs::path big = folders_.root() / "big";
  fs::create_directories(big);
  for (int i = 0; i < 3000; ++i) std::ofstream(big / ("f" + std::to_string(i) + ".jpg")) << "x";

  auto sink = std::make_shared<RecordingEventSink>();
  SetupOutcome outcome;
  auto application = start(sink, &outcome);
  ASSERT_TRUE(outcome.embedding_run_started);
  // Paused, the run keeps its workers encoding while it waits at its checkpoint.
  ASSERT_EQ(call(*application, "indexing_embed_pause", "{}").rfind("ok:", 0), 0u);
  const std::string chosen = call(*application, "library_choose_folders",
                                  R"({"paths":[")" + library_.string() + R"(",")" + big.string() +
                                      R"("],"options":{"skipDuplicates":false,"ignoreTinyImages":false,"lowPowerMode":false}})");
  ASSERT_EQ(chosen.rfind("ok:", 0), 0u) << chosen;
  const std::string started =
      call(*application, "indexing_start", R"({"libraryIds":[")" + make_library_id(big.string()) + R"("]})");
  ASSERT_EQ(started.rfind("ok:", 0), 0u) << started;
  ASSERT_EQ(call(*application, "indexing_pause", "{}").rfind("ok:", 0), 0u);
  auto scan = application->indexing_control()->snapshot().value();
  ASSERT_TRUE(scan.running && scan.paused) << "the scan ended before it could be paused";
  ASSERT_TRUE(application->embedding_control()->is_running().value());

  // Everything ends within the shutdown's bound: nothing is left running.
  EXPECT_EQ(application->shutdown(), 0u);
  EXPECT_EQ(application->threads()->running(), 0u);
  EXPECT_FALSE(application->indexing_control()->is_running().value());
  EXPECT_FALSE(application->embedding_control()->is_running().value());
  EXPECT_EQ(qv::testing::count_child_processes(), 0u);
  // Nothing new starts once the application is going.
  EXPECT_EQ(call(*application, "indexing_start", "{}"), "err:the application is shutting down");
  EXPECT_EQ(call(*application, "indexing_embed_missing", "{}"), "err:the application is shutting down");
  application.reset();

  // What was cut short is the next start's interrupted work: the run resumes.
  auto next_sink = std::make_shared<RecordingEventSink>();
  SetupOutcome next;
  auto restarted = start(next_sink, &next);
  EXPECT_TRUE(next.embedding_run_started);
  ASSERT_TRUE(wait_until(*next_sink, [&] { return count_payloads(*next_sink, "embedding_completed") == 1; }));
  const std::string completed = last_payload(*next_sink, "embedding_completed");
  EXPECT_NE(completed.find("\"status\":\"completed\""), std::string::npos) << completed;
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE status = 'ready'"), 24);
}

TEST_F(ApplicationLifecycle, DestroyingAnApplicationThatWasNeverSetUpOrIsIdleIsQuick) {
  { Application never_set_up(options()); }
  auto sink = std::make_shared<RecordingEventSink>();
  auto application = start(sink);
  EXPECT_EQ(application->shutdown(), 0u);
  EXPECT_EQ(application->shutdown(), 0u);  // idempotent
  EXPECT_TRUE(lines_.lines().empty());
}

TEST_F(ApplicationLifecycle, AThreadThatDoesNotStopWithinTheBoundIsReportedAndLeftToEndOnItsOwn) {
  ApplicationOptions short_wait = options();
  short_wait.shutdown_wait = 50ms;
  auto application = std::make_unique<Application>(short_wait);
  ASSERT_TRUE(application->setup().ok());
  auto release = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::future<void> has_ended = ended->get_future();
  ASSERT_TRUE(application->threads()->spawn([released, ended] {
    released.wait();
    ended->set_value();
  }).ok());
  EXPECT_EQ(application->shutdown(), 1u);
  EXPECT_EQ(lines_.lines(),
            (std::vector<std::string>{"shutdown: 1 background thread(s) did not stop in time and were left to end"}));
  application.reset();  // the thread outlives the application
  release->set_value();
  EXPECT_EQ(has_ended.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace qv::app
