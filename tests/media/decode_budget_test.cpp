// The decode memory budget: its admission rules, waiting until memory comes
// back, first-come-first-served order, and holds that outlive the budget.
#include "media/decode_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace qv::media {
namespace {

using qv::testing::eventually;

using namespace std::chrono_literals;

// A reservation taken on a thread of its own, held until release().
class HeldElsewhere {
 public:
  // The future is taken from released_ before the thread starts; the lambda then blocks in
  // reserve(). The budget is captured by reference, so it must outlive this object.
  HeldElsewhere(DecodeBudget& budget, std::uint64_t bytes)
      : thread_([this, &budget, bytes, released = released_.get_future()] {
          DecodeHold hold = budget.reserve(bytes);
          // Set only once reserve() has returned, so false means queued or not yet started; the
          // tests poll waiting() to tell the two apart.
          granted_ = true;
          released.wait();
        }) {}
  ~HeldElsewhere() { release(); }

  bool granted() const { return granted_; }
  // Returns after the thread has ended and its local hold is gone, so in_use() can be checked
  // right away. If the holder is still queued, the join blocks until the budget admits it.
  void release() {
    // A second set_value() would throw. After the join the thread is not joinable, so the
    // destructor's call does nothing after an explicit release().
    if (!thread_.joinable()) return;
    released_.set_value();
    thread_.join();
  }

 private:
  std::atomic<bool> granted_{false};
  std::promise<void> released_;
  // Declared last so that granted_ and released_ exist before the thread uses them.
  std::thread thread_;
};

TEST(DecodeBudget, AdmissionRules) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::uint64_t bytes, in_use, capacity, unmetered;
    bool first_in_line;
    Admission expected;
  };
  // With 40 of 100 in use, 60 fits and 61 waits; 500 can never fit and gets in only when first in
  // line with nothing in use. In the last row kMax + 10 would wrap to 9 and look as if it fitted.
  const std::vector<Case> cases = {
      {"small: at once, even behind waiters", 50, 100, 100, 50, false, Admission::kUnmetered},
      {"zero bytes", 0, 100, 100, 0, true, Admission::kUnmetered},
      {"just above small, empty budget", 51, 0, 100, 50, true, Admission::kAdmit},
      {"fills the budget exactly", 60, 40, 100, 50, true, Admission::kAdmit},
      {"one byte too many", 61, 40, 100, 50, true, Admission::kWait},
      {"fits, but an earlier one waits", 60, 0, 100, 50, false, Admission::kWait},
      {"larger than the budget, alone", 500, 0, 100, 50, true, Admission::kAdmit},
      {"larger than the budget, others hold", 500, 60, 100, 50, true, Admission::kWait},
      {"larger than the budget, not first", 500, 0, 100, 50, false, Admission::kWait},
      {"in use above capacity (a big one runs)", 60, 500, 100, 50, true, Admission::kWait},
      {"no overflow near the top", kMax, 10, 100, 0, true, Admission::kWait},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admit_reservation(c.bytes, c.in_use, c.capacity, c.unmetered, c.first_in_line), c.expected)
        << c.what;
  }
}

TEST(DecodeBudget, AReservationWaitsUntilHeldMemoryComesBack) {
  DecodeBudget budget(100, 10);
  DecodeHold first = budget.reserve(60);
  EXPECT_EQ(first.bytes(), 60u);
  EXPECT_EQ(budget.in_use(), 60u);

  HeldElsewhere second(budget, 60);
  // Two holds of 60 would make 120 of 100. Once the waiter is seen in the queue, a false granted()
  // means refused for now, not a thread that has yet to run.
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  EXPECT_FALSE(second.granted());

  // Small decodes pass a full budget without waiting and without counting.
  DecodeHold small = budget.reserve(10);
  EXPECT_TRUE(small.empty());
  EXPECT_EQ(budget.in_use(), 60u);

  first = DecodeHold{};
  ASSERT_TRUE(eventually([&] { return second.granted(); }));
  EXPECT_EQ(budget.in_use(), 60u);
  EXPECT_EQ(budget.waiting(), 0u);
  second.release();
  EXPECT_EQ(budget.in_use(), 0u);
  // Not 120 or 70: the two large holds never overlapped, and the unmetered 10 was not counted.
  EXPECT_EQ(budget.high_water(), 60u);
}

TEST(DecodeBudget, OneLargerThanTheBudgetRunsAloneAndIsNotOvertaken) {
  DecodeBudget budget(100, 10);
  auto held = std::make_unique<HeldElsewhere>(budget, 30);
  ASSERT_TRUE(eventually([&] { return held->granted(); }));

  HeldElsewhere big(budget, 250);
  // Without this wait the two threads could queue in either order.
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  // 30 more would fit beside the first 30, but the big one came first.
  HeldElsewhere later(budget, 30);
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
  EXPECT_FALSE(big.granted());
  EXPECT_FALSE(later.granted());

  held.reset();
  ASSERT_TRUE(eventually([&] { return big.granted(); }));
  EXPECT_EQ(budget.in_use(), 250u);
  EXPECT_EQ(budget.waiting(), 1u);
  EXPECT_FALSE(later.granted());

  big.release();
  ASSERT_TRUE(eventually([&] { return later.granted(); }));
  EXPECT_EQ(budget.in_use(), 30u);
  // A peak of 280 would mean that one of the 30s had run beside the big one.
  EXPECT_EQ(budget.high_water(), 250u);
}

TEST(DecodeBudget, WaitersAreAdmittedTogetherWhenThereIsRoomForAll) {
  DecodeBudget budget(100, 10);
  DecodeHold blocker = budget.reserve(100);
  std::vector<std::unique_ptr<HeldElsewhere>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<HeldElsewhere>(budget, 30));
    const std::size_t expected = waiters.size();
    ASSERT_TRUE(eventually([&] { return budget.waiting() == expected; }));
  }
  // One release has to let in all three, 3 x 30 = 90 of 100, not just the head of the line.
  blocker = DecodeHold{};
  ASSERT_TRUE(eventually([&] { return budget.in_use() == 90; }));
  // The bytes are counted before reserve() returns and granted_ is set, so in_use() can reach 90
  // first; hence the polling.
  for (const auto& waiter : waiters) EXPECT_TRUE(eventually([&] { return waiter->granted(); }));
  EXPECT_EQ(budget.high_water(), 100u);
}

TEST(DecodeBudget, CopiesShareOneHoldThatMayOutliveTheBudget) {
  auto budget = std::make_unique<DecodeBudget>(100, 10);
  DecodeHold hold = budget->reserve(40);
  DecodeHold copy = hold;
  // The copy still carries the 40 bytes, so dropping one of the two gives nothing back.
  hold = DecodeHold{};
  EXPECT_EQ(budget->in_use(), 40u);
  EXPECT_EQ(copy.bytes(), 40u);
  budget.reset();
  copy = DecodeHold{};  // gives the bytes back to a ledger no budget object owns any more
  EXPECT_TRUE(copy.empty());
}

}  // namespace
}  // namespace qv::media
