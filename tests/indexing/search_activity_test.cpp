#include "indexing/search_activity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qv::indexing {
namespace {

TEST(SearchActivity, ConcurrentSearchesCountUpAndBackToZero) {
  SearchActivity activity;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<std::uint64_t> highest{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        SearchInFlight counted(activity);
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

TEST(SearchActivity, DecrementsStopAtZero) {
  SearchActivity activity;
  activity.search_ended();
  EXPECT_EQ(activity.searches_in_flight(), 0u);
  activity.search_started();
  activity.search_ended();
  activity.search_ended();
  EXPECT_EQ(activity.searches_in_flight(), 0u);
  activity.give_back_encode_slot();
  EXPECT_EQ(activity.active_encode_slots(), 0u);
}

TEST(SearchActivity, NeverMoreThanTwoEncodeSlotsUnderContention) {
  SearchActivity activity;
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      int taken = 0;
      while (taken < 500) {
        if (!activity.try_take_encode_slot()) {
          std::this_thread::yield();
          continue;
        }
        const int now = ++holders;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --holders;
        activity.give_back_encode_slot();
        ++taken;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(activity.active_encode_slots(), 0u);
}

}  // namespace
}  // namespace qv::indexing
