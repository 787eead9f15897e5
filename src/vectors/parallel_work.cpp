// Fan-out over an index range (see parallel_work.h).
#include "vectors/parallel_work.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace qv::vectors {
namespace {

// How long a caller out of items yields before it sleeps on the helpers:
// longer than a few work units take, far shorter than a query.
constexpr auto kJoinYieldTime = std::chrono::microseconds(300);

}  // namespace

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hint = std::thread::hardware_concurrency();
  return hint == 0 ? 1 : hint;
}

std::size_t parallel_slots(std::size_t count, std::size_t max_threads) {
  if (max_threads == 0) max_threads = available_processors();
  return std::max<std::size_t>(1, std::min(count, max_threads));
}

void run_parallel(std::size_t count, std::size_t max_threads, const std::function<void(std::size_t)>& work,
                  const std::function<void()>& alongside) {
  run_parallel_in_slots(count, max_threads, [&](std::size_t, std::size_t i) { work(i); }, alongside);
}

void run_parallel_in_slots(std::size_t count, std::size_t max_threads, const SlottedWork& work,
                           const std::function<void()>& alongside) {
  const std::size_t threads = parallel_slots(count, max_threads);
  std::atomic<std::size_t> next{0};
  auto drain = [&](std::size_t slot) {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(slot, i);
  };
  std::vector<std::thread> helpers;
  if (threads > 1) {
    try {
      helpers.reserve(threads - 1);
      for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(drain, t);
    } catch (...) {
      // Fewer helpers than asked for: the ones running and this thread finish the range.
    }
  }
  if (alongside) alongside();
  drain(0);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace qv::vectors

namespace qv::vectors {

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

std::size_t WorkerPool::helper_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return helpers_.size();
}

void WorkerPool::drain(std::size_t slot) {
  for (std::size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) (*work_)(slot, i);
}

void WorkerPool::helper_loop(std::uint64_t seen_job) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || (job_ != seen_job && seats_ > 0); });
    if (stopping_) return;
    seen_job = job_;
    const std::size_t slot = seats_--;
    working_.fetch_add(1);
    lock.unlock();
    drain(slot);
    lock.lock();
    if (working_.fetch_sub(1) == 1) idle_.notify_all();
  }
}

void WorkerPool::wait_for_helpers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seats_ = 0;  // a helper that wakes only now finds nothing left to take
  }
  // From here working_ only falls. Its decrements follow each helper's last
  // item, so seeing 0 means every item's effects are visible here.
  const auto give_up = std::chrono::steady_clock::now() + kJoinYieldTime;
  while (working_.load() != 0) {
    if (std::chrono::steady_clock::now() >= give_up) {
      std::unique_lock<std::mutex> lock(mutex_);
      idle_.wait(lock, [&] { return working_.load() == 0; });
      return;
    }
    std::this_thread::yield();
  }
  // The last helper may still be inside mutex_ notifying idle_; that touches
  // only the pool, which outlives this call.
}

void WorkerPool::run(std::size_t count, std::size_t max_threads, const std::function<void(std::size_t)>& work,
                     const std::function<void()>& alongside) {
  run_in_slots(count, max_threads, [&](std::size_t, std::size_t i) { work(i); }, alongside);
}

void WorkerPool::run_in_slots(std::size_t count, std::size_t max_threads, const SlottedWork& work,
                              const std::function<void()>& alongside) {
  const std::size_t threads = parallel_slots(count, max_threads);
  if (threads <= 1) {
    if (alongside) alongside();
    for (std::size_t i = 0; i < count; ++i) work(0, i);
    return;
  }
  std::unique_lock<std::mutex> running(run_mutex_, std::try_to_lock);
  if (!running.owns_lock()) {
    run_parallel_in_slots(count, threads, work, alongside);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (helpers_.size() < threads - 1) {
      try {
        // A new helper has not seen the job about to be posted, so it joins it.
        helpers_.emplace_back([this, seen = job_] { helper_loop(seen); });
      } catch (...) {
        break;  // fewer helpers: the ones there and this thread share the range
      }
    }
    work_ = &work;
    count_ = count;
    next_.store(0);
    seats_ = std::min(threads - 1, helpers_.size());
    ++job_;
  }
  wake_.notify_all();
  if (alongside) alongside();
  drain(0);
  wait_for_helpers();
}

}  // namespace qv::vectors
