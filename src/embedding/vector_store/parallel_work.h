// Small fan-out helpers for the vector store: run `work(i)` for every i in
// [0, count) on up to `max_threads` threads (the caller's thread included),
// handing indices out one by one so uneven items balance. run_parallel parses
// changed files in parallel; the store's WorkerPool scores large searches in
// slices.
//
// `work` must not throw; a thread that cannot be started leaves its share to
// the threads that did start. Returns when every index has been run.
//
// `alongside`, when given, runs exactly once on the caller's thread after the
// helpers were handed the range and before the caller takes indices itself
// (also when count is 0 or there are no helpers): a warm search checks that
// its cached records are still current there while the helpers already score
// them. It must not throw.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::vectors {

// Processors this process may run on (at least 1).
std::size_t available_processors();

// Starts its helper threads for this one call.
void run_parallel(std::size_t count, std::size_t max_threads, const std::function<void(std::size_t)>& work,
                  const std::function<void()>& alongside = {});

// The same fan-out with helper threads kept between calls. A warm search is a
// few milliseconds of scoring; starting threads for each one costs a large
// part of that, and far more when other work keeps the processors busy, as a
// new thread queues behind it while a woken one runs almost at once.
//
// Helpers start on first need (never more than a call asks for) and sleep
// between calls. One call runs on them at a time; a call made while another
// runs uses run_parallel instead, so callers never wait on each other.
//
// Thread rule: run() from any thread. Requires: no run() in progress when the
// pool is destroyed (its owner outlives its searches); the destructor joins
// the helpers.
class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // The contract of run_parallel.
  void run(std::size_t count, std::size_t max_threads, const std::function<void(std::size_t)>& work,
           const std::function<void()>& alongside = {});

  // Helper threads started so far (for tests).
  std::size_t helper_count();

 private:
  void helper_loop(std::uint64_t seen_job);
  void drain();

  std::mutex run_mutex_;  // held for a whole run(); try-locked
  std::mutex mutex_;
  std::condition_variable wake_;  // helpers: a job or stopping_
  std::condition_variable idle_;  // run(): working_ fell to 0

  // Guarded by mutex_.
  std::vector<std::thread> helpers_;
  std::uint64_t job_ = 0;    // counts run() calls that use helpers
  std::size_t seats_ = 0;    // helpers the current job may still take
  std::size_t working_ = 0;  // helpers inside the current job
  bool stopping_ = false;

  // Set under mutex_ before job_ moves on; helpers read them only after
  // taking a seat under mutex_, and run() changes them only once no helper
  // is working.
  const std::function<void(std::size_t)>* work_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
};

}  // namespace qv::vectors
