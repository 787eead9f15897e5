// Child processes with piped standard streams, on real programs.
#include "platform/process_spawn.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fd_io.h"
#include "support/child_processes.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessSpawnTest, AChildReadsItsInputPipeAndWritesItsOutputPipe) {
  auto child = spawn_with_pipes({"/bin/cat", {}});
  ASSERT_TRUE(child.ok()) << child.error();
  // The input is short enough to fit in the pipe, so it can be written in full before any output
  // is read. With large input both processes could block, each waiting for the other to read.
  ASSERT_TRUE(write_to_pipe(child->stdin_pipe().get(), "first line\nsecond").ok());
  // cat ends only at the end of its input. With this end still open, the third next_line() and the
  // wait() below would block.
  child->stdin_pipe().reset();
  // The reader is given just the descriptor number, so the owning variable is declared first and
  // is therefore destroyed after the reader.
  UniqueFd output = child->take_stdout_pipe();
  LineReader lines(output.get());
  EXPECT_EQ(lines.next_line().value(), std::optional<std::string>("first line"));
  EXPECT_EQ(lines.next_line().value(), std::optional<std::string>("second"));
  EXPECT_EQ(lines.next_line().value(), std::nullopt);
  auto exit = child->wait();
  ASSERT_TRUE(exit.ok()) << exit.error();
  EXPECT_EQ(*exit, (ProcessExit{0, 0}));
}

TEST(ProcessSpawnTest, TheChildGetsOnlyItsThreeStandardStreamsWithErrorsDiscarded) {
  // The child says when it has started (the dynamic loader briefly opens
  // descriptors of its own), then waits for its input to end.
  auto child = spawn_with_pipes({"/bin/sh", {"-c", "echo started; read line; exit 0"}});
  ASSERT_TRUE(child.ok()) << child.error();
  UniqueFd output = child->take_stdout_pipe();
  LineReader lines(output.get());
  ASSERT_EQ(lines.next_line().value(), std::optional<std::string>("started"));
  // Linux lists a process's open descriptors here as symbolic links named by number. The child has
  // to be alive while they are read, which its blocked "read line" ensures.
  const std::filesystem::path fds = "/proc/" + std::to_string(child->pid()) + "/fd";
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(fds)) names.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(std::filesystem::read_symlink(fds / "2"), "/dev/null");
  EXPECT_THAT(std::filesystem::read_symlink(fds / "0").string(), ::testing::StartsWith("pipe:"));
  EXPECT_THAT(std::filesystem::read_symlink(fds / "1").string(), ::testing::StartsWith("pipe:"));
  // The end of input makes the shell's "read" fail, but the explicit "exit 0" still gives the code
  // expected below.
  child->stdin_pipe().reset();
  auto exit = child->wait();
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(*exit, (ProcessExit{0, 0}));
}

TEST(ProcessSpawnTest, AKilledChildReportsTheSignal) {
  auto child = spawn_with_pipes({"/bin/sleep", {"60"}});
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(child->kill().ok());
  auto exit = child->wait();
  ASSERT_TRUE(exit.ok());
  // A child ended by a signal has no exit code, so the code must be empty rather than 0.
  EXPECT_EQ(exit->signal, SIGKILL);
  EXPECT_FALSE(exit->code.has_value());
  // Once a child is reaped, the system may give its process id to an unrelated process. A second
  // kill() must therefore succeed without sending anything.
  EXPECT_TRUE(child->kill().ok()) << "a reaped child is never signalled again";
}

TEST(ProcessSpawnTest, ChildrenStartedAtOnceFromManyThreadsEachSeeTheirOwnEndOfInput) {
  // A pipe end inherited by a sibling would keep that child's input open, and
  // its cat would never end.
  constexpr int kChildren = 16;
  // The number of children at the start is compared again at the end, which shows that all the
  // children started here were reaped, whatever was running before.
  const std::size_t before = testing::count_child_processes();
  // The slots exist before the threads start and the vector is never resized. Each thread fills
  // only the slot of its own index, so no lock is needed, and the index is captured by value
  // because the loop goes on changing it.
  std::vector<std::optional<ChildProcess>> children(kChildren);
  std::vector<std::thread> threads;
  for (int i = 0; i < kChildren; ++i) {
    threads.emplace_back([&children, i] {
      auto child = spawn_with_pipes({"/bin/cat", {}});
      if (child.ok()) children[i].emplace(std::move(child).value());
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto& child : children) ASSERT_TRUE(child.has_value());
  for (auto& child : children) child->stdin_pipe().reset();
  for (auto& child : children) {
    // The limit turns a child that never ends into a failed assertion instead of a hanging test.
    auto exit = child->wait_for(60s);
    ASSERT_TRUE(exit.ok()) << exit.error();
    ASSERT_TRUE(exit->has_value()) << "a child never saw the end of its input";
    EXPECT_EQ(**exit, (ProcessExit{0, 0}));
  }
  EXPECT_EQ(testing::count_child_processes(), before);
}

TEST(ProcessSpawnTest, WaitingWithALimitReportsARunningChildAndTheOwnerReapsIt) {
  const std::size_t before = testing::count_child_processes();
  {
    auto child = spawn_with_pipes({"/bin/sleep", {"60"}});
    ASSERT_TRUE(child.ok()) << child.error();
    // Running out of time is not an error: the result is ok and holds an empty optional.
    // try_wait() gives the same answer without a time limit.
    auto running = child->wait_for(20ms);
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value());
    auto polled = child->try_wait();
    ASSERT_TRUE(polled.ok());
    EXPECT_FALSE(polled->has_value());
    // Neither call may end or reap the child, so it still counts here. The end of this block then
    // destroys its owner while sleep has most of its 60 seconds left.
    EXPECT_EQ(testing::count_child_processes(), before + 1);
  }
  EXPECT_EQ(testing::count_child_processes(), before) << "the destructor kills and reaps";
}

TEST(ProcessSpawnTest, AMissingExecutableIsTheSystemsError) {
  // The failure must come from the spawn call itself, not later as the exit code of a child that
  // could not start its program.
  auto child = spawn_with_pipes({"/nonexistent/worker", {"--embedding-worker"}});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST(ProcessSpawnTest, SettingsReplaceOrAddToTheCallersEnvironmentWhichOtherwisePassesThrough) {
  ASSERT_EQ(::setenv("QV_SPAWN_KEPT", "kept", 1), 0);
  ASSERT_EQ(::setenv("QV_SPAWN_REPLACED", "old", 1), 0);
  // The variables are removed right after the spawn, when the child already has its own
  // environment. Doing it before the first assertion keeps them from leaking into later tests if
  // that assertion fails.
  auto child = spawn_with_pipes(
      {"/bin/sh",
       {"-c", "echo \"$QV_SPAWN_KEPT|$QV_SPAWN_REPLACED|$QV_SPAWN_ADDED\"; env | grep -c '^QV_SPAWN_REPLACED='"},
       {{"QV_SPAWN_REPLACED", "new"}, {"QV_SPAWN_ADDED", "a=b"}}});
  ::unsetenv("QV_SPAWN_KEPT");
  ::unsetenv("QV_SPAWN_REPLACED");
  ASSERT_TRUE(child.ok()) << child.error();
  UniqueFd output = child->take_stdout_pipe();
  LineReader lines(output.get());
  EXPECT_EQ(lines.next_line().value(), std::optional<std::string>("kept|new|a=b"));
  // grep counts the lines of the environment that begin with the name, so appending the new value
  // beside the old one would give 2.
  EXPECT_EQ(lines.next_line().value(), std::optional<std::string>("1")) << "the replaced variable appears once";
  auto exit = child->wait();
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(*exit, (ProcessExit{0, 0}));
}

TEST(ProcessSpawnTest, TheOwnExecutableIsThisTestProgram) {
  auto path = current_executable_path();
  ASSERT_TRUE(path.ok()) << path.error();
  // This is the file name of the test binary, so renaming the build target means changing it here
  // too.
  EXPECT_EQ(std::filesystem::path(*path).filename(), "platform_tests");
  EXPECT_TRUE(std::filesystem::path(*path).is_absolute());
}

}  // namespace
}  // namespace qv::platform
