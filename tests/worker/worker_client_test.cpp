// The worker client against scripted fake workers (real child processes that
// misbehave on purpose): start failures, time-outs, early exits, garbage,
// stale answers, bounded shutdown and many clients at once.
#include "worker/worker_client.h"
#include "worker/worker_process.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process_handle.h"
#include "support/child_processes.h"
#include "support/eventually.h"
#include "support/manual_wait_clock.h"
#include "support/temp_dir.h"

namespace qv::worker {
namespace {

using ::testing::AnyOf;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Long enough never to fire on a healthy fake, even on a loaded machine.
constexpr std::chrono::milliseconds kGenerous = 60s;
// For waits that are meant to run out.
constexpr std::chrono::milliseconds kShort = 300ms;

class WorkerClientTest : public ::testing::Test {
 protected:
  // An executable that runs the scripted worker in `mode` (with the mode's
  // `argument`, if it takes one).
  std::string fake_worker(const std::string& mode, const std::string& argument = "") {
    std::string script = std::string(QV_SOURCE_DIR) + "/tests/support/fake_worker/fake_worker.sh";
    auto path = dir_ / ("worker-" + mode);
    const std::string quoted_argument = argument.empty() ? "" : " '" + argument + "'";
    testing::write_file(path,
                        "#!/bin/sh\nexec /bin/sh '" + script + "' " + mode + quoted_argument + " \"$@\"\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  EmbeddingWorkerOptions options(const std::string& mode, const std::string& argument = "") {
    EmbeddingWorkerOptions options;
    options.executable = fake_worker(mode, argument);
    options.init_timeout = kGenerous;
    options.shutdown_timeout = kGenerous;
    options.note_sink = [this](const std::string& note) {
      std::lock_guard<std::mutex> lock(notes_mutex_);
      notes_.push_back(note);
    };
    return options;
  }

  static EmbeddingWorkerConfig config() {
    return EmbeddingWorkerConfig{{}, "siglip2_base", "cpu", "/nonexistent/models"};
  }

  std::vector<std::string> notes() {
    std::lock_guard<std::mutex> lock(notes_mutex_);
    return notes_;
  }

  static std::size_t count_open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
  }

  void SetUp() override {
    children_before_ = testing::count_child_processes();
    descriptors_before_ = count_open_descriptors();
  }
  void TearDown() override {
    EXPECT_EQ(testing::count_child_processes(), children_before_) << "a worker was left behind";
    // Every pipe of an ended client is closed (the worker's input and output,
    // the reader's cancel pipe).
    EXPECT_EQ(count_open_descriptors(), descriptors_before_) << "a client leaked a descriptor";
  }

  testing::TempDir dir_;
  std::size_t children_before_ = 0;
  std::size_t descriptors_before_ = 0;
  std::mutex notes_mutex_;
  std::vector<std::string> notes_;
};

const EmbeddingOutput& output_of(const WorkerEncodeResult& result) {
  static const EmbeddingOutput none;
  if (const auto* error = std::get_if<WorkerEncodeError>(&result)) {
    ADD_FAILURE() << "encoding failed: " << error->message;
    return none;
  }
  return std::get<EmbeddingOutput>(result);
}

WorkerEncodeError error_of(const WorkerEncodeResult& result) {
  if (!std::holds_alternative<WorkerEncodeError>(result)) {
    ADD_FAILURE() << "encoding unexpectedly succeeded";
    return {WorkerEncodeErrorKind::kFailed, "<succeeded>"};
  }
  return std::get<WorkerEncodeError>(result);
}

TEST_F(WorkerClientTest, AReadyWorkerAnswersEveryImageWithItsOwnEmbedding) {
  auto client = start_embedding_worker(config(), options("echo"));
  ASSERT_TRUE(client.ok()) << client.error();
  for (std::string path : {"a.png", "b.jpg", "c d.webp"}) {
    auto result = encode_image_via_worker(**client, path, kGenerous);
    const EmbeddingOutput& output = output_of(result);
    EXPECT_EQ(output.model_profile_id, path);
    EXPECT_EQ(output.vector, (std::vector<float>{0.6f, 0.8f}));
  }
  EXPECT_EQ((*client)->next_request_id(), 4u);
}

TEST_F(WorkerClientTest, AFailedStartReportsWhyAndLeavesNoWorkerBehind) {
  struct Case {
    std::string mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exit_after_init", "embedding worker exited during initialization"},
      {"refuse_null", "embedding worker failed to initialize"},
      {"refuse_reason", "Model files are not installed for this profile."},
      {"error_on_init", "invalid worker request: scripted"},
      {"encoded_on_init",
       "unexpected embedding worker response during initialization: EncodedImage { request_id: 0, output: "
       "Err(\"too \\\"early\\\"\") }"},
  };
  for (const Case& c : cases) {
    auto client = start_embedding_worker(config(), options(c.mode));
    ASSERT_FALSE(client.ok()) << c.mode;
    EXPECT_EQ(client.error(), c.error) << c.mode;
    EXPECT_EQ(testing::count_child_processes(), children_before_) << c.mode;
  }
}

// A worker gone before reading Init fails the start either way the race goes:
// the write meets a closed pipe, or the write lands and the output ends first.
TEST_F(WorkerClientTest, AWorkerThatLeavesAtOnceFailsTheStartWhicheverWayTheRaceGoes) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto client = start_embedding_worker(config(), options("exit_at_once"));
    ASSERT_FALSE(client.ok());
    const std::string& error = client.error();
    EXPECT_TRUE(error == "embedding worker exited during initialization" ||
                error.rfind("failed to write to embedding worker: ", 0) == 0)
        << error;
    EXPECT_EQ(testing::count_child_processes(), children_before_);
  }
}

// On the test's clock: the start goes on waiting until the clock reaches its
// limit, however long the worker has been silent in real time.
TEST_F(WorkerClientTest, AWorkerSilentAtInitTimesOutAndIsKilled) {
  auto clock = std::make_shared<testing::ManualWaitClock>();
  auto silent = options("hang");
  silent.init_timeout = 2min;
  silent.clock = clock;
  auto started = std::async(std::launch::async, [&] { return start_embedding_worker(config(), silent); });
  ASSERT_TRUE(clock->wait_for_waiting(1));
  clock->advance(2min - 1ms);
  ASSERT_TRUE(clock->wait_for_waiting(1));  // saw the new time and still waits
  clock->advance(1ms);
  auto client = started.get();
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error(), "embedding worker initialization timed out");
}

// The owner gets the pid before the start waits for Ready, so it can kill a
// worker that never answers Init instead of waiting out init_timeout.
TEST_F(WorkerClientTest, TheSpawnedPidLetsAnotherThreadKillAWorkerSilentAtInit) {
  auto silent = options("hang");
  silent.init_timeout = std::chrono::hours(1);
  std::promise<platform::ProcessHandle> spawned;
  silent.on_spawned = [&](pid_t pid) {
    auto handle = platform::ProcessHandle::open(pid);
    ASSERT_TRUE(handle.ok()) << handle.error();
    spawned.set_value(std::move(handle).value());
  };
  std::thread killer([&] {
    platform::ProcessHandle handle = spawned.get_future().get();
    EXPECT_TRUE(handle.kill().ok());
  });
  auto client = start_embedding_worker(config(), silent);
  killer.join();
  ASSERT_FALSE(client.ok());
  EXPECT_THAT(client.error(), AnyOf("embedding worker exited during initialization",
                                    StartsWith("failed to write to embedding worker: ")));

  std::optional<pid_t> seen;
  auto echo = options("echo");
  echo.on_spawned = [&](pid_t pid) { seen = pid; };
  auto ready = start_embedding_worker(config(), echo);
  ASSERT_TRUE(ready.ok()) << ready.error();
  EXPECT_EQ(seen, std::optional<pid_t>((*ready)->worker_pid()));
}

TEST_F(WorkerClientTest, AMissingExecutableCannotStart) {
  auto missing = options("echo");
  missing.executable = (dir_ / "no-such-worker").string();
  auto client = start_embedding_worker(config(), missing);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error(), "failed to start embedding worker: No such file or directory (os error 2)");
}

TEST_F(WorkerClientTest, NonProtocolLinesBeforeReadyAreNotedAndSkipped) {
  auto client = start_embedding_worker(config(), options("garbage_before_ready"));
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ(notes(), (std::vector<std::string>{
                         "Ignoring non-protocol embedding worker output: expected value at line 1 column 1",
                         "Ignoring non-protocol embedding worker output: missing field `ok` at line 1 column 1",
                         "Ignoring non-protocol embedding worker output: trailing characters at line 1 column 28",
                     }));
  EXPECT_EQ(output_of(encode_image_via_worker(**client, "x.png", kGenerous)).model_profile_id, "x.png");
}

TEST_F(WorkerClientTest, StaleAnswersAndStrayReadiesAreDropped) {
  auto client = start_embedding_worker(config(), options("stale_first"));
  ASSERT_TRUE(client.ok()) << client.error();
  for (std::string path : {"one.png", "two.png"}) {
    EXPECT_EQ(output_of(encode_image_via_worker(**client, path, kGenerous)).model_profile_id, path);
  }
}

// The test's clock, noting the deadline of the latest wait begun on it: a
// wait whose deadline is its whole time-out from the clock's time began
// afresh at that time.
class DeadlineNotingClock final : public WaitClock {
 public:
  time_point now() const override { return manual.now(); }
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, time_point deadline,
                  const std::function<bool()>& ready) override {
    latest_deadline_ = deadline.time_since_epoch().count();
    return manual.wait_until(cv, lock, deadline, ready);
  }
  time_point latest_deadline() const { return time_point(time_point::duration(latest_deadline_.load())); }

  testing::ManualWaitClock manual;

 private:
  std::atomic<time_point::rep> latest_deadline_{0};
};

// The worker sends eight answers to an earlier id before the right one, each
// once the test's clock has gone 2 s on from the client's last wait: 18 s in
// all against a time-out of 3 s. Only a wait that starts afresh after each
// dropped message lasts that long.
TEST_F(WorkerClientTest, EachDroppedAnswerStartsTheWaitAgainWithTheFullTimeOut) {
  constexpr std::chrono::milliseconds kTimeOut = 3s;
  constexpr int kMessages = 9;  // eight stale answers, then the answer
  const auto gates = dir_ / "gates";
  std::filesystem::create_directories(gates);
  auto clock = std::make_shared<DeadlineNotingClock>();
  auto gated = options("stale_on_gates", gates.string());
  gated.clock = clock;
  auto client = start_embedding_worker(config(), gated);
  ASSERT_TRUE(client.ok()) << client.error();
  auto encoded =
      std::async(std::launch::async, [&] { return encode_image_via_worker(**client, "late.png", kTimeOut); });
  int sent = 0;
  for (; sent < kMessages; ++sent) {
    // Asleep with the whole time-out ahead of it from the clock's time...
    const bool afresh =
        qv::testing::eventually([&] { return clock->latest_deadline() == clock->now() + kTimeOut; }, 20s) &&
        clock->manual.wait_for_waiting(1);
    EXPECT_TRUE(afresh) << "the wait before message " << sent + 1 << " did not start afresh";
    if (!afresh) break;
    // ...and still waiting once most of it has passed.
    clock->manual.advance(2s);
    EXPECT_TRUE(clock->manual.wait_for_waiting(1)) << "before message " << sent + 1;
    testing::write_file(gates / std::to_string(sent + 1), "");
  }
  if (sent < kMessages) {  // a failure above: the wait is ended, the worker let go
    clock->manual.advance(std::chrono::hours(1));
    for (; sent < kMessages; ++sent) testing::write_file(gates / std::to_string(sent + 1), "");
  }
  EXPECT_EQ(output_of(encoded.get()).model_profile_id, "late.png");
}

// Ending waits for nothing once the worker has gone, by itself or killed after
// a time-out: with an hour allowed for shutdown, a wait here would hang the test.
TEST_F(WorkerClientTest, EndingAClientWhoseWorkerHasEndedReturnsAtOnce) {
  struct Case {
    std::string mode;
    std::chrono::milliseconds encode_timeout;
    WorkerEncodeErrorKind kind;
  };
  for (const Case& c : std::vector<Case>{{"die_on_encode", kGenerous, WorkerEncodeErrorKind::kBroken},
                                         {"hang_on_encode", kShort, WorkerEncodeErrorKind::kTimedOut}}) {
    auto patient = options(c.mode);
    patient.shutdown_timeout = std::chrono::hours(1);
    auto client = start_embedding_worker(config(), patient);
    ASSERT_TRUE(client.ok()) << client.error();
    EXPECT_EQ(error_of(encode_image_via_worker(**client, "a.png", c.encode_timeout)).kind, c.kind) << c.mode;
    drop_worker_client_option(*client);
    EXPECT_EQ(testing::count_child_processes(), children_before_) << c.mode;
  }
}

TEST_F(WorkerClientTest, AnErrorAnswerFailsOnlyThatImage) {
  struct Case {
    std::string mode;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{"error_on_encode", "scripted failure"},
                                         {"err_on_encode", "cannot decode first.png"}}) {
    auto client = start_embedding_worker(config(), options(c.mode));
    ASSERT_TRUE(client.ok()) << client.error();
    WorkerEncodeError error = error_of(encode_image_via_worker(**client, "first.png", kGenerous));
    EXPECT_EQ(error.kind, WorkerEncodeErrorKind::kFailed) << c.mode;
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(output_of(encode_image_via_worker(**client, "second.png", kGenerous)).model_profile_id, "second.png");
  }
}

TEST_F(WorkerClientTest, AWorkerThatGoesAwayMidRunBreaksTheConnection) {
  for (std::string mode : {"die_on_encode", "bad_utf8_on_encode"}) {
    auto client = start_embedding_worker(config(), options(mode));
    ASSERT_TRUE(client.ok()) << client.error();
    WorkerEncodeError error = error_of(encode_image_via_worker(**client, "a.png", kGenerous));
    EXPECT_EQ(error.kind, WorkerEncodeErrorKind::kBroken) << mode;
    EXPECT_EQ(error.message, "embedding worker disconnected") << mode;
  }
}

TEST_F(WorkerClientTest, ASilentEncoderTimesOutIsKilledAndTheClientIsBrokenAfterwards) {
  auto clock = std::make_shared<testing::ManualWaitClock>();
  auto silent = options("hang_on_encode");
  silent.clock = clock;
  auto client = start_embedding_worker(config(), silent);
  ASSERT_TRUE(client.ok()) << client.error();
  const pid_t pid = (*client)->worker_pid();

  // The time-out runs on the test's clock: an hour of it passes at once.
  auto encoded = std::async(std::launch::async, [&] { return encode_image_via_worker(**client, "a.png", 1h); });
  ASSERT_TRUE(clock->wait_for_waiting(1));
  clock->advance(1h);
  WorkerEncodeError timed_out = error_of(encoded.get());
  EXPECT_EQ(timed_out.kind, WorkerEncodeErrorKind::kTimedOut);
  EXPECT_EQ(testing::count_child_processes(), children_before_) << "the timed-out worker is reaped at once";
  EXPECT_NE(::kill(pid, 0), 0);

  WorkerEncodeError broken = error_of(encode_image_via_worker(**client, "b.png", kGenerous));
  EXPECT_EQ(broken.kind, WorkerEncodeErrorKind::kBroken);
  EXPECT_THAT(broken.message, AnyOf(StartsWith("failed to write to embedding worker: "),
                                    ::testing::Eq("embedding worker disconnected")));
}

TEST_F(WorkerClientTest, RequestIdsStopAtTheLargestValueInsteadOfWrapping) {
  auto client = start_embedding_worker(config(), options("echo"));
  ASSERT_TRUE(client.ok()) << client.error();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  (*client)->TEST_set_next_request_id(kMax);
  // The echo worker answers with the id it was sent; a wrapped id would not
  // match the client's expectation and time the encoding out.
  for (std::string path : {"a.png", "b.png"}) {
    EXPECT_EQ(output_of(encode_image_via_worker(**client, path, kGenerous)).model_profile_id, path);
    EXPECT_EQ((*client)->next_request_id(), kMax);
  }
}

TEST_F(WorkerClientTest, EndingAClientWhoseWorkerIgnoresShutdownIsBoundedAndKillsIt) {
  auto stubborn = options("ignore_shutdown");
  stubborn.shutdown_timeout = kShort;
  auto client = start_embedding_worker(config(), stubborn);
  ASSERT_TRUE(client.ok()) << client.error();
  const pid_t pid = (*client)->worker_pid();
  EXPECT_EQ(output_of(encode_image_via_worker(**client, "a.png", kGenerous)).model_profile_id, "a.png");
  drop_worker_client_option(*client);
  EXPECT_EQ(*client, nullptr);
  EXPECT_NE(::kill(pid, 0), 0) << "the worker was killed and reaped";
  drop_worker_client_option(*client);  // nothing to end: a no-op
}

TEST_F(WorkerClientTest, ManyClientsInParallelEachGetTheirOwnAnswers) {
  constexpr int kClients = 8;
  constexpr int kImages = 20;
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  const EmbeddingWorkerOptions shared = options("echo");
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      auto client = start_embedding_worker(config(), shared);
      if (!client.ok()) {
        failures[c] = client.error();
        return;
      }
      for (int i = 0; i < kImages; ++i) {
        std::string path = "client" + std::to_string(c) + "-image" + std::to_string(i) + ".png";
        auto result = encode_image_via_worker(**client, path, kGenerous);
        const auto* output = std::get_if<EmbeddingOutput>(&result);
        if (output == nullptr || output->model_profile_id != path) {
          failures[c] = "wrong answer for " + path;
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
}

TEST(WorkerEnvironmentTest, HugePagesAreAddedToTheTunablesUnlessTheyAlreadyNameThem) {
  struct Case {
    std::optional<std::string_view> tunables;
    std::optional<std::string> expected;  // GLIBC_TUNABLES for the worker; nullopt: nothing is set
  };
  const Case cases[] = {
      {std::nullopt, "glibc.malloc.hugetlb=1"},
      {"", "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=0", std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2", std::nullopt},
      {"glibc.malloc.hugetlbx=1", "glibc.malloc.hugetlbx=1:glibc.malloc.hugetlb=1"},
  };
  for (const Case& c : cases) {
    const auto settings = embedding_worker_environment(c.tunables);
    const std::string shown(c.tunables.value_or("(unset)"));
    if (!c.expected) {
      EXPECT_TRUE(settings.empty()) << shown;
      continue;
    }
    ASSERT_EQ(settings.size(), 1u) << shown;
    EXPECT_EQ(settings.front().name, "GLIBC_TUNABLES") << shown;
    EXPECT_EQ(settings.front().value, *c.expected) << shown;
  }
}

TEST(WorkerThreadsTest, OnlyAWholeNumberFromOneTo1024IsAShare) {
  struct Case {
    const char* value;
    std::optional<unsigned> threads;
  };
  const Case cases[] = {{nullptr, std::nullopt}, {"", std::nullopt},     {"1", 1U},
                        {"6", 6U},               {"1024", 1024U},        {"0", std::nullopt},
                        {"1025", std::nullopt},  {"-2", std::nullopt},   {"3x", std::nullopt},
                        {" 2", std::nullopt},    {"99999999999999", std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(parse_worker_threads(c.value), c.threads) << (c.value != nullptr ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace qv::worker
