// How commands share time: searches run as pool tasks that may overlap each
// other and the synchronous commands and answer out of order; synchronous
// commands never overlap. Bodies here are test bindings gated on conditions,
// never on sleeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "app/dispatcher_test_support.h"
#include "support/gate.h"

namespace qv::app {
namespace {

using testing::DispatcherFixture;
using testing::Gate;

TEST_F(DispatcherFixture, ASlowSearchAnswersAfterALaterSearchAndALaterSynchronousCommand) {
  Gate slow_may_finish;
  table_.replace_binding("search_text", [&](const CommandArguments& args, const CommandContext&) -> Result<std::string> {
    QV_TRY(std::string query, args.text("query"));
    if (query == "slow" && !slow_may_finish.wait()) return fail("gate never opened");
    return "\"" + query + "\"";
  });
  dispatcher().handle_command("search_text", R"({"query":"slow"})", log_.responder(1));
  dispatcher().handle_command("search_text", R"({"query":"fast"})", log_.responder(2));
  // A synchronous command answers before its call returns, whatever runs on the pool.
  dispatcher().handle_command("indexing_rebuild_selected", R"({"assetIds":["a"]})", log_.responder(3));
  EXPECT_TRUE(log_.answered(3));
  EXPECT_EQ(log_.wait(2), "ok:\"fast\"");
  EXPECT_FALSE(log_.answered(1));

  slow_may_finish.open();
  EXPECT_EQ(log_.wait(1), "ok:\"slow\"");
  EXPECT_EQ(log_.wait(3), "ok:1");
  auto order = log_.order();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back(), 1);
}

TEST_F(DispatcherFixture, TwoSearchesRunAtTheSameTime) {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  auto both_inside = [&](const CommandArguments&, const CommandContext&) -> Result<std::string> {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    // Each search waits until the other has started too: only overlapping
    // tasks can both get past this.
    bool met = changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= 2; });
    return met ? Result<std::string>("[]") : fail("the searches did not overlap");
  };
  table_.replace_binding("search_text", both_inside);
  table_.replace_binding("search_image", both_inside);
  dispatcher().handle_command("search_text", "{}", log_.responder(1));
  dispatcher().handle_command("search_image", "{}", log_.responder(2));
  EXPECT_EQ(log_.wait(1), "ok:[]");
  EXPECT_EQ(log_.wait(2), "ok:[]");
}

// Whether thread `tid` of this process sleeps (state S), as it does while it
// waits for a lock. Read without allocating: the reader never holds the
// allocator's lock, which the other thread could be seen waiting for.
bool thread_sleeps(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t size = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (size <= 0) return false;
  text[size] = '\0';
  // The state follows the name, which may itself hold ") ".
  const char* name_end = std::strrchr(text, ')');
  return name_end != nullptr && name_end[1] == ' ' && name_end[2] == 'S';
}

// Polls `done` with a deadline, yielding between looks.
template <typename Condition>
bool poll_until(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The command of the holding thread; the other thread's are plain.
thread_local bool t_holds_its_command = false;

// Each round, a command sent from one thread stays in its body until a
// command sent from another thread meanwhile has come in as well (an
// overlap) or is seen asleep, waiting for the first one to end. So the
// second command is sent while the first runs, in every round, however the
// threads are scheduled.
TEST_F(DispatcherFixture, SynchronousCommandsFromTwoThreadsNeverOverlap) {
  constexpr int kRounds = 20;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> round{-1};          // the holding command's round, once inside
  std::atomic<int> sent_in_round{-1};  // the other thread's command, once it is sent
  std::atomic<int> answered_in_round{-1};
  std::atomic<pid_t> sender{0};
  std::atomic<int> not_met{0};
  table_.replace_binding("errors_list", [&](const CommandArguments&, const CommandContext&) -> Result<std::string> {
    const int now = ++inside;
    int seen = most_inside.load();
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    if (t_holds_its_command) {
      const int mine = round.load() + 1;
      round = mine;
      const bool met = poll_until([&] {
        return sent_in_round.load() == mine &&
               (inside.load() > 1 || answered_in_round.load() == mine || thread_sleeps(sender.load()));
      });
      if (!met) ++not_met;
    }
    --inside;
    return "[]";
  });
  dispatcher();  // built before the threads share it
  std::thread holding([&] {
    t_holds_its_command = true;
    for (int r = 0; r < kRounds; ++r) {
      dispatcher().handle_command("errors_list", "{}", log_.responder(1000 + r));
      if (!poll_until([&] { return answered_in_round.load() == r; })) return;
    }
  });
  std::thread sending([&] {
    sender = ::gettid();
    for (int r = 0; r < kRounds; ++r) {
      if (!poll_until([&] { return round.load() == r; })) return;
      sent_in_round = r;
      dispatcher().handle_command("errors_list", "{}", log_.responder(2000 + r));
      answered_in_round = r;
    }
  });
  holding.join();
  sending.join();
  EXPECT_EQ(not_met.load(), 0);
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(log_.order().size(), 2u * kRounds);
}

TEST_F(DispatcherFixture, ASearchStillAnswersWhenTheDispatcherIsGoneFirst) {
  Gate may_finish;
  table_.replace_binding("search_image", [&](const CommandArguments& args, const CommandContext&) -> Result<std::string> {
    if (!may_finish.wait()) return fail("gate never opened");
    QV_TRY(std::string path, args.text("imagePath"));
    return "\"" + path + "\"";
  });
  dispatcher().handle_command("search_image", R"({"imagePath":"/a.jpg"})", log_.responder(1));
  dispatcher_.reset();
  may_finish.open();
  EXPECT_EQ(log_.wait(1), "ok:\"/a.jpg\"");
}

TEST(BlockingPoolTest, RunsEveryQueuedTaskBeforeItIsDestroyedAndSurvivesAThrowingTask) {
  std::atomic<int> ran{0};
  std::vector<std::string> reported;  // one pool thread: no two reports at once
  {
    BlockingPool pool(1, [&](std::string_view line) { reported.emplace_back(line); });
    pool.submit([] { throw std::runtime_error("task failed on purpose"); });
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++ran; });
    // A task may queue more work while the pool drains.
    pool.submit([&] { pool.submit([&] { ++ran; }); });
  }
  EXPECT_EQ(ran.load(), 51);
  EXPECT_EQ(reported, (std::vector<std::string>{"blocking task failed: task failed on purpose"}));
}

TEST(BlockingPoolTest, DefaultSizeLetsTwoSearchesOverlapAndStaysBounded) {
  EXPECT_EQ(default_blocking_pool_size(0), 2u);
  EXPECT_EQ(default_blocking_pool_size(1), 2u);
  EXPECT_EQ(default_blocking_pool_size(6), 6u);
  EXPECT_EQ(default_blocking_pool_size(64), 8u);
}

}  // namespace
}  // namespace qv::app
