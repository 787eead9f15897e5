// How commands share time: searches run as pool tasks that may overlap each
// other and the synchronous commands and answer out of order; synchronous
// commands never overlap. Bodies here are test bindings gated on conditions,
// never on sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

TEST_F(DispatcherFixture, SynchronousCommandsFromTwoThreadsNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  table_.replace_binding("errors_list", [&](const CommandArguments&, const CommandContext&) -> Result<std::string> {
    int now = ++inside;
    int seen = most_inside.load();
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    // Widen the window in which an overlap would show.
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    --inside;
    return "[]";
  });
  auto send_many = [&](int first_id) {
    for (int i = 0; i < 200; ++i) dispatcher().handle_command("errors_list", "{}", log_.responder(first_id + i));
  };
  dispatcher();  // built before the threads share it
  std::thread a(send_many, 1000);
  std::thread b(send_many, 2000);
  a.join();
  b.join();
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(log_.order().size(), 400u);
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
