// The processor count follows the affinity mask, not the installed processors.
#include "platform/processors.h"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

TEST(AvailableProcessors, CountsTheProcessorsThisThreadMayRunOn) {
  cpu_set_t original;
  CPU_ZERO(&original);
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  const auto all = available_processors();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, static_cast<unsigned>(CPU_COUNT(&original)));
  EXPECT_GE(*all, 1u);

  // Narrowed to one processor (on a thread of its own, so the test process
  // keeps its mask), the count follows.
  std::optional<unsigned> narrowed;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &original)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (::sched_setaffinity(0, sizeof one, &one) == 0) narrowed = available_processors();
  }).join();
  ASSERT_TRUE(narrowed.has_value());
  EXPECT_EQ(*narrowed, 1u);
}

}  // namespace
}  // namespace qv::platform
