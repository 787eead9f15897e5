// An unbounded many-to-one channel between worker threads and the one thread
// that collects their results. The channel closes for the receiver when every
// sender is gone; it closes for the senders when the receiver gives up, so a
// worker stops at its next send instead of working for nobody.
//
// Thread safety: senders and the receiver may run on any threads; each
// Sender object is used by one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qv::indexing {

template <typename T>
class ResultChannel {
  struct Shared {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> queue;          // guarded by mutex
    std::size_t senders = 0;      // guarded by mutex
    bool receiver_gone = false;   // guarded by mutex
  };

 public:
  // A sending end; the channel counts it until it is destroyed.
  class Sender {
   public:
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    ~Sender() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      --shared_->senders;
      shared_->arrived.notify_all();
    }

    // False (and `value` dropped) once the receiver has given up.
    bool send(T value) {
      std::lock_guard lock(shared_->mutex);
      if (shared_->receiver_gone) return false;
      shared_->queue.push_back(std::move(value));
      shared_->arrived.notify_one();
      return true;
    }

   private:
    friend class ResultChannel;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
    std::shared_ptr<Shared> shared_;
  };

  Sender make_sender() { return Sender(shared_); }

  // The next value; nullopt when the queue is empty and no sender is left.
  std::optional<T> receive() {
    std::unique_lock lock(shared_->mutex);
    shared_->arrived.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    if (shared_->queue.empty()) return std::nullopt;
    T value = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return value;
  }

  // Makes every later send fail and drops what is queued.
  void close_receiver() {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_gone = true;
    shared_->queue.clear();
  }

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace qv::indexing
