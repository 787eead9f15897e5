// Searches counting themselves from many threads at once: every scope is seen
// while it lives, and the count returns to zero.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "indexing/search_activity.h"

namespace qv::indexing {
namespace {

TEST(SearchActivityCounters, ConcurrentSearchesCountUpAndBackToZero) {
  SearchActivity activity;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<std::uint64_t> highest{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto counted = activity.track_search();
        const std::uint64_t now = activity.searches_in_flight();
        EXPECT_GE(now, 1u);
        std::uint64_t seen = highest.load();
        while (now > seen && !highest.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(activity.searches_in_flight(), 0u);
  EXPECT_LE(highest.load(), static_cast<std::uint64_t>(kThreads));
}

}  // namespace
}  // namespace qv::indexing
