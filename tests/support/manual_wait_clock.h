// A WaitClock that only moves when the test moves it. advance() wakes every
// wait on it, which re-checks its deadline against the new time; a test waits
// (on a real-time bound, never a sleep) until the code under test is waiting
// at the current time before it moves the clock, so what it checks never
// depends on how fast the machine is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>

#include "core/wait_clock.h"

namespace qv::testing {

class ManualWaitClock final : public WaitClock {
 public:
  // Starts far from the steady clock's epoch, so no deadline computed from it
  // can underflow.
  ManualWaitClock() : now_(time_point{} + std::chrono::hours(24)) {}

  time_point now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }

  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, time_point deadline,
                  const std::function<bool()>& ready) override {
    // The caller holds `lock`; the clock's mutex is taken after it, and the
    // two are given up together by the wait, so a move of the clock between
    // the check of the time and the sleep cannot slip by unseen.
    BothLocks both{lock, mutex_};
    mutex_.lock();
    auto waiter = waiters_.insert(waiters_.end(), Waiter{&cv, time_point::min()});
    while (!ready() && now_ < deadline) {
      waiter->checked_at = now_;
      waiting_changed_.notify_all();
      cv.wait(both);
    }
    const bool satisfied = ready();
    waiters_.erase(waiter);
    waiting_changed_.notify_all();
    mutex_.unlock();
    return satisfied;
  }

  // Moves the clock on by `step` and wakes every wait.
  void advance(std::chrono::nanoseconds step) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += step;
    for (const Waiter& waiter : waiters_) waiter.cv->notify_all();
  }

  // Waits, for at most `limit` of real time, until `count` waits are asleep
  // having seen the current time. False when the limit passed first.
  bool wait_for_waiting(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return waiting_changed_.wait_for(lock, limit, [&] {
      std::size_t current = 0;
      for (const Waiter& waiter : waiters_) current += waiter.checked_at == now_ ? 1 : 0;
      return current >= count;
    });
  }

 private:
  struct Waiter {
    std::condition_variable_any* cv;
    time_point checked_at;  // the time the wait last saw before it slept
  };

  // The caller's lock and the clock's mutex as one lockable, in that order.
  struct BothLocks {
    std::unique_lock<std::mutex>& outer;
    std::mutex& clock;
    void lock() {
      outer.lock();
      clock.lock();
    }
    void unlock() {
      clock.unlock();
      outer.unlock();
    }
  };

  mutable std::mutex mutex_;
  std::condition_variable waiting_changed_;  // with mutex_
  time_point now_;                           // guarded by mutex_
  std::list<Waiter> waiters_;                // guarded by mutex_
};

}  // namespace qv::testing
