/*
 * Runs small bodies on a ThreadGroup and checks what the group reports while they run, once they
 * end, and after it is closed or destroyed. A gate holds a body still until the test opens it, so
 * a thread is known to be running when a check needs one. The result of join_within is compared
 * with the number of threads that outlast its time bound, so 0 means that all of them ended in
 * time.
 */
#include "core/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/eventually.h"
#include "support/gate.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::Gate;

TEST(ThreadGroup, JoinsWhatEndedAndReportsWhatStillRuns) {
  ThreadGroup group;
  auto gate = std::make_shared<Gate>();
  std::atomic<int> finished{0};
  ASSERT_TRUE(group.spawn([&finished] { ++finished; }).ok());
  ASSERT_TRUE(group.spawn([gate, &finished] {
                     (void)gate->wait();
                     ++finished;
                   })
                  .ok());
  // Once the ungated thread has ended, the gated one cannot end: the bound
  // passes and it is reported.
  ASSERT_TRUE(testing::eventually([&] { return group.running() == 1; }, 20s));
  // A join that runs out of time leaves the thread in the group: running() still gives 1, and the
  // second join can collect it once the gate opens.
  EXPECT_EQ(group.join_within(50ms), 1u);
  EXPECT_EQ(group.running(), 1u);
  EXPECT_EQ(finished.load(), 1);
  gate->open();
  EXPECT_EQ(group.join_within(10s), 0u);
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(group.running(), 0u);
}

TEST(ThreadGroup, AClosedGroupRefusesNewThreadsButKeepsTheRunningOnes) {
  ThreadGroup group;
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> ran{false};
  ASSERT_TRUE(group.spawn([gate, &ran] {
                     (void)gate->wait();
                     ran = true;
                   })
                  .ok());
  group.close();
  EXPECT_TRUE(group.closed());
  bool refused_ran = false;
  auto refused = group.spawn([&refused_ran] { refused_ran = true; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kShuttingDown);
  gate->open();
  EXPECT_EQ(group.join_within(10s), 0u);
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(refused_ran);
}

TEST(ThreadGroup, ABodyMaySpawnIntoItsGroupAndIsWaitedFor) {
  ThreadGroup group;
  std::atomic<bool> inner_ran{false};
  // The parent may end before its child does, so the join has to wait for threads added by other
  // bodies too, not just for those spawned from the test.
  ASSERT_TRUE(group.spawn([&group, &inner_ran] {
                     (void)group.spawn([&inner_ran] {
                       std::this_thread::sleep_for(20ms);  // outlives its parent a little
                       inner_ran = true;
                     });
                   })
                  .ok());
  EXPECT_EQ(group.join_within(10s), 0u);
  EXPECT_TRUE(inner_ran.load());
}

TEST(ThreadGroup, AJoinedThreadHoldsNothingAndAnExceptionDoesNotEscape) {
  ThreadGroup group;
  auto held = std::make_shared<int>(7);
  ASSERT_TRUE(group.spawn([held] { throw std::runtime_error("body failed"); }).ok());
  EXPECT_EQ(group.join_within(10s), 0u);
  // A count of 1 means the thread's copy of the body, with the pointer it captured, is gone even
  // though the body threw.
  EXPECT_EQ(held.use_count(), 1);
}

TEST(ThreadGroup, ADestroyedGroupLeavesARunningThreadWithWhatItHolds) {
  auto gate = std::make_shared<Gate>();
  auto done = std::make_shared<Gate>();
  {
    ThreadGroup group;
    // Both gates are captured as shared pointers because the body runs on after the group's scope
    // has ended.
    ASSERT_TRUE(group.spawn([gate, done] {
                       (void)gate->wait();
                       done->open();
                     })
                    .ok());
  }
  // The thread outlived its group and still ends normally.
  gate->open();
  EXPECT_TRUE(done->wait());
}

}  // namespace
}  // namespace qv
