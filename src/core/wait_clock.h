// The time that waits with a deadline go by. The program waits on the steady
// clock (steady_wait_clock()); a test hands a clock of its own that it moves
// on by hand, which wakes every wait the move makes due, so a time-out costs
// the test no real time and never depends on how busy the machine is.
//
// A wait is always on a condition variable whose mutex the waiter holds, so
// the clock can wake it without losing a wake-up: the waiter checks the time
// and goes to sleep as one step with respect to the clock's moves.
//
// Thread rule: a clock may be shared by any number of threads and waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qv {

class WaitClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~WaitClock() = default;

  virtual time_point now() const = 0;

  // Waits on `cv`, with `lock` held on entry and on return, until `ready()`
  // holds or the clock reaches `deadline`; answers ready() as it stands then.
  // Whoever makes ready() true notifies `cv` while holding `lock`'s mutex (or
  // after changing the state under it), as with any condition variable.
  virtual bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, time_point deadline,
                          const std::function<bool()>& ready) = 0;
};

// The steady clock: real time, no state of its own.
class SteadyWaitClock final : public WaitClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, time_point deadline,
                  const std::function<bool()>& ready) override {
    return cv.wait_until(lock, deadline, ready);
  }
};

// The one steady clock every owner without a clock of its own uses.
inline WaitClock& steady_wait_clock() {
  static SteadyWaitClock clock;  // stateless: sharing it shares nothing
  return clock;
}

}  // namespace qv
