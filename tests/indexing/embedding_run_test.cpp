// The embedding run end to end: real catalogue files, the tiny model in real
// worker processes (or scripted fake workers), real JPEG files, real vector
// store files. Early exits, a whole run with its batches and progress,
// failures of single assets, cancel, pause, time-outs, crashed workers and a
// run that fails half way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "embedding_run_test_support.h"
#include "catalogue/error_items.h"
#include "catalogue/query.h"
#include "catalogue/query_plan_check.h"
#include "catalogue/transaction.h"
#include "indexing/embedding_run_start.h"

namespace qv::indexing {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(EmbeddingWorkerCountTest, LeavesProcessorsFreeAndStaysWithinEightAndTheJobs) {
  struct Case {
    std::optional<unsigned> processors;
    std::size_t jobs;
    std::size_t workers;
  };
  const Case cases[] = {{std::nullopt, 100, 1}, {1, 100, 1}, {2, 100, 1}, {4, 100, 3}, {5, 100, 4},
                        {6, 100, 4},            {8, 100, 6}, {10, 100, 8}, {64, 100, 8}, {16, 3, 3},
                        {16, 1, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(embedding_worker_count(c.processors, c.jobs), c.workers)
        << (c.processors ? std::to_string(*c.processors) : "unknown") << " processors, " << c.jobs << " jobs";
  }
}

TEST(EmbeddingWorkerThreadsTest, EachWorkerGetsItsShareOfTheProcessorsAndAtLeastOne) {
  struct Case {
    std::optional<unsigned> processors;
    std::size_t workers;
    std::optional<unsigned> threads;
  };
  const Case cases[] = {{std::nullopt, 1, std::nullopt}, {1, 1, 1U}, {2, 1, 2U},  {8, 6, 1U},
                        {16, 8, 2U},                     {64, 8, 8U}, {3, 5, 1U}, {4, 0, 4U}};
  for (const Case& c : cases) {
    EXPECT_EQ(embedding_worker_threads(c.processors, c.workers), c.threads)
        << (c.processors ? std::to_string(*c.processors) : "unknown") << " processors, " << c.workers << " workers";
  }
}

TEST(EmbeddingProxiesDirTest, SitsBesideTheVectorStoreFolder) {
  EXPECT_EQ(embedding_proxies_dir("/data/vectors"), std::filesystem::path("/data/embedding-proxies"));
  EXPECT_EQ(embedding_proxies_dir("vectors"), std::filesystem::path("vectors/embedding-proxies"));
}

using EmbeddingRunTest = EmbeddingRunWorld;

TEST_F(EmbeddingRunTest, NoProfileEndsNotConfiguredWithoutTouchingTheCatalogue) {
  auto params = claim_run({});
  params.catalogue_path = catalogue_.dir() / "no-such-folder" / "catalogue.sqlite3";
  auto summary = run_pass(params);
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(*summary, (EmbeddingRunSummary{0, 0, 0, 0, std::nullopt, "not_configured",
                                           "No model profile is configured."}));
  EXPECT_FALSE(std::filesystem::exists(catalogue_.dir() / "no-such-folder"));
  EXPECT_TRUE(sink_->delivered().empty());
}

TEST_F(EmbeddingRunTest, MissingModelFilesEndWithTheProbesWordAndSkipEveryCandidate) {
  add_image(1, 255, 0, 0);
  add_image(2, 0, 0, 255);
  std::filesystem::remove_all(catalogue_.status().models_dir);
  auto summary = run_pass(claim_run());
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(*summary, (EmbeddingRunSummary{0, 0, 0, 2, std::string(kProfile), "model_files_missing",
                                           "Model files are not installed for this profile."}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM index_jobs"), "0") << "nothing is queued";
  EXPECT_TRUE(sink_->delivered().empty());
}

// An installed encoder damaged before the run (cut short here): every file is
// there, but nothing can be embedded with it. The run ends with the loader's
// word and text instead of failing every asset with it at the worker.
TEST_F(EmbeddingRunTest, ADamagedInstalledModelEndsTheRunWithTheLoadFailureAndFailsNoJob) {
  add_image(1, 255, 0, 0);
  add_image(2, 0, 0, 255);
  const auto encoder = std::filesystem::path(catalogue_.status().models_dir) / sanitize_storage_id(kProfile) /
                       "image_encoder.onnx";
  const std::string intact = qv::testing::read_file(encoder);
  qv::testing::write_file(encoder, intact.substr(0, intact.size() / 2));
  auto summary = run_pass(claim_run());
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary->status, "runtime_load_failed");
  ASSERT_TRUE(summary->reason.has_value());
  EXPECT_EQ(summary->reason->rfind("failed to load ONNX model " + encoder.string() + ": ", 0), 0u) << *summary->reason;
  EXPECT_EQ(summary->failed, 0u);
  EXPECT_EQ(summary->skipped, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM index_jobs"), "0") << "nothing is queued";
  EXPECT_EQ(count("SELECT COUNT(*) FROM error_items"), "0");
}

TEST_F(EmbeddingRunTest, AnUnknownSelectionUsesTheFirstProfileButProgressCarriesTheSelection) {
  // The first built-in profile is the installed one, so the run works.
  add_image(1, 255, 0, 0);
  auto summary = run_pass(claim_run(builtin_model_profiles(), "no_such_profile"));
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary->status, "completed");
  EXPECT_EQ(summary->model_profile_id, std::optional<std::string>(kProfile));
  EXPECT_THAT(sink_->payloads_of("embedding_progress"),
              ElementsAre(progress_json(1, 1, 0, 0, "no_such_profile"), progress_json(1, 1, 0, 0, "no_such_profile")));
}

TEST_F(EmbeddingRunTest, CandidatesAllAtTheRetryLimitEndRetryExhausted) {
  for (int i = 1; i <= 3; ++i) {
    const std::string id = add_image(i, 10, 20, 30);
    qv::testing::insert_job(conn_, {.id = "embedding:" + id + ":" + kProfile + ":" + kVersion + ":image",
                                    .asset_id = id,
                                    .status = "error",
                                    .attempts = 3,
                                    .error = std::string("failed to decode image")});
  }
  auto summary = run_pass(claim_run());
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(*summary, (EmbeddingRunSummary{0, 0, 0, 3, std::string(kProfile), "retry_exhausted",
                                           "Embedding retry limit has been reached for pending candidates."}));
  EXPECT_EQ(qv::testing::count_child_processes(), children_before_);
}

TEST_F(EmbeddingRunTest, NothingToDoCompletesWithoutWorkersOrEvents) {
  auto summary = run_pass(claim_run());
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(*summary, (EmbeddingRunSummary{0, 0, 0, 0, std::string(kProfile), "completed", std::nullopt}));
  EXPECT_TRUE(sink_->delivered().empty());
}

TEST_F(EmbeddingRunTest, TwentyImagesAreStoredInBatchesWithProgressAfterEveryOne) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(add_image(i, static_cast<std::uint8_t>(i * 12), static_cast<std::uint8_t>(255 - i * 12), 40));
  }
  services_.processor_count = [] { return std::optional<unsigned>(5); };  // four workers
  // At every progress event the catalogue shows exactly the stored batches.
  std::vector<std::string> ready_at_progress;
  sink_->set_hook([&](std::string_view payload) {
    if (payload.find("embedding_progress") == std::string_view::npos) return;
    ready_at_progress.push_back(count("SELECT COUNT(*) FROM embeddings WHERE status = 'ready'"));
  });

  auto summary = run_pass(claim_run());
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(*summary, (EmbeddingRunSummary{20, 20, 0, 0, std::string(kProfile), "completed", std::nullopt}));

  std::vector<std::string> expected_progress;
  for (std::uint64_t n = 1; n <= 20; ++n) expected_progress.push_back(progress_json(n, n, 0, 20 - n));
  expected_progress.push_back(progress_json(20, 20, 0, 0));
  EXPECT_EQ(sink_->payloads_of("embedding_progress"), expected_progress);

  std::vector<std::string> expected_ready;
  for (int n = 1; n <= 20; ++n) expected_ready.push_back(std::to_string(n < 8 ? 0 : n < 16 ? 8 : 16));
  expected_ready.push_back("20");
  EXPECT_EQ(ready_at_progress, expected_ready) << "batches of 8 are stored when full, the last 4 at the end";

  EXPECT_EQ(stored_vector_count(), 20u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM index_jobs WHERE status = 'completed'"), "20");
  EXPECT_THAT(rows("SELECT DISTINCT vector_store_id = asset_id || ':siglip2_base:base-patch16-224:image', "
                   "embedding_dim, runtime_provider FROM embeddings"),
              ElementsAre("1|768|cpu"));
  EXPECT_THAT(sink_->payloads_of("job_error"), ::testing::IsEmpty());
}

// A long writer elsewhere (a scan of a large library, a maintenance task)
// holds the catalogue's write lock past the busy time-out while the run is
// working. The fault: the workers' and the run's writes failed with
// "database is locked", failing jobs or ending the run. A busy catalogue is
// a wait: every job is stored and nothing is recorded as an error.
TEST_F(EmbeddingRunTest, ALongWriterElsewhereIsWaitedOutAndEveryJobCompletes) {
  constexpr int kImages = 16;
  for (int i = 0; i < kImages; ++i) add_image(i, static_cast<std::uint8_t>(i * 15), 90, 200);
  services_.processor_count = [] { return std::optional<unsigned>(4); };  // two workers
  // From the first progress on, another connection holds the write lock for
  // longer than any write waits for it.
  std::thread holder;
  std::atomic<bool> held{false};
  sink_->set_hook([&](std::string_view payload) {
    if (payload.find("embedding_progress") == std::string_view::npos || held.exchange(true)) return;
    std::promise<void> locked;
    auto taken = locked.get_future();
    holder = std::thread([&, locked = std::move(locked)]() mutable {
      auto conn = catalogue::open_connection(catalogue_.sqlite_path());
      ASSERT_TRUE(conn.ok());
      auto tx = catalogue::Transaction::begin_write(*conn);
      locked.set_value();
      ASSERT_TRUE(tx.ok()) << tx.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(catalogue::kBusyTimeoutMs) + 1500ms);
      EXPECT_TRUE(tx->commit().ok());
    });
    taken.wait();
  });

  auto summary = run_pass(claim_run());
  if (holder.joinable()) holder.join();
  ASSERT_TRUE(held.load());
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(*summary, (EmbeddingRunSummary{kImages, kImages, 0, 0, std::string(kProfile), "completed", std::nullopt}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE status = 'ready'"), std::to_string(kImages));
  EXPECT_EQ(rows("SELECT status, COUNT(*) FROM index_jobs GROUP BY status"),
            std::vector<std::string>{"completed|" + std::to_string(kImages)});
  EXPECT_EQ(count("SELECT COUNT(*) FROM error_items"), "0");
  EXPECT_THAT(sink_->payloads_of("job_error"), ::testing::IsEmpty());
}

TEST_F(EmbeddingRunTest, BadFilesBecomeFailedJobsWithTheirTextAndTheRunGoesOn) {
  for (int i = 0; i < 6; ++i) add_image(i, 200, 10, static_cast<std::uint8_t>(i * 30));
  // A large real photograph (above 4 MiB: encoded through a proxy that is
  // deleted once stored), a truncated JPEG, a file that is no image, a large
  // file that is no image (its proxy cannot be made) and a vanished file.
  const auto large = images_dir() / "large.jpg";
  {
    media::Rgb8Image noise{2000, 1500, std::vector<std::uint8_t>(2000 * 1500 * 3)};
    std::uint32_t state = 12345;
    for (auto& byte : noise.pixels) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<std::uint8_t>(state >> 24);
    }
    ASSERT_TRUE(media::write_jpeg_file(large, noise, {.quality = 100}).ok());
    ASSERT_GT(std::filesystem::file_size(large), 4'194'304u);
  }
  register_file(9, "asset-large", large);
  const auto truncated = images_dir() / "truncated.jpg";
  {
    media::Rgb8Image image{64, 64, std::vector<std::uint8_t>(64 * 64 * 3, 90)};
    ASSERT_TRUE(media::write_jpeg_file(truncated, image, {}).ok());
    std::filesystem::resize_file(truncated, 100);
  }
  register_file(10, "asset-truncated", truncated);
  qv::testing::write_file(images_dir() / "text.jpg", "this is not an image");
  register_file(11, "asset-text", images_dir() / "text.jpg");
  qv::testing::write_file(images_dir() / "large-text.jpg", std::string(4'200'000, 'x'));
  register_file(12, "asset-large-text", images_dir() / "large-text.jpg");
  register_file(13, "asset-vanished", images_dir() / "vanished.jpg");

  auto summary = run_pass(claim_run());
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(*summary, (EmbeddingRunSummary{11, 7, 4, 0, std::string(kProfile), "completed_with_errors", std::nullopt}));
  EXPECT_EQ(stored_vector_count(), 7u);
  EXPECT_EQ(count("SELECT status FROM embeddings WHERE asset_id = 'asset-large'"), "ready");
  const auto proxies = embedding_proxies_dir(catalogue_.status().vector_store_dir);
  EXPECT_TRUE(std::filesystem::is_empty(proxies)) << "a stored proxy is deleted; the source stays";
  EXPECT_TRUE(std::filesystem::exists(large));

  auto failures = rows("SELECT e.asset_id, e.status, j.status, e.error = j.error, j.attempts FROM embeddings e "
                       "JOIN index_jobs j ON j.asset_id = e.asset_id WHERE e.status <> 'ready' ORDER BY e.asset_id");
  EXPECT_THAT(failures, ElementsAre("asset-large-text|error|error|1|1", "asset-text|error|error|1|1",
                                    "asset-truncated|error|error|1|1", "asset-vanished|error|error|1|1"));
  auto error_of = [&](const std::string& id) { return count("SELECT error FROM embeddings WHERE asset_id = '" + id + "'"); };
  EXPECT_THAT(error_of("asset-text"), StartsWith("failed to decode image "));
  EXPECT_THAT(error_of("asset-truncated"), HasSubstr("failed to decode image"));
  EXPECT_THAT(error_of("asset-large-text"), StartsWith("Embedding proxy failed: "));
  EXPECT_THAT(error_of("asset-vanished"), StartsWith("failed to open image "));
}

// What the run repeats per picture (its job started, then completed or
// failed with an error row; the signature read with the file and checked
// again; the embedding row stored) and per batch keeps a linear plan
// whatever statistics the catalogue holds.
TEST_F(EmbeddingRunTest, EveryStatementOfARunHasALinearPlanWhateverTheStatistics) {
  constexpr int kEach = 3;
  for (int i = 0; i < kEach; ++i) {
    add_image(i, 200, 10, static_cast<std::uint8_t>(i * 60));
    const auto text = images_dir() / ("text-" + std::to_string(i) + ".jpg");
    qv::testing::write_file(text, "this is not an image");
    register_file(kEach + i, "asset-text-" + std::to_string(i), text);
  }
  std::vector<std::string> per_picture;
  std::vector<std::string> per_run;
  {
    qv::testing::StatementRecorder recorder;
    auto summary = run_pass(claim_run());
    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_EQ(summary->completed, static_cast<std::uint64_t>(kEach));
    EXPECT_EQ(summary->failed, static_cast<std::uint64_t>(kEach));
    qv::testing::split_by_runs(recorder, kEach, per_picture, per_run);
  }
  for (const char* part : {"INSERT INTO index_jobs", "UPDATE index_jobs SET status = 'completed'",
                           "UPDATE index_jobs SET status = 'error'", "INSERT INTO embeddings",
                           "SELECT partial_hash FROM assets WHERE id = ?1"}) {
    EXPECT_TRUE(qv::testing::any_holds(per_picture, part)) << part;
  }
  qv::testing::expect_linear_plans_under_every_statistics(catalogue_, per_picture, per_run);
}

TEST_F(EmbeddingRunTest, AJobTheCatalogueRefusesToStartFailsAloneAndTheWorkersNextJobsStart) {
  // The one worker takes the newest first: 1003, then 1002, whose start the
  // catalogue refuses, then 1001, started after the refusal.
  for (int i = 1; i <= 3; ++i) add_image(i, static_cast<std::uint8_t>(i * 60), 40, 90);
  ASSERT_TRUE(catalogue::execute_batch(conn_,
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON index_jobs WHEN NEW.asset_id = 'asset-1002'"
      " AND NEW.status = 'running' BEGIN SELECT RAISE(ABORT, 'job start refused'); END;"
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON index_jobs WHEN NEW.asset_id = 'asset-1002'"
      " AND NEW.status = 'running' BEGIN SELECT RAISE(ABORT, 'job start refused'); END;").ok());

  auto summary = run_pass(claim_run());
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(*summary, (EmbeddingRunSummary{3, 2, 1, 0, std::string(kProfile), "completed_with_errors", std::nullopt}));
  EXPECT_EQ(stored_vector_count(), 2u);
  EXPECT_THAT(rows("SELECT asset_id || '|' || status FROM embeddings ORDER BY asset_id"),
              ElementsAre("asset-1001|ready", "asset-1002|error", "asset-1003|ready"));
  EXPECT_THAT(count("SELECT error FROM embeddings WHERE asset_id = 'asset-1002'"), HasSubstr("job start refused"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM index_jobs WHERE status = 'completed'"), "2");
}

TEST_F(EmbeddingRunTest, AFailureRetriedFromTheErrorListIsAttemptedByTheNextRun) {
  add_image(1, 10, 20, 30);
  qv::testing::write_file(images_dir() / "text.jpg", "this is not an image");
  register_file(2, "asset-text", images_dir() / "text.jpg");
  const std::string job_id = std::string("embedding:asset-text:") + kProfile + ":" + kVersion + ":image";

  auto first = run_pass(claim_run());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->status, "completed_with_errors");
  EXPECT_EQ(count("SELECT status || '|' || attempts FROM index_jobs WHERE id = '" + job_id + "'"), "error|1");

  // Left alone, a failed job is not tried again.
  auto untouched = run_pass(claim_run());
  ASSERT_TRUE(untouched.ok()) << untouched.error();
  EXPECT_EQ(untouched->status, "retry_exhausted");

  auto listed = catalogue::retry_error_items(catalogue_.sqlite_path(), {"job:" + job_id});
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(count("SELECT status || '|' || attempts FROM index_jobs WHERE id = '" + job_id + "'"), "queued|0");
  auto retried = run_pass(claim_run());
  ASSERT_TRUE(retried.ok()) << retried.error();
  EXPECT_EQ(*retried, (EmbeddingRunSummary{1, 0, 1, 0, std::string(kProfile), "completed_with_errors", std::nullopt}));
  EXPECT_EQ(count("SELECT status || '|' || attempts FROM index_jobs WHERE id = '" + job_id + "'"), "error|1");
}

TEST_F(EmbeddingRunTest, CancelFinishesTheJobsInHandAndLeavesTheRestQueued) {
  for (int i = 0; i < 30; ++i) add_image(i, 30, 60, static_cast<std::uint8_t>(i * 8));
  services_.processor_count = [] { return std::optional<unsigned>(4); };  // three workers
  // However the threads are scheduled, the workers must not run the queue
  // dry before the cancel reaches them: each worker process answers two
  // images at once and holds any later one until the gate opens. The gate
  // opens with the second progress event, by when the run thread has taken
  // in the cancel asked for at the first and told the workers to stop. A
  // worker held at the gate has sent two outcomes, so that event comes.
  const auto gate = catalogue_.dir() / "gate";
  services_.worker_options.executable = gated_fake_worker(gate);
  int progress_events = 0;
  sink_->set_hook([&](std::string_view payload) {
    if (payload.find("embedding_progress") == std::string_view::npos) return;
    ++progress_events;
    if (progress_events == 1) (void)control_->request_cancel();
    if (progress_events == 2) qv::testing::write_file(gate, "");
  });
  auto summary = run_pass(claim_run());
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary->status, "cancelled");
  EXPECT_EQ(summary->reason, std::optional<std::string>("Embedding job was cancelled."));
  EXPECT_GE(summary->attempted, 1u);
  EXPECT_LE(summary->attempted, 9u) << "two answered and one in hand per worker";
  EXPECT_EQ(summary->attempted + summary->skipped, 30u);
  EXPECT_EQ(summary->completed, summary->attempted) << "results that arrive after the cancel are stored too";
  EXPECT_EQ(count("SELECT COUNT(*) FROM index_jobs WHERE status = 'completed'"), std::to_string(summary->completed));
  EXPECT_EQ(count("SELECT COUNT(*) FROM index_jobs WHERE status = 'queued'"), std::to_string(summary->skipped));
  EXPECT_EQ(stored_vector_count(), summary->completed);
}

TEST_F(EmbeddingRunTest, WhilePausedWorkersGoOnButNothingIsStoredOrReportedUntilResume) {
  for (int i = 0; i < 5; ++i) add_image(i, 250, 250, static_cast<std::uint8_t>(i * 50));
  auto params = claim_run();
  ASSERT_TRUE(control_->pause().ok());
  std::thread run([&] { embedding_run_thread(params, services_); });

  // Every job taken and its outcome handed over while the run is paused.
  EXPECT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) FROM index_jobs WHERE status = 'running'") == "5" &&
           qv::testing::count_child_processes() == children_before_;
  }));
  EXPECT_TRUE(sink_->delivered().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), "0");

  ASSERT_TRUE(control_->resume().ok());
  ASSERT_TRUE(sink_->wait_for_count(7, kDeadline));
  run.join();
  EXPECT_THAT(sink_->payloads_of("embedding_completed"),
              ElementsAre(event_json(EmbeddingCompletedEvent{
                {5, 5, 0, 0, std::string(kProfile), "completed", std::nullopt}})));
  EXPECT_FALSE(*control_->is_running());
}

TEST_F(EmbeddingRunTest, AFileRewrittenAndRescannedWhileItsJobRanIsEmbeddedAgainNotStoredStale) {
  const std::string id = add_image(1, 255, 0, 0);
  qv::testing::exec_ok(conn_, "UPDATE assets SET partial_hash = 'red-signature'");
  auto params = claim_run();
  ASSERT_TRUE(control_->pause().ok());
  std::thread run([&] { embedding_run_thread(params, services_); });
  // The red picture is read and encoded; its result waits for the resume.
  ASSERT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) FROM index_jobs WHERE status = 'running'") == "1" &&
           qv::testing::count_child_processes() == children_before_;
  }));

  // Rewritten as blue, and rescanned: what the scan does to a changed file.
  media::Rgb8Image blue{32, 24, {}};
  for (int i = 0; i < 32 * 24; ++i) blue.pixels.insert(blue.pixels.end(), {0, 0, 255});
  ASSERT_TRUE(media::write_jpeg_file(images_dir() / (id + ".jpg"), blue, {}).ok());
  qv::testing::exec_ok(conn_, "UPDATE assets SET partial_hash = 'blue-signature'");
  qv::testing::exec_ok(conn_, "DELETE FROM embeddings WHERE asset_id = '" + id + "'");

  ASSERT_TRUE(control_->resume().ok());
  run.join();
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE status = 'ready'"), "0");
  EXPECT_EQ(stored_vector_count(), 0u);
  EXPECT_EQ(count("SELECT status FROM index_jobs"), "queued");

  // The next run embeds the new content.
  auto again = claim_run();
  embedding_run_thread(again, services_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE status = 'ready'"), "1");
  EXPECT_EQ(stored_vector_count(), 1u);
}

TEST_F(EmbeddingRunTest, AHungEncodingTimesOutAndTheNextJobGetsAFreshWorkerProcess) {
  add_image(1, 255, 0, 0);
  add_image(2, 0, 255, 0);
  add_image(3, 0, 0, 255);
  services_.worker_options.executable = fake_worker_first_then("hang_on_encode", "echo");
  services_.encode_time_limit = 1s;
  auto summary = run_pass(claim_run());
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(*summary, (EmbeddingRunSummary{3, 2, 1, 0, std::string(kProfile), "completed_with_errors", std::nullopt}));
  EXPECT_THAT(rows("SELECT asset_id, error FROM index_jobs WHERE status = 'error'"),
              ElementsAre("asset-1003|Embedding timed out after 1 seconds."));
  EXPECT_EQ(count("SELECT COUNT(*) FROM index_jobs WHERE status = 'completed'"), "2");
}

TEST_F(EmbeddingRunTest, AWorkerProcessThatDiesOnAnImageFailsThatJobOnly) {
  add_image(1, 255, 0, 0);
  add_image(2, 0, 255, 0);
  add_image(3, 0, 0, 255);
  services_.worker_options.executable = fake_worker_first_then("die_on_encode", "echo");
  auto summary = run_pass(claim_run());
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(*summary, (EmbeddingRunSummary{3, 2, 1, 0, std::string(kProfile), "completed_with_errors", std::nullopt}));
  EXPECT_THAT(rows("SELECT asset_id, error FROM index_jobs WHERE status = 'error'"),
              ElementsAre("asset-1003|embedding worker disconnected"));
}

TEST_F(EmbeddingRunTest, AWorkerThatCannotStartFailsEachJobWithItsReason) {
  add_image(1, 255, 0, 0);
  add_image(2, 0, 255, 0);
  services_.worker_options.executable = fake_worker("refuse_reason");
  auto summary = run_pass(claim_run());
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(*summary, (EmbeddingRunSummary{2, 0, 2, 0, std::string(kProfile), "completed_with_errors", std::nullopt}));
  EXPECT_THAT(rows("SELECT DISTINCT error FROM index_jobs"),
              ElementsAre("Model files are not installed for this profile."));
}

// A worker's notes reach nobody waiting: they go to the run's reporter (the
// application hands its own), not to standard error behind its back.
TEST_F(EmbeddingRunTest, AWorkersNotesGoToTheRunsReporter) {
  add_image(1, 255, 0, 0);
  services_.worker_options.executable = fake_worker("garbage_before_ready");
  std::mutex mutex;
  std::vector<std::string> lines;
  services_.report = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  auto summary = run_pass(claim_run());
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary->completed, 1u);
  std::lock_guard lock(mutex);
  EXPECT_THAT(lines, ElementsAre("Ignoring non-protocol embedding worker output: expected value at line 1 column 1",
                                 "Ignoring non-protocol embedding worker output: missing field `ok` at line 1 column 1",
                                 "Ignoring non-protocol embedding worker output: trailing characters at line 1 column 28"));
}

TEST_F(EmbeddingRunTest, AFailedBatchEndsTheRunStopsItsWorkersAndStoresNoRowWithoutItsVector) {
  for (int i = 0; i < 12; ++i) add_image(i, 100, 100, static_cast<std::uint8_t>(i * 20));
  // The vector store folder is a file: the first append fails.
  const auto blocked = catalogue_.dir() / "vectors-blocked";
  qv::testing::write_file(blocked, "not a folder");
  services_.vector_store = std::make_shared<vectors::VectorStore>(blocked / "vectors");
  services_.processor_count = [] { return std::optional<unsigned>(4); };
  services_.worker_options.executable = fake_worker("echo");

  auto params = claim_run();
  embedding_run_thread(params, services_);

  auto errors = sink_->payloads_of("job_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("{\"type\":\"job_error\",\"jobId\":\"embedding\",\"assetId\":null,\"error\":"));
  auto completed = sink_->payloads_of("embedding_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_THAT(completed[0], HasSubstr("\"attempted\":0,\"completed\":0,\"failed\":1,\"skipped\":0,"
                                      "\"modelProfileId\":\"siglip2_base\",\"status\":\"error\""));
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE status = 'ready'"), "0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM index_jobs WHERE status = 'completed'"), "0");
  EXPECT_FALSE(*control_->is_running()) << "the control is free for the next run";
  // The workers have ended and their processes are reaped (TearDown counts).
}

TEST_F(EmbeddingRunTest, AnUnreadableCatalogueIsAnnouncedAsTheRunsError) {
  add_image(1, 255, 0, 0);
  auto params = claim_run();
  params.catalogue_path = catalogue_.dir();  // a folder, not a database
  embedding_run_thread(params, services_);
  auto delivered = sink_->delivered();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].channel, "indexing://error");
  EXPECT_THAT(delivered[0].payload, StartsWith("{\"type\":\"job_error\",\"jobId\":\"embedding\""));
  EXPECT_EQ(delivered[1].channel, "indexing://progress");
  EXPECT_THAT(delivered[1].payload, HasSubstr("\"attempted\":0,\"completed\":0,\"failed\":1,\"skipped\":0"));
  EXPECT_FALSE(*control_->is_running());
}

TEST_F(EmbeddingRunTest, WhileASearchRunsAtMostTwoWorkersStartAJob) {
  for (int i = 0; i < 6; ++i) add_image(i, 10, 200, static_cast<std::uint8_t>(i * 40));
  services_.processor_count = [] { return std::optional<unsigned>(4); };  // three workers
  services_.worker_options.executable = fake_worker("hang_on_encode");
  services_.encode_time_limit = 2s;
  std::optional<SearchActivity::SearchScope> search(services_.search_activity->track_search());

  auto params = claim_run();
  std::thread run([&] { embedding_run_thread(params, services_); });
  ASSERT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) FROM index_jobs WHERE status = 'running'") == "2";
  }));
  EXPECT_EQ(services_.search_activity->active_encode_slots(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM index_jobs WHERE status = 'running'"), "2");

  search.reset();  // the third worker goes on without a slot
  EXPECT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) FROM index_jobs WHERE status = 'running'") == "3";
  }));
  ASSERT_TRUE(control_->request_cancel().ok());
  run.join();
  EXPECT_EQ(services_.search_activity->active_encode_slots(), 0u);
  auto completed = sink_->payloads_of("embedding_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_THAT(completed[0], HasSubstr("\"status\":\"cancelled\""));
}

TEST_F(EmbeddingRunTest, ASearchLastingTheWholeRunHoldsNoWorkerBackForLongerThanAJob) {
  // The worker gives its slot back after every job: more jobs than slots
  // must all be done while the search still runs, and no slot may stay
  // taken after the run.
  for (int i = 0; i < 5; ++i) add_image(i, 200, 10, static_cast<std::uint8_t>(i * 50));
  std::optional<SearchActivity::SearchScope> search(services_.search_activity->track_search());

  auto params = claim_run();
  std::thread run([&] { embedding_run_thread(params, services_); });
  const bool done_during_search = eventually([&] { return !sink_->payloads_of("embedding_completed").empty(); });
  search.reset();  // lets a stalled run end, so that the test can
  run.join();
  EXPECT_TRUE(done_during_search) << "the run stalled while the search ran";
  EXPECT_THAT(sink_->payloads_of("embedding_completed"),
              ElementsAre(event_json(EmbeddingCompletedEvent{
                  {5, 5, 0, 0, std::string(kProfile), "completed", std::nullopt}})));
  EXPECT_EQ(services_.search_activity->active_encode_slots(), 0u);
}

}  // namespace
}  // namespace qv::indexing

namespace qv::indexing {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;

using EmbeddingRunStopTest = EmbeddingRunWorld;

TEST_F(EmbeddingRunStopTest, AFailedRunKillsAHungWorkerProcessInsteadOfWaitingForIt) {
  for (int i = 0; i < 12; ++i) add_image(i, 100, 100, static_cast<std::uint8_t>(i * 20));
  const auto blocked = catalogue_.dir() / "vectors-blocked";
  qv::testing::write_file(blocked, "not a folder");
  services_.vector_store = std::make_shared<vectors::VectorStore>(blocked / "vectors");
  services_.processor_count = [] { return std::optional<unsigned>(3); };  // two workers
  // The first worker process hangs on its first image for longer than any
  // test may run; the other answers at once, so the first batch (and its
  // failure) comes while the hung one is still waiting.
  services_.worker_options.executable = fake_worker_first_then("hang_on_encode", "echo");
  services_.encode_time_limit = std::chrono::hours(1);
  services_.worker_join_limit = 100ms;

  auto params = claim_run();
  embedding_run_thread(params, services_);

  ASSERT_EQ(sink_->payloads_of("job_error").size(), 1u);
  EXPECT_FALSE(*control_->is_running());
  // The jobs of the unstored batch and the hung job go back to the queue,
  // so none stays claimed by a run that has ended; none is marked done.
  EXPECT_EQ(count("SELECT COUNT(*) FROM index_jobs WHERE status = 'running'"), "0");
  EXPECT_GE(std::stoi(count("SELECT COUNT(*) FROM index_jobs WHERE status = 'queued'")), 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM index_jobs WHERE status IN ('completed', 'error')"), "0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE status = 'ready'"), "0");
  // Every worker process is gone and reaped (TearDown counts them too).
  EXPECT_TRUE(eventually([&] { return qv::testing::count_child_processes() == children_before_; }));
}

// The other worker's process never answers Init. It is spawned before the
// first result can arrive (the worker that spawns first plays the silent one,
// and the other only answers once its own process runs), so it is still
// starting when the run fails: the run must kill it and join its worker
// instead of waiting out the start and leaving the worker behind.
TEST_F(EmbeddingRunStopTest, AFailedRunKillsAWorkerProcessThatIsStillStarting) {
  for (int i = 0; i < 12; ++i) add_image(i, 100, 100, static_cast<std::uint8_t>(i * 20));
  const auto blocked = catalogue_.dir() / "vectors-blocked";
  qv::testing::write_file(blocked, "not a folder");
  services_.vector_store = std::make_shared<vectors::VectorStore>(blocked / "vectors");
  services_.processor_count = [] { return std::optional<unsigned>(3); };  // two workers
  services_.worker_options.executable = fake_worker_first_then("hang", "echo");
  services_.worker_options.init_timeout = std::chrono::hours(1);
  // Ample for a killed worker to end; a worker the kill misses outlasts it.
  services_.worker_join_limit = 30s;

  auto params = claim_run();
  embedding_run_thread(params, services_);

  ASSERT_EQ(sink_->payloads_of("job_error").size(), 1u);
  // Both workers were joined, so both processes are reaped already.
  EXPECT_EQ(qv::testing::count_child_processes(), children_before_) << "a worker was left to end on its own";
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE status = 'ready'"), "0");
}

TEST_F(EmbeddingRunStopTest, StartClaimsOneRunAtATimeAndAnnouncesAfterReleasingIt) {
  for (int i = 0; i < 3; ++i) add_image(i, 0, 0, static_cast<std::uint8_t>(100 + i * 50));
  auto app_state = std::make_shared<state::AppState>();
  auto threads = std::make_shared<ThreadGroup>();
  const EmbeddingRunStart start{app_state, control_, catalogue_.status(), services_, threads};

  // The control is free again by the time the end is announced.
  std::atomic<bool> free_at_announcement{false};
  sink_->set_hook([&](std::string_view payload) {
    if (payload.find("embedding_completed") != std::string_view::npos) {
      free_at_announcement = !*control_->is_running();
    }
  });

  auto first = start_embedding_run(start);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, (EmbeddingRunSummary{0, 0, 0, 0, std::string(kProfile), "running", std::nullopt}));
  auto second = start_embedding_run(start);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, (EmbeddingRunSummary{0, 0, 0, 0, std::nullopt, "already_running",
                                          "Semantic indexing is already running."}));

  ASSERT_TRUE(eventually([&] { return sink_->payloads_of("embedding_completed").size() == 1; }));
  EXPECT_THAT(sink_->payloads_of("embedding_completed")[0], HasSubstr("\"completed\":3"));
  EXPECT_TRUE(eventually([&] { return free_at_announcement.load(); }));
  EXPECT_EQ(stored_vector_count(), 3u);

  // A later start gets a new run, which finds nothing left to do.
  ASSERT_TRUE(eventually([&] { return qv::testing::count_child_processes() == children_before_; }));
  auto third = start_embedding_run(start);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->status, "running");
  ASSERT_TRUE(eventually([&] { return sink_->payloads_of("embedding_completed").size() == 2; }));
  EXPECT_THAT(sink_->payloads_of("embedding_completed")[1], HasSubstr("\"attempted\":0"));
  EXPECT_EQ(control_->snapshot()->generation, 2u);
  EXPECT_TRUE(eventually([&] { return !*control_->is_running(); }));
}

}  // namespace
}  // namespace qv::indexing
