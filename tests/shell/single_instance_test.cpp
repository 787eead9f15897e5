/*
 * Tests the rule that one instance at a time holds a data folder. The first claim gets a guard; a
 * later claim on the same folder passes its arguments and working directory to the first one's
 * handler and gets a null guard. Received carries those hand-overs from the handler to the test
 * body under its mutex. The other tests cover the message encoding and a folder that cannot be
 * created.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/temp_dir.h"

namespace qv::shell {
namespace {

using qv::testing::TempDir;

// Collects the hand-overs the running instance receives.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SecondStart> starts;

  // The lambda keeps a pointer to this object, so a Received must outlive the guard that was given
  // its handler.
  InstanceGuard::Handler handler() {
    return [this](SecondStart start) {
      std::lock_guard lock(mutex);
      starts.push_back(std::move(start));
      changed.notify_all();
    };
  }
  // The count is tested under the lock before waiting, so a hand-over that has already arrived is
  // not missed; false means ten seconds passed.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return starts.size() >= count; });
  }
};

TEST(SingleInstance, SecondStartHandsOverItsArgumentsAndStepsAside) {
  TempDir dir;
  Received received;
  auto first = InstanceGuard::claim(dir.path() / "data", {{"quorvel"}, "/"}, received.handler());
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_NE(*first, nullptr);

  // flock locks belong to the open file, so a second claim in this process
  // behaves as a second process would.
  const SecondStart second{{"/usr/bin/quorvel", "--flag", "a b", "", "\xE6\xA4\x85"}, "/home/someone"};
  auto again = InstanceGuard::claim(dir.path() / "data", second, nullptr);
  ASSERT_TRUE(again.ok()) << again.error();
  // A null guard in a successful result means another instance runs; it is not an error.
  EXPECT_EQ(*again, nullptr);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.starts[0].arguments, second.arguments);
  EXPECT_EQ(received.starts[0].working_dir, second.working_dir);

  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "data" / "instance.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Once the running instance ends, the next start runs.
  first->reset();
  auto next = InstanceGuard::claim(dir.path() / "data", {{"quorvel"}, "/"}, nullptr);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_NE(*next, nullptr);
}

TEST(SingleInstance, MessageRoundTripAndMalformedMessages) {
  const SecondStart start{{"a", "", "c"}, "/w"};
  auto decoded = decode_second_start(encode_second_start(start));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->arguments, start.arguments);
  EXPECT_EQ(decoded->working_dir, "/w");
  EXPECT_FALSE(decode_second_start("").ok());
  // The explicit length keeps the NUL and the "a" after it; without it the string would end at
  // "/w".
  EXPECT_FALSE(decode_second_start(std::string("/w\0a", 4)).ok());
}

TEST(SingleInstance, UnusableDataFolderFails) {
  TempDir dir;
  qv::testing::write_file(dir.path() / "file", "x");
  // "file" is a regular file, so no folder can be made below it.
  auto claim = InstanceGuard::claim(dir.path() / "file" / "data", {{}, "/"}, nullptr);
  ASSERT_FALSE(claim.ok());
  EXPECT_TRUE(claim.error().starts_with("cannot create ")) << claim.error();
}

}  // namespace
}  // namespace qv::shell
