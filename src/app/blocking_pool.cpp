// The task queue and threads of blocking_pool.h.
#include "app/blocking_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace qv::app {

BlockingPool::BlockingPool(std::size_t thread_count, LineReporter report) : report_(std::move(report)) {
  thread_count = std::max<std::size_t>(thread_count, 1);
  threads_.reserve(thread_count);
  // When a later thread fails to start, the earlier ones must be joined here: the destructor does
  // not run for a constructor that throws, and destroying a joinable std::thread terminates the
  // process.
  try {
    for (std::size_t i = 0; i < thread_count; ++i) threads_.emplace_back([this] { run_tasks(); });
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    throw;
  }
}

BlockingPool::~BlockingPool() {
  {
    // Set under the lock, so that a worker between testing the condition and going to sleep cannot
    // miss the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void BlockingPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void BlockingPool::run_tasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Drain before stopping (invariant 1).
      if (queue_.empty()) return;
      // Taken out under the lock but run after its release, so a task may call submit() itself.
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      report_(std::string("blocking task failed: ") + e.what());
    } catch (...) {
      report_("blocking task failed: unknown exception");
    }
  }
}

std::size_t default_blocking_pool_size(unsigned processor_count) {
  // 0 or 1 gives 2, 6 gives 6, 32 gives 8.
  return std::clamp<std::size_t>(processor_count, 2, 8);
}

}  // namespace qv::app
