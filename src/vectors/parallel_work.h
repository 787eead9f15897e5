// Small fan-out helpers for the vector store: run `work(i)` for every i in
// [0, count) on up to `max_threads` threads (the caller's thread included),
// handing indices out one by one so uneven items balance. run_parallel parses
// changed files in parallel; the store's WorkerPool scores large searches in
// slices.
//
// `work` must not throw; a thread that cannot be started leaves its share to
// the threads that did start. Returns when every index has been run.
//
// The "in slots" forms also tell `work` which thread runs it: a slot in
// [0, parallel_slots(count, max_threads)), the caller's being 0, never shared
// by two threads of one call. A search keeps one best-hits heap per slot
// instead of one per item, so items can be small without a large merge.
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

// `work(slot, index)`.
using SlottedWork = std::function<void(std::size_t, std::size_t)>;

// Processors this process may run on (at least 1).
std::size_t available_processors();

// The threads a call over `count` items on up to `max_threads` (0 = every
// processor) may use, at least 1. Passing the result as max_threads pins it.
std::size_t parallel_slots(std::size_t count, std::size_t max_threads);

// Starts its helper threads for this one call.
void run_parallel(std::size_t count, std::size_t max_threads, const std::function<void(std::size_t)>& work,
                  const std::function<void()>& alongside = {});
void run_parallel_in_slots(std::size_t count, std::size_t max_threads, const SlottedWork& work,
                           const std::function<void()>& alongside = {});

// The same fan-out with helper threads kept between calls. A warm search is a
// few milliseconds of scoring; starting threads for each one costs a large
// part of that, and far more when other work keeps the processors busy, as a
// new thread queues behind it while a woken one runs almost at once.
//
// Helpers start on first need (never more than a call asks for) and sleep
// between calls. One call runs on them at a time; a call made while another
// runs uses run_parallel instead, so callers never wait on each other. Once
// the caller has run out of items it waits for the helpers' last ones by
// yielding its processor for a short while before it sleeps: they take a
// fraction of a millisecond, and waking a sleeping caller takes about as long
// again on a busy machine. Idle helpers always sleep.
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

  // The contracts of run_parallel and run_parallel_in_slots.
  void run(std::size_t count, std::size_t max_threads, const std::function<void(std::size_t)>& work,
           const std::function<void()>& alongside = {});
  void run_in_slots(std::size_t count, std::size_t max_threads, const SlottedWork& work,
                    const std::function<void()>& alongside = {});

  // Helper threads started so far (for tests).
  std::size_t helper_count();

 private:
  void helper_loop(std::uint64_t seen_job);
  void drain(std::size_t slot);
  void wait_for_helpers();

  std::mutex run_mutex_;  // held for a whole run(); try-locked
  std::mutex mutex_;
  std::condition_variable wake_;  // helpers: a job or stopping_
  std::condition_variable idle_;  // run(): working_ fell to 0

  // Guarded by mutex_.
  std::vector<std::thread> helpers_;
  std::uint64_t job_ = 0;  // counts run() calls that use helpers
  std::size_t seats_ = 0;  // helpers the current job may still take; a seat is a slot
  bool stopping_ = false;
  // Helpers inside the current job: changed under mutex_, read without it
  // by the caller waiting for them.
  std::atomic<std::size_t> working_{0};

  // Set under mutex_ before job_ moves on; helpers read them only after
  // taking a seat under mutex_, and run() changes them only once no helper
  // is working.
  const SlottedWork* work_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
};

}  // namespace qv::vectors
