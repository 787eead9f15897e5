// Fan-out over an index range (see parallel_work.h).
#include "embedding/vector_store/parallel_work.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace qv::vectors {

// Spreads an index range over threads that draw from one shared atomic counter, so each index is
// taken once and a slow item delays only its own thread. run_parallel starts and joins threads
// within the call. WorkerPool posts a job under its mutex, wakes sleeping helpers, works along and
// then waits for those that joined. A pool already in use falls back to run_parallel, and a range
// for one thread runs on the caller alone.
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

void run_parallel(std::size_t count, std::size_t max_threads, const std::function<void(std::size_t)>& work,
                  const std::function<void()>& alongside) {
  if (count == 0) {
    if (alongside) alongside();
    return;
  }
  if (max_threads == 0) max_threads = available_processors();
  const std::size_t threads = std::min(count, max_threads);
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    // Each thread stops on its first draw past the end: with count 3 and two threads the counter
    // finishes at 5.
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
  };
  std::vector<std::thread> helpers;
  if (threads > 1) {
    try {
      helpers.reserve(threads - 1);
      for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(drain);
    } catch (...) {
      // Fewer helpers than asked for: the ones running and this thread finish the range.
    }
  }
  if (alongside) alongside();
  drain();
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

void WorkerPool::drain() {
  for (std::size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) (*work_)(i);
}

void WorkerPool::helper_loop(std::uint64_t seen_job) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The job number keeps a helper from joining the same job twice, and the seats limit how many
    // join.
    wake_.wait(lock, [&] { return stopping_ || (job_ != seen_job && seats_ > 0); });
    if (stopping_) return;
    seen_job = job_;
    --seats_;
    ++working_;
    lock.unlock();
    drain();
    lock.lock();
    // The last helper out wakes run(), which may be waiting for it.
    if (--working_ == 0) idle_.notify_all();
  }
}

void WorkerPool::run(std::size_t count, std::size_t max_threads, const std::function<void(std::size_t)>& work,
                     const std::function<void()>& alongside) {
  if (max_threads == 0) max_threads = available_processors();
  const std::size_t threads = std::min(count, max_threads);
  if (threads <= 1) {
    if (alongside) alongside();
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::unique_lock<std::mutex> running(run_mutex_, std::try_to_lock);
  if (!running.owns_lock()) {
    run_parallel(count, max_threads, work, alongside);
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
    // Points at the caller's function object, which stays valid because run() does not return
    // while a helper is inside the job.
    work_ = &work;
    count_ = count;
    next_.store(0);
    // Earlier calls may have left more helpers than this one wants: with 7 kept and threads at 3,
    // only 2 get a seat.
    seats_ = std::min(threads - 1, helpers_.size());
    ++job_;
  }
  wake_.notify_all();
  if (alongside) alongside();
  drain();
  std::unique_lock<std::mutex> lock(mutex_);
  // Must precede the wait. A late helper could otherwise take a seat after run() returned and call
  // through a dead work_. Helpers already seated raised working_ under this same mutex, so the
  // wait sees them.
  seats_ = 0;  // a helper that wakes only now finds nothing left to take
  idle_.wait(lock, [&] { return working_ == 0; });
}

}  // namespace qv::vectors
