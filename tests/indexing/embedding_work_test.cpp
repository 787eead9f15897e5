// The live-process list an embedding run kills its workers' processes
// through, on real child processes.
#include "indexing/embedding_work.h"

#include <signal.h>

#include <chrono>

#include <gtest/gtest.h>

#include "platform/process_handle.h"
#include "platform/process_spawn.h"

namespace qv::indexing {
namespace {

using namespace std::chrono_literals;

platform::ProcessHandle handle_of(platform::ChildProcess& child) {
  auto handle = platform::ProcessHandle::open(child.pid());
  EXPECT_TRUE(handle.ok()) << handle.error();
  return std::move(handle).value();
}

TEST(LiveWorkerProcessesTest, KillAllKillsTheListedAndEveryProcessListedAfterIt) {
  auto listed = platform::spawn_with_pipes({"/bin/sleep", {"600"}});
  auto removed = platform::spawn_with_pipes({"/bin/sleep", {"600"}});
  auto late = platform::spawn_with_pipes({"/bin/sleep", {"600"}});
  ASSERT_TRUE(listed.ok() && removed.ok() && late.ok());

  LiveWorkerProcesses processes;
  processes.add(0, handle_of(*listed));
  processes.add(1, handle_of(*removed));
  processes.remove(1);
  EXPECT_EQ(processes.kill_all(), 1u);
  auto listed_end = listed->wait_for(60s);
  ASSERT_TRUE(listed_end.ok() && listed_end->has_value());
  EXPECT_EQ((*listed_end)->signal, SIGKILL);
  auto removed_state = removed->try_wait();
  ASSERT_TRUE(removed_state.ok());
  EXPECT_FALSE(removed_state->has_value()) << "a process taken off the list is not the run's to kill";

  // A worker that was starting its process while the run killed the others
  // lists it afterwards: it must not survive the stop.
  processes.add(2, handle_of(*late));
  auto late_end = late->wait_for(60s);
  ASSERT_TRUE(late_end.ok() && late_end->has_value()) << "a process listed after the kill still runs";
  EXPECT_EQ((*late_end)->signal, SIGKILL);
  // The ChildProcess destructors kill and reap what is left.
}

}  // namespace
}  // namespace qv::indexing
