// The fan-out helpers of the vector store: run_parallel and the worker pool
// that keeps its helper threads between searches.
#include "vectors/parallel_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace qv::vectors {
namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

// Counts how often each index ran.
struct Tally {
  explicit Tally(std::size_t count) : runs(count) {}
  std::vector<std::atomic<int>> runs;
  bool each_once() const {
    for (const auto& r : runs) {
      if (r.load() != 1) return false;
    }
    return true;
  }
};

TEST(WorkerPool, RunsEveryIndexExactlyOnceCallAfterCall) {
  struct Case {
    std::size_t count;
    std::size_t max_threads;
  };
  const Case cases[] = {{0, 4}, {1, 0}, {5, 1}, {3, 8}, {100, 4}, {1000, 0}, {64, 2}, {7, 7}};
  WorkerPool pool;
  std::size_t most_helpers = 0;
  for (const Case& c : cases) {
    const std::size_t threads = std::min(c.count, c.max_threads == 0 ? available_processors() : c.max_threads);
    if (threads > 1) most_helpers = std::max(most_helpers, threads - 1);
  }
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      Tally tally(c.count);
      pool.run(c.count, c.max_threads, [&](std::size_t i) { tally.runs[i].fetch_add(1); });
      EXPECT_TRUE(tally.each_once()) << "count " << c.count << " threads " << c.max_threads << " round " << round;
    }
  }
  // Helpers are kept, and never more than the largest call asked for.
  EXPECT_EQ(pool.helper_count(), most_helpers);
}

TEST(WorkerPool, OneThreadRunsOnTheCallerAndStartsNoHelper) {
  WorkerPool pool;
  std::set<std::thread::id> threads;
  pool.run(50, 1, [&](std::size_t) { threads.insert(std::this_thread::get_id()); });
  EXPECT_EQ(threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
  EXPECT_EQ(pool.helper_count(), 0u);
}

// Each item waits until both items are running at once: one thread alone
// would reach the deadline on the first item.
TEST(WorkerPool, HelpersRunItemsAlongsideTheCallerAndAgainOnTheNextCall) {
  WorkerPool pool;
  for (int round = 0; round < 3; ++round) {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    std::atomic<int> met{0};
    pool.run(2, 2, [&](std::size_t) {
      std::unique_lock<std::mutex> lock(mutex);
      ++inside;
      changed.notify_all();
      if (changed.wait_for(lock, kDeadline, [&] { return inside == 2; })) met.fetch_add(1);
    });
    EXPECT_EQ(met.load(), 2) << "round " << round;
  }
  EXPECT_EQ(pool.helper_count(), 1u);
}

// A second caller must not wait for the first: its run finishes while the
// first run's only item is still blocked on it.
TEST(WorkerPool, ARunDuringAnotherRunDoesNotWaitForIt) {
  WorkerPool pool;
  std::mutex mutex;
  std::condition_variable changed;
  bool first_inside = false;
  bool second_done = false;
  bool first_saw_second = false;
  Tally second(200);

  std::thread first([&] {
    pool.run(2, 2, [&](std::size_t i) {
      if (i != 0) return;
      std::unique_lock<std::mutex> lock(mutex);
      first_inside = true;
      changed.notify_all();
      first_saw_second = changed.wait_for(lock, kDeadline, [&] { return second_done; });
    });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return first_inside; }));
  }
  pool.run(200, 4, [&](std::size_t i) { second.runs[i].fetch_add(1); });
  {
    std::lock_guard<std::mutex> lock(mutex);
    second_done = true;
  }
  changed.notify_all();
  first.join();
  EXPECT_TRUE(first_saw_second);
  EXPECT_TRUE(second.each_once());
}

// The caller's side task runs once whatever the range and thread count, on
// the busy-pool path too (plain run_parallel), and the range is still run in
// full around it.
TEST(WorkerPool, AlongsideRunsExactlyOnceOnTheCallerWhateverTheCountAndThreads) {
  struct Case {
    std::size_t count;
    std::size_t max_threads;
  };
  const Case cases[] = {{0, 4}, {0, 1}, {1, 0}, {5, 1}, {3, 8}, {100, 4}};
  WorkerPool pool;
  using Runner = std::function<void(std::size_t, std::size_t, const std::function<void(std::size_t)>&,
                                    const std::function<void()>&)>;
  const std::pair<const char*, Runner> runners[] = {
      {"pool", [&](std::size_t n, std::size_t t, const auto& work, const auto& side) { pool.run(n, t, work, side); }},
      {"run_parallel", [](std::size_t n, std::size_t t, const auto& work, const auto& side) { run_parallel(n, t, work, side); }},
  };
  for (const auto& [name, runner] : runners) {
    for (const Case& c : cases) {
      Tally tally(c.count);
      int side_runs = 0;
      std::thread::id side_thread;
      runner(c.count, c.max_threads, [&](std::size_t i) { tally.runs[i].fetch_add(1); },
             [&] {
               ++side_runs;
               side_thread = std::this_thread::get_id();
             });
      EXPECT_EQ(side_runs, 1) << name << " count " << c.count << " threads " << c.max_threads;
      EXPECT_EQ(side_thread, std::this_thread::get_id()) << name << " count " << c.count;
      EXPECT_TRUE(tally.each_once()) << name << " count " << c.count << " threads " << c.max_threads;
    }
  }
}

// The side task runs while the helpers already take items: it waits until a
// thread other than the caller has run one, which the caller alone, busy in
// the side task, never would before the deadline.
TEST(WorkerPool, AlongsideOverlapsTheHelpersWork) {
  WorkerPool pool;
  const std::thread::id caller = std::this_thread::get_id();
  for (int round = 0; round < 3; ++round) {
    std::mutex mutex;
    std::condition_variable changed;
    int run_elsewhere = 0;
    bool overlapped = false;
    Tally tally(16);
    pool.run(
        16, 4,
        [&](std::size_t i) {
          tally.runs[i].fetch_add(1);
          if (std::this_thread::get_id() == caller) return;
          std::lock_guard<std::mutex> lock(mutex);
          ++run_elsewhere;
          changed.notify_all();
        },
        [&] {
          std::unique_lock<std::mutex> lock(mutex);
          overlapped = changed.wait_for(lock, kDeadline, [&] { return run_elsewhere > 0; });
        });
    EXPECT_TRUE(overlapped) << "round " << round;
    EXPECT_TRUE(tally.each_once()) << "round " << round;
  }
}

// Every thread of a call has a slot of its own below parallel_slots, and the
// caller's is 0, so per-slot state needs no lock.
TEST(WorkerPool, EachThreadOfACallHasItsOwnSlot) {
  WorkerPool pool;
  using Runner = std::function<void(std::size_t, std::size_t, const SlottedWork&)>;
  const std::pair<const char*, Runner> runners[] = {
      {"pool", [&](std::size_t n, std::size_t t, const SlottedWork& work) { pool.run_in_slots(n, t, work); }},
      {"run_parallel", [](std::size_t n, std::size_t t, const SlottedWork& work) { run_parallel_in_slots(n, t, work); }},
  };
  const std::thread::id caller = std::this_thread::get_id();
  for (const auto& [name, runner] : runners) {
    for (std::size_t max_threads : {1u, 3u, 8u, 0u}) {
      const std::size_t count = 400;
      const std::size_t slots = parallel_slots(count, max_threads);
      std::mutex mutex;
      std::vector<std::set<std::thread::id>> users(slots + 1);
      Tally tally(count);
      bool slot_in_range = true;
      runner(count, max_threads, [&](std::size_t slot, std::size_t i) {
        tally.runs[i].fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex);
        slot_in_range = slot_in_range && slot < slots;
        users[std::min(slot, slots)].insert(std::this_thread::get_id());
      });
      EXPECT_TRUE(slot_in_range) << name << " threads " << max_threads;
      EXPECT_TRUE(tally.each_once()) << name << " threads " << max_threads;
      std::set<std::thread::id> seen;
      for (std::size_t s = 0; s < slots; ++s) {
        EXPECT_LE(users[s].size(), 1u) << name << " slot " << s << " shared";
        for (const auto& id : users[s]) {
          EXPECT_TRUE(seen.insert(id).second) << name << ": one thread on two slots";
          EXPECT_EQ(id == caller, s == 0) << name << " slot " << s;
        }
      }
    }
  }
  EXPECT_EQ(parallel_slots(0, 4), 1u);
  EXPECT_EQ(parallel_slots(2, 8), 2u);
  EXPECT_EQ(parallel_slots(100, 3), 3u);
  EXPECT_EQ(parallel_slots(100, 0), std::min<std::size_t>(100, available_processors()));
}

TEST(RunParallel, RunsEveryIndexExactlyOnce) {
  for (std::size_t threads : {0u, 1u, 3u, 16u}) {
    Tally tally(257);
    run_parallel(257, threads, [&](std::size_t i) { tally.runs[i].fetch_add(1); });
    EXPECT_TRUE(tally.each_once()) << "threads " << threads;
  }
}

}  // namespace
}  // namespace qv::vectors
