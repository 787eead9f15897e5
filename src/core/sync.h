// Synchronisation building blocks: PoisonableMutex, a mutex that stops trusting
// its data once a holder failed in the middle of its work, and Channel<T>, an
// unbounded queue that background threads use to hand events to one consumer.
//
// Poisoning. std::mutex has no notion of a holder that failed; the program's
// locks do ("app state lock poisoned" and friends). A Guard remembers how many
// exceptions were in flight when it locked; when it is released while more are
// in flight (the holder is being unwound by an exception), the mutex is marked
// poisoned. From then on every lock() fails with the mutex's message until
// clear_poison() is called. A holder that fails without an exception can say so
// with mark_poisoned().
//
// Deadlines. Channel's waits take a WaitClock (core/wait_clock.h) when the
// owner's time is injected; the plain forms wait on the steady clock.
//
// Thread safety: PoisonableMutex and Channel may be used from any thread. A
// Guard belongs to the thread that took it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "core/wait_clock.h"

namespace qv {

class PoisonableMutex {
 public:
  // Holds the mutex; releases it in its destructor (poisoning it when released
  // during stack unwinding). Also a BasicLockable, so a Guard can be handed to
  // std::condition_variable_any directly; wait()/wait_until() below add the
  // poison check after waking.
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)),
          owns_(std::exchange(other.owns_, false)),
          exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
        owns_ = std::exchange(other.owns_, false);
        exceptions_at_lock_ = other.exceptions_at_lock_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // BasicLockable, for condition variables. Requires: a guard not moved from.
    void lock() {
      mutex_->mutex_.lock();
      owns_ = true;
    }
    void unlock() {
      owns_ = false;
      mutex_->mutex_.unlock();
    }
    bool owns_lock() const { return owns_; }

    // Waits on `cv` until pred() holds. Fails with the mutex's message when it
    // was poisoned by another holder meanwhile (the guard still holds it then).
    template <typename Predicate>
    Status wait(std::condition_variable_any& cv, Predicate pred) {
      cv.wait(*this, std::move(pred));
      if (mutex_->is_poisoned()) return fail(mutex_->message_);
      return {};
    }

    // As wait(), with a deadline: true when pred() holds, false on time-out.
    template <typename Clock, typename Duration, typename Predicate>
    Result<bool> wait_until(std::condition_variable_any& cv, const std::chrono::time_point<Clock, Duration>& deadline,
                            Predicate pred) {
      const bool satisfied = cv.wait_until(*this, deadline, std::move(pred));
      if (mutex_->is_poisoned()) return fail(mutex_->message_);
      return satisfied;
    }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& mutex)
        : mutex_(&mutex), owns_(true), exceptions_at_lock_(std::uncaught_exceptions()) {}

    void release() noexcept {
      if (mutex_ == nullptr || !owns_) return;
      if (std::uncaught_exceptions() > exceptions_at_lock_) mutex_->mark_poisoned();
      owns_ = false;
      mutex_->mutex_.unlock();
    }

    PoisonableMutex* mutex_;
    bool owns_;
    int exceptions_at_lock_;
  };

  // `poisoned_message` is the error every lock() answers once poisoned, e.g.
  // "app state lock poisoned".
  explicit PoisonableMutex(std::string poisoned_message = "lock poisoned")
      : message_(std::move(poisoned_message)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Blocks until the mutex is free. Returns the guard, or the poisoned message
  // (without holding the mutex) when a previous holder failed.
  Result<Guard> lock() {
    mutex_.lock();
    if (is_poisoned()) {
      mutex_.unlock();
      return fail(message_);
    }
    return Guard(*this);
  }

  // Takes the mutex only when it is free at once, for callers that must not
  // wait behind a busy holder (a search that gives up when the model runner is
  // in use). Returns no guard when another thread holds it, and the poisoned
  // message (without holding it) when it was free but a previous holder
  // failed.
  Result<std::optional<Guard>> try_lock() {
    if (!mutex_.try_lock()) return std::optional<Guard>();
    if (is_poisoned()) {
      mutex_.unlock();
      return fail(message_);
    }
    return std::optional<Guard>(Guard(*this));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void mark_poisoned() { poisoned_.store(true, std::memory_order_release); }
  // Trusts the data again (tests, or an owner that has rebuilt its state).
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }
  const std::string& poisoned_message() const { return message_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  const std::string message_;  // fixed after construction
};

// What a receive with a deadline found.
enum class ReceiveOutcome { received, timed_out, closed };

template <typename T>
struct Received {
  ReceiveOutcome outcome;
  std::optional<T> value;  // set exactly when outcome == received
};

// Unbounded multi-producer queue. Values come out in the order they went in.
// close() refuses further sends but lets receivers drain what is queued; a
// receiver learns of the close once the queue is empty.
template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value`; false (and the value dropped) once the channel is closed.
  bool send(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> receive() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    return pop_locked();
  }

  // A queued value, or nullopt at once when there is none.
  std::optional<T> try_receive() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pop_locked();
  }

  template <typename Clock, typename Duration>
  Received<T> receive_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; })) {
      return {ReceiveOutcome::timed_out, std::nullopt};
    }
    return take_received_locked();
  }

  // As above, with the deadline on `clock`'s time (a test's clock runs the
  // wait out without real time passing).
  Received<T> receive_until(WaitClock& clock, WaitClock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!clock.wait_until(ready_, lock, deadline, [&] { return !queue_.empty() || closed_; })) {
      return {ReceiveOutcome::timed_out, std::nullopt};
    }
    return take_received_locked();
  }

  template <typename Rep, typename Period>
  Received<T> receive_for(const std::chrono::duration<Rep, Period>& timeout) {
    return receive_until(std::chrono::steady_clock::now() + timeout);
  }

  bool is_closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

 private:
  // Requires: mutex_ held, and a value queued or the channel closed.
  Received<T> take_received_locked() {
    std::optional<T> value = pop_locked();
    if (!value) return {ReceiveOutcome::closed, std::nullopt};
    return {ReceiveOutcome::received, std::move(value)};
  }

  // Requires: mutex_ held.
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    return value;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any ready_;  // any: a WaitClock may wait on it with a lock of its own
  // Guarded by mutex_.
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace qv
