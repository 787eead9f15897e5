/*
 * Runs the parallel downloader against a loopback server and checks the files on disk, the result
 * and the sequence of status reports. A test scripts the server's behaviour per file through
 * add_file, then run sorts the jobs and starts the transfers with the fixture's shared control,
 * statuses and pacing. Reports collect in reports_ for checks afterwards, while on_report_ lets a
 * test react in the middle of a run, for example by cancelling. The concurrency parser and the
 * worker's handling of a poisoned lock are tested without the fixture.
 */
#include "model_download/parallel_download.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "model_download/download_test_support.h"
#include "model_download/scoped_env.h"
#include "support/model_server.h"
#include "support/temp_dir.h"

namespace qv::model_download {
namespace {

namespace fs = std::filesystem;
using testing::model_bytes;
using testing::ModelServer;
using testing::read_file;
using testing::RecordedPauses;
using testing::ScopedEnv;
using testing::ServedFile;
using testing::sha256_hex;

TEST(DownloadConcurrency, ParsesPlusSignsAndBlanksCapsAtSixAndOtherwiseGivesThree) {
  struct Case {
    std::optional<std::string> value;
    std::size_t expected;
  };
  // Zero and anything unreadable give 3, while large numbers are capped at 6. The two longest
  // values mark the edge: 18446744073709551615 still fits 64 bits and is capped, one more
  // overflows and counts as unreadable.
  const Case cases[] = {{"4", 4},        {"+4", 4},  {" 4 \t", 4}, {"10", 6},  {"6", 6},   {"1", 1},
                        {"0", 3},        {"-1", 3},  {"+", 3},     {"4x", 3},  {"", 3},    {"++4", 3},
                        {"4 4", 3},      {"18446744073709551615", 6},  {"18446744073709551616", 3},
                        {std::nullopt, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_download_concurrency(c.value), c.expected) << c.value.value_or("<unset>");
    // Repeats the case through the environment, so that reading the variable and parsing its text
    // cannot drift apart.
    ScopedEnv env(kDownloadConcurrencyVariable, c.value);
    EXPECT_EQ(model_download_concurrency(read_model_download_settings()), c.expected) << c.value.value_or("<unset>");
  }
}

// Members are initialised in declaration order, and some need earlier ones: reporter_ takes
// control_ and its callback uses reports_ and on_report_, while pacing_ is made from recorded_.
// Keep that order when adding or moving fields.
class ParallelDownloadTest : public ::testing::Test {
 protected:
  // Takes the server script by value and fills in its body. Size and digest are computed from the
  // same content, so a job passes verification unless the script disturbs the transfer.
  ModelDownloadJob add_file(const std::string& path, const std::string& content, ServedFile served) {
    served.body = content;
    server_.serve("/m/" + path, served);
    ModelDownloadJob job;
    job.entry = RemoteModelFile{path, std::nullopt, content.size(), sha256_hex(content)};
    job.url = server_.url("/m/" + path);
    job.target_path = dir_ / path;
    job.ordering_size = content.size();
    return job;
  }

  // Sorts first, so a test may list its jobs in any order and still expect the largest at the
  // front. The base values stand for bytes and files already in place before the run. Concurrency
  // is read at call time, so a ScopedEnv must be set before this call to have an effect.
  Status run(std::vector<ModelDownloadJob> jobs, std::uint64_t base_bytes = 0, std::uint64_t base_files = 0) {
    sort_download_jobs(jobs);
    return download_files_parallel(ParallelDownload{client_, std::move(jobs), base_bytes, base_files, *control_,
                                                    working_, current_, reporter_, pacing_,
                                                    model_download_concurrency(read_model_download_settings())});
  }

  // A stalled transfer fails after seconds instead of a minute, so a test
  // that waits on a stall fails quickly when the stall is not expected; ten
  // leave room for a loopback server held up on a busy machine.
  static HttpClientOptions impatient() {
    HttpClientOptions options;
    options.low_speed_time = std::chrono::seconds(10);
    return options;
  }

  ModelServer server_;
  testing::TempDir dir_;
  HttpClient client_{impatient()};
  std::shared_ptr<ModelDownloadControl> control_ = std::make_shared<ModelDownloadControl>();
  std::vector<ModelDownloadStatus> reports_;
  // Optional hook, called after the status has been stored in reports_.
  std::function<void(const ModelDownloadStatus&)> on_report_;
  ModelDownloadReporter reporter_{control_, [this](const ModelDownloadStatus& status) {
                                    reports_.push_back(status);
                                    if (on_report_) on_report_(status);
                                  }};
  // Starting status for a run. Tests that check totals fill in total_bytes and files_total before
  // calling run.
  ModelDownloadStatus working_;
  ModelDownloadStatus current_;
  RecordedPauses recorded_;
  DownloadPacing pacing_ = recorded_.pacing();
};

TEST_F(ParallelDownloadTest, FetchesEveryFileAndReportsInTheDocumentedOrder) {
  const std::string big = model_bytes(700'000, 1);
  const std::string small = model_bytes(1000, 2);
  std::vector<ModelDownloadJob> jobs{add_file("small.json", small, ServedFile()),
                                     add_file("big.onnx", big, ServedFile())};
  // Pretends that one file of 50 bytes is already there, which gives a total of 50 + 700000 + 1000
  // = 701050 bytes and three files.
  working_.total_bytes = 50 + big.size() + small.size();
  working_.files_total = 3;

  Status status = run(jobs, 50, 1);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(read_file(dir_ / "big.onnx"), big);
  EXPECT_EQ(read_file(dir_ / "small.json"), small);
  EXPECT_FALSE(fs::exists(dir_ / "big.onnx.download"));

  ASSERT_GE(reports_.size(), 3u);
  EXPECT_EQ(reports_.front().reason, "Downloading 2 model files.");
  EXPECT_EQ(reports_.front().current_file, "big.onnx");
  // The opening report shows 0 bytes even though 50 are passed as the base; the last one must
  // reach the full 701050.
  EXPECT_EQ(reports_.front().downloaded_bytes, 0u);
  const ModelDownloadStatus& last = reports_.back();
  EXPECT_EQ(last.status, "downloading");
  EXPECT_EQ(last.reason, std::nullopt);
  EXPECT_EQ(last.files_completed, 3u);
  EXPECT_EQ(last.downloaded_bytes, *working_.total_bytes);
  // The caller's status and the control's stored status must both end up equal to the last report.
  EXPECT_EQ(current_, last);
  EXPECT_EQ(control_->last_download_status(), last);

  int verified = 0;
  int finished = 0;
  // Skips the opening and the closing report. The closing one is also "downloading" without a
  // reason, so counting it would make finished 3 instead of 2.
  for (std::size_t i = 1; i + 1 < reports_.size(); ++i) {
    const auto& report = reports_[i];
    EXPECT_LE(report.downloaded_bytes, *report.total_bytes);
    if (report.status == "verifying") {
      EXPECT_EQ(report.reason, "Verifying model file.");
      ++verified;
    } else {
      ASSERT_EQ(report.status, "downloading");
      // A missing reason is what tells a completed file from ordinary progress.
      if (!report.reason) ++finished;
      else EXPECT_EQ(report.reason, "Downloading model files.");
    }
  }
  EXPECT_EQ(verified, 2);
  EXPECT_EQ(finished, 2);
}

TEST_F(ParallelDownloadTest, NamesASingleFileInTheSingular) {
  ASSERT_TRUE(run({add_file("only.bin", model_bytes(10), ServedFile())}).ok());
  EXPECT_EQ(reports_.front().reason, "Downloading 1 model file.");
  // An empty job list is a success, not an error.
  EXPECT_TRUE(run({}).ok());
}

TEST_F(ParallelDownloadTest, StopsTheOtherTransfersAfterTheFirstFailure) {
  // The dripping files take about fifteen seconds, room for the failure to
  // stop them even on a busy machine; stopped, they end at once.
  std::vector<ModelDownloadJob> jobs{add_file("a.bin", model_bytes(300'000, 1), ServedFile().drip(1024, 50)),
                                     add_file("b.bin", model_bytes(300'001, 2), ServedFile().drip(1024, 50)),
                                     add_file("broken.bin", model_bytes(10, 3), ServedFile().answer_status(503))};
  Status status = run(jobs);
  ASSERT_FALSE(status.ok());
  // The result carries the error of the file that failed, not that of a transfer stopped because
  // of it. The count is 0 because the 503 answer left nothing in the partial file.
  EXPECT_EQ(status.error(), "Model download was interrupted repeatedly after 0 bytes: failed to download model file " +
                                jobs[2].url +
                                ": The requested URL returned error: 503. Retry will resume from the partial file.");
  // Every worker is joined before the result, so a transfer that was not
  // stopped would have finished its file.
  for (const char* name : {"a.bin", "b.bin", "broken.bin"}) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  // The failure is returned as the result; the reports do not end in a "failed" status.
  EXPECT_NE(reports_.back().status, "failed");
}

TEST_F(ParallelDownloadTest, EndsWithCancelWhenTheUserCancelsDuringTheTransfers) {
  ASSERT_TRUE(control_->try_begin_download(ModelDownloadStatus{}));
  on_report_ = [this](const ModelDownloadStatus& status) {
    // Waits for the first bytes, so the cancel hits a running transfer and not the start of the
    // run.
    if (status.downloaded_bytes > 0) control_->request_download_cancel();
  };
  // About twenty seconds of dripping: the cancel lands long before the end.
  Status status = run({add_file("slow.bin", model_bytes(400'000), ServedFile().drip(1024, 50))});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Model download was cancelled.");
  EXPECT_FALSE(fs::exists(dir_ / "slow.bin"));

  // The control still holds the cancel, so a second run on it must end before it sends a report or
  // a request. The old reports are cleared to make that visible.
  reports_.clear();
  Status before = run({add_file("never.bin", model_bytes(10), ServedFile())});
  EXPECT_EQ(before.error(), "Model download was cancelled.");
  EXPECT_TRUE(reports_.empty());
  EXPECT_TRUE(server_.requests_for("/m/never.bin").empty());
}

TEST_F(ParallelDownloadTest, NeverReportsMoreBytesThanTheTotal) {
  const std::string content = model_bytes(5000);
  // With 4000 bytes as the base, the 5000-byte file would bring the sum to 9000. Reports must stop
  // at 5100, also across the cut and the resume.
  working_.total_bytes = 5100;
  ASSERT_TRUE(run({add_file("f.bin", content, ServedFile().cut(3000, 1))}, 4000, 0).ok());
  for (const auto& report : reports_) EXPECT_LE(report.downloaded_bytes, 5100u);
  EXPECT_EQ(reports_.back().downloaded_bytes, 5100u);
}

TEST_F(ParallelDownloadTest, RunsAsManyTransfersAtOnceAsTheConcurrencyAllows) {
  const std::string big = model_bytes(300'000, 1);
  const std::string small = model_bytes(1000, 2);
  {
    // One worker: the small file is not touched before the big one is in place.
    ScopedEnv one(kDownloadConcurrencyVariable, "1");
    Status status = run({add_file("small.bin", small, ServedFile()), add_file("big.bin", big, ServedFile())});
    ASSERT_TRUE(status.ok()) << status.error();
    // Both indexes start at the size of the list, meaning not found. If the big file never
    // completes, the comparison below fails rather than passing by accident.
    std::size_t big_completed = reports_.size();
    std::size_t small_first = reports_.size();
    for (std::size_t i = 0; i < reports_.size(); ++i) {
      // Keeps only the first match, since the closing report also has no reason and could
      // otherwise move the index.
      if (reports_[i].current_file == "big.bin" && reports_[i].status == "downloading" && !reports_[i].reason &&
          big_completed == reports_.size()) {
        big_completed = i;
      }
      if (i > 0 && reports_[i].current_file == "small.bin" && small_first == reports_.size()) small_first = i;
    }
    EXPECT_LT(big_completed, small_first);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/m/big.bin");
  }
  {
    // Default concurrency, two jobs: two workers. The big file never ends, so
    // the small one can only complete on a second worker.
    reports_.clear();
    // Removes the copy from the first run, so finding the file later proves that the second run
    // fetched it.
    fs::remove(dir_ / "small.bin");
    ScopedEnv unset(kDownloadConcurrencyVariable, std::nullopt);
    ASSERT_TRUE(control_->try_begin_download(ModelDownloadStatus{}));
    on_report_ = [this](const ModelDownloadStatus& status) {
      // Cancels once the small file is complete, which also ends the stalled transfer without
      // waiting for the ten-second low-speed limit.
      if (status.current_file == "small.bin" && status.status == "downloading" && !status.reason) {
        control_->request_download_cancel();
      }
    };
    Status status =
        run({add_file("small.bin", small, ServedFile()), add_file("stalled.bin", big, ServedFile().stall(0))});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Model download was cancelled.");
    EXPECT_EQ(read_file(dir_ / "small.bin"), small);
    EXPECT_FALSE(fs::exists(dir_ / "stalled.bin"));
  }
}

TEST_F(ParallelDownloadTest, LowersAFilesShareWhenItStartsAgainFromZero) {
  // The first answer is cut; the resume is answered with 200, which deletes the
  // partial file; the third request starts from byte 0.
  const std::string content = model_bytes(5000);
  working_.total_bytes = content.size();
  Status status = run({add_file("f.bin", content, ServedFile().without_ranges().cut(3000, 1))});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(read_file(dir_ / "f.bin"), content);
  // Three requests have two pauses between them, and the second is no longer than the first.
  EXPECT_EQ(recorded_.pauses(), (std::vector<long>{250, 250}));

  std::vector<std::uint64_t> shares;
  for (const auto& report : reports_) {
    // Collapses repeated values, so reports of 0, 3000, 3000, 0, 5000 become 0, 3000, 0, 5000.
    if (shares.empty() || shares.back() != report.downloaded_bytes) shares.push_back(report.downloaded_bytes);
  }
  const auto cut = std::find(shares.begin(), shares.end(), 3000u);
  ASSERT_NE(cut, shares.end());
  // Searches from the 3000 onwards; the zero of the opening report would satisfy a search from the
  // beginning.
  EXPECT_NE(std::find(cut, shares.end(), 0u), shares.end());
  EXPECT_EQ(shares.back(), content.size());
}

// The worker function is called directly on the test's own thread. An exception leaving a
// std::thread would end the process, whereas here it can be caught and its text compared.
TEST(DownloadWorker, DiesOnAPoisonedQueueLock) {
  DownloadJobQueue queue({ModelDownloadJob{}});
  queue.TEST_mutex().mark_poisoned();
  DownloadStopFlag stop{false};
  auto channel = DownloadMessageChannel::create();
  HttpClient client;
  RecordedPauses pauses;
  try {
    download_worker_thread(queue, stop, channel->make_sender(), client, pauses.pacing());
    // Reached only when the worker returns normally despite the poisoned lock.
    FAIL() << "no fatal error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "model download queue lock poisoned");
  }
}

}  // namespace
}  // namespace qv::model_download
