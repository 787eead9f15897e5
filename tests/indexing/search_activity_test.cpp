// The search and encoding counters: the two-slot limit under contention and
// decrements that never go below zero.
#include "indexing/search_activity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qv::indexing {
namespace {

// Both scopes end at the inner closing brace, so the count is back at zero before the outer checks
// run. The extra search_finished() then has no search to match it; on an unsigned count a plain
// decrement would wrap to a huge value.
TEST(SearchActivityTest, SearchScopesCountWhileTheyLiveAndTheCountNeverGoesBelowZero) {
  SearchActivity activity;
  {
    auto first = activity.track_search();
    auto second = activity.track_search();
    EXPECT_EQ(activity.searches_in_flight(), 2u);
    auto moved = std::move(second);
    EXPECT_EQ(activity.searches_in_flight(), 2u) << "a moved scope counts once";
  }
  EXPECT_EQ(activity.searches_in_flight(), 0u);
  activity.search_finished();
  EXPECT_EQ(activity.searches_in_flight(), 0u);
}

TEST(SearchActivityTest, AtMostTwoSlotsAreHeldAndGivingBackAtZeroStaysZero) {
  SearchActivity activity;
  EXPECT_TRUE(activity.try_take_encode_slot());
  EXPECT_TRUE(activity.try_take_encode_slot());
  EXPECT_FALSE(activity.try_take_encode_slot());
  EXPECT_EQ(activity.active_encode_slots(), 2u);
  activity.give_back_encode_slot();
  EXPECT_TRUE(activity.try_take_encode_slot());
  // The count goes 2, 1, 2 up to here, so the first two of these calls free a slot and the third
  // meets zero.
  activity.give_back_encode_slot();
  activity.give_back_encode_slot();
  activity.give_back_encode_slot();
  EXPECT_EQ(activity.active_encode_slots(), 0u);
}

TEST(SearchActivityTest, ManyThreadsRacingForSlotsNeverHoldMoreThanTwo) {
  SearchActivity activity;
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!activity.try_take_encode_slot()) continue;
        // Raised after a slot is taken and lowered before it is given back, so holders never
        // exceeds the slots really held. Lowering it afterwards would let another thread take the
        // freed slot first and make most read 3.
        const int now = ++holders;
        int seen = most.load();
        // A failed exchange reloads seen, so the loop ends once this or another thread has stored
        // a value at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --holders;
        activity.give_back_encode_slot();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), 2);
  // Shows that some thread did get a slot; if every take were refused, the upper bound alone would
  // still pass.
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(activity.active_encode_slots(), 0u);
}

}  // namespace
}  // namespace qv::indexing
