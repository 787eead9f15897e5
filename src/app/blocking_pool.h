// A fixed set of threads for blocking work: the searches' tasks run here, so
// a search, however long, never holds up the thread that delivers commands.
// Tasks may overlap each other up to the pool's size; later ones queue.
//
// Invariants:
//   1. Every submitted task runs exactly once, also when the pool is being
//      destroyed: the destructor lets the threads drain the queue, then joins
//      them. A task that must answer someone therefore always answers.
//   2. A task that throws is ended there: one line on standard error, and the
//      thread goes on with the next task.
//
// Thread rule: submit() from any thread, also from inside a task. Destroy the
// pool from a thread that is not one of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/line_reporter.h"

namespace qv::app {

class BlockingPool {
 public:
  // Starts `thread_count` threads (at least one). Failing to start a thread
  // throws std::system_error, as any other failure to spawn a thread.
  // A task's escaped failure becomes one line through `report`.
  explicit BlockingPool(std::size_t thread_count, LineReporter report = report_to_stderr);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> task);

  std::size_t thread_count() const { return threads_.size(); }

 private:
  void run_tasks();

  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  // Fixed after construction.
  LineReporter report_;
  std::vector<std::thread> threads_;
};

// The pool size the application uses for `processor_count` processors (those
// the process may run on): one per processor, at least 2 so two searches can
// overlap, at most 8.
std::size_t default_blocking_pool_size(unsigned processor_count);

}  // namespace qv::app
