/*
 * Exercises a mutex that remembers when a holder failed, and a closable queue between threads.
 * Locking answers with a result that holds either a guard or the poison message, and the guard's
 * release decides whether the mutex becomes poisoned. The queue tests follow values from senders
 * to a receiver through the three ways a wait can end: a value, a close or a timeout. Threads are
 * ordered by holding the mutex, by joining, or by a manually advanced clock, so that most checks
 * do not depend on real time.
 */
#include "core/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <string>
#include <utility>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/manual_wait_clock.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Takes the lock, then fails in the middle of its work; the failure is caught
// at the top of the thread body, as every thread of the program does.
void fail_while_holding(PoisonableMutex& mutex, int& shared) {
  try {
    // Declared inside the try block, so the throw below destroys the guard while the exception is
    // still in flight. That release is what poisons the mutex.
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.ok());
    shared = 1;
    throw std::runtime_error("holder failed halfway");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonableMutex, FailsEveryLaterLockWithItsMessageAfterAHolderThrew) {
  PoisonableMutex mutex("app state lock poisoned");
  int shared = 0;
  std::thread worker(fail_while_holding, std::ref(mutex), std::ref(shared));
  // After the join the worker has released the mutex and its write to shared is visible here.
  worker.join();

  EXPECT_TRUE(mutex.is_poisoned());
  // Two attempts, because the first failure must not use up the poison: it lasts until
  // clear_poison is called.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto guard = mutex.lock();
    ASSERT_FALSE(guard.ok());
    EXPECT_EQ(guard.error(), "app state lock poisoned");
  }
  // A failed lock() does not leave the mutex held: clearing makes it usable.
  mutex.clear_poison();
  auto guard = mutex.lock();
  ASSERT_TRUE(guard.ok());
  // Clearing the poison does not restore the data. The half-finished write is still there, so a
  // caller that clears must repair the state itself.
  EXPECT_EQ(shared, 1);
}

TEST(PoisonableMutex, StaysTrustedWhenHoldersFinishNormallyEvenDuringUnwinding) {
  PoisonableMutex mutex("indexing control lock poisoned");
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.ok());
  }
  // Locked and released inside a catch block: no exception is uncaught there.
  try {
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.ok());
  }
  // Locked and released entirely inside a destructor that runs during
  // unwinding: the holder itself did not fail.
  struct LocksWhileUnwinding {
    PoisonableMutex& mutex;
    bool& locked;
    // Runs while the exception thrown below is in flight. The guard is both created and released
    // in here, so a check that merely asked whether some exception was active at release would
    // poison the mutex wrongly.
    ~LocksWhileUnwinding() {
      auto guard = mutex.lock();
      locked = guard.ok();
    }
  };
  bool locked = false;
  try {
    LocksWhileUnwinding probe{mutex, locked};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(locked);
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_TRUE(mutex.lock().ok());
}

TEST(PoisonableMutex, MovedGuardsReleaseExactlyOnce) {
  PoisonableMutex mutex;
  std::atomic<bool> holder_done{false};
  bool other_saw_holder_done = false;
  std::thread other;
  {
    // The lambda returns by value, so the guard is moved out of the temporary result before that
    // result is destroyed. The leftover moved-from guard must not unlock either.
    auto make_guard = [&] { return std::move(mutex.lock().value()); };
    PoisonableMutex::Guard second = make_guard();
    {
      PoisonableMutex::Guard first = std::move(second);
      // Moves the lock back, so both move construction and move assignment into an empty guard are
      // covered.
      second = std::move(first);
      EXPECT_FALSE(first.owns_lock());
    }  // the moved-from guard goes away here and must not unlock
    EXPECT_TRUE(second.owns_lock());
    other = std::thread([&] {
      auto guard = mutex.lock();
      ASSERT_TRUE(guard.ok());
      other_saw_holder_done = holder_done.load();
    });
    // Set while second still holds the mutex. If a moved-from guard had unlocked it early, the
    // other thread could get in first and read false.
    holder_done = true;
  }
  other.join();
  EXPECT_TRUE(other_saw_holder_done);
  EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonableMutex, GuardsWaitOnConditionVariables) {
  PoisonableMutex mutex("embedding control lock poisoned");
  std::condition_variable_any changed;
  bool resumed = false;

  // Taken before the thread starts, so the resumer cannot change the flag until the wait below
  // gives the mutex up.
  auto guard = mutex.lock();
  ASSERT_TRUE(guard.ok());
  std::thread resumer([&] {
    auto g = mutex.lock();
    ASSERT_TRUE(g.ok());
    resumed = true;
    changed.notify_all();
  });
  const Status waited = guard->wait(changed, [&] { return resumed; });
  EXPECT_TRUE(waited.ok());
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(guard->owns_lock());
  // Joining with the guard held does not deadlock: the wait could take the mutex back only after
  // the resumer had released it for the last time.
  resumer.join();

  // A deadline that passes with the predicate still false answers false.
  resumed = false;
  // The result has two layers: an error would mean the mutex was poisoned, while the bool tells
  // whether the predicate came true in time.
  const Result<bool> timed = guard->wait_until(changed, std::chrono::steady_clock::now() + 20ms, [&] { return resumed; });
  ASSERT_TRUE(timed.ok());
  EXPECT_FALSE(timed.value());
}

TEST(PoisonableMutex, AWaiterLearnsThatTheLockWasPoisonedWhileItWaited) {
  PoisonableMutex mutex("indexing control lock poisoned");
  std::condition_variable_any changed;
  bool resumed = false;

  auto guard = mutex.lock();
  ASSERT_TRUE(guard.ok());
  // The other holder can only get the mutex once we wait; it fails after
  // changing the state, so the state we wake up to is not to be trusted.
  std::thread failing([&] {
    try {
      auto g = mutex.lock();
      if (!g.ok()) return;
      resumed = true;
      // The notification is sent with the mutex still held. The waiter gets it back only when the
      // throw has released this guard, so it finds the flag set and the mutex poisoned together.
      changed.notify_all();
      throw std::runtime_error("failed after the change");
    } catch (const std::runtime_error&) {
    }
  });
  // The predicate is true by now, yet the wait must report the error: poison takes precedence over
  // a condition that was met.
  const Status waited = guard->wait(changed, [&] { return resumed; });
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(), "indexing control lock poisoned");
  failing.join();
}

TEST(PoisonableMutex, CanBeMarkedPoisonedByAHolderThatFailedWithoutThrowing) {
  PoisonableMutex mutex("model download queue lock poisoned");
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.ok());
    // Called while the guard is held, and the block then ends normally. The release must keep the
    // mark even though no exception is involved.
    mutex.mark_poisoned();
  }
  const auto again = mutex.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "model download queue lock poisoned");
  EXPECT_EQ(mutex.poisoned_message(), "model download queue lock poisoned");
}

TEST(PoisonableMutex, TryLockNeverWaitsAndReportsBusyApartFromPoisoned) {
  PoisonableMutex mutex("model runner lock was poisoned");
  // What try_lock answers on another thread: "busy", "taken" or the error.
  auto attempt_elsewhere = [&] {
    std::string outcome;
    // The attempt needs its own thread because the caller holds the mutex in two of the calls.
    // Joining at once makes outcome safe to read, and a guard that was taken is released before
    // the answer is returned.
    std::thread([&] {
      auto tried = mutex.try_lock();
      if (!tried.ok()) {
        outcome = tried.error();
      } else {
        // Three answers in two layers: an error for poisoned, an empty optional for busy, and a
        // guard for taken.
        outcome = tried.value().has_value() ? "taken" : "busy";
      }
    }).join();
    return outcome;
  };

  {
    auto tried = mutex.try_lock();
    ASSERT_TRUE(tried.ok());
    ASSERT_TRUE(tried.value().has_value());
    EXPECT_TRUE(tried.value()->owns_lock());
    EXPECT_EQ(attempt_elsewhere(), "busy");
  }
  EXPECT_EQ(attempt_elsewhere(), "taken") << "the guard released the mutex";

  {
    auto held = mutex.lock();
    ASSERT_TRUE(held.ok());
    mutex.mark_poisoned();
    EXPECT_EQ(attempt_elsewhere(), "busy") << "a busy mutex is busy, poisoned or not";
  }
  EXPECT_EQ(attempt_elsewhere(), "model runner lock was poisoned");
  // The failed attempt did not keep the mutex.
  mutex.clear_poison();
  EXPECT_EQ(attempt_elsewhere(), "taken");
}

TEST(Channel, DeliversInOrderAndDrainsAfterClose) {
  Channel<std::string> channel;
  EXPECT_TRUE(channel.send("a"));
  EXPECT_TRUE(channel.send("b"));
  channel.close();
  // Closing refuses new values but keeps the two already queued, so the size is still 2 below.
  EXPECT_FALSE(channel.send("c"));
  EXPECT_TRUE(channel.is_closed());
  EXPECT_EQ(channel.size(), 2u);
  EXPECT_EQ(channel.receive(), "a");
  const Received<std::string> second = channel.receive_for(1s);
  EXPECT_EQ(second.outcome, ReceiveOutcome::received);
  EXPECT_EQ(second.value, "b");
  EXPECT_EQ(channel.receive(), std::nullopt);
  // With the queue drained and closed, the answer is closed and not timed_out, so a receiver can
  // tell the end of the stream from a pause.
  EXPECT_EQ(channel.receive_for(1s).outcome, ReceiveOutcome::closed);
  EXPECT_EQ(channel.try_receive(), std::nullopt);
}

TEST(Channel, TimesOutWhenNothingArrives) {
  Channel<int> channel;
  const Received<int> got = channel.receive_until(std::chrono::steady_clock::now() + 10ms);
  EXPECT_EQ(got.outcome, ReceiveOutcome::timed_out);
  EXPECT_FALSE(got.value.has_value());
  EXPECT_EQ(channel.try_receive(), std::nullopt);
}

TEST(Channel, CarriesEveryValueFromManyProducersInEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  Channel<std::pair<int, int>> channel;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // p is captured by value because the loop changes it while the threads run; the channel is
    // shared by reference.
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) channel.send({p, i});
    });
  }
  // Closing has to wait for all producers, since a send after the close would be refused and its
  // value lost. It runs on its own thread so that this one can receive meanwhile.
  std::thread closer([&] {
    for (auto& producer : producers) producer.join();
    channel.close();
  });

  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (auto value = channel.receive()) {
    auto [producer, sequence] = *value;
    // next holds the sequence number due from each producer. Values from different producers may
    // interleave freely, but a lost, repeated or reordered one breaks its own producer's count.
    EXPECT_EQ(sequence, next[producer]) << "producer " << producer;
    next[producer] = sequence + 1;
    ++received;
  }
  closer.join();
  // 4 producers with 2000 values each give 8000.
  EXPECT_EQ(received, kProducers * kPerProducer);
}

TEST(Channel, ABlockedReceiverWakesOnClose) {
  Channel<int> channel;
  // Starts as 7 so that the final nullopt can only have come from receive.
  std::optional<int> got = 7;
  std::thread receiver([&] { got = channel.receive(); });
  channel.close();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, AWaitOnAnInjectedClockEndsOnlyWhenThatClockReachesTheDeadline) {
  testing::ManualWaitClock clock;
  Channel<int> channel;
  const auto deadline = clock.now() + 1h;
  std::optional<Received<int>> got;
  std::thread receiver([&] { got = channel.receive_until(clock, deadline); });

  // Short of the deadline the wait goes on, having seen the new time.
  ASSERT_TRUE(clock.wait_for_waiting(1));
  // Stops one nanosecond short of the deadline, so a wait that ended too early would show here.
  clock.advance(1h - 1ns);
  ASSERT_TRUE(clock.wait_for_waiting(1));
  EXPECT_FALSE(got.has_value());
  // The clock now equals the deadline exactly, which is enough to end the wait. The join would
  // hang otherwise.
  clock.advance(1ns);
  receiver.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->outcome, ReceiveOutcome::timed_out);

  // A deadline already reached answers at once, after what is queued.
  channel.send(5);
  // The deadline equals the present time, yet the queued 5 is delivered first; the same call on
  // the empty queue then times out.
  EXPECT_EQ(channel.receive_until(clock, clock.now()).value, 5);
  EXPECT_EQ(channel.receive_until(clock, clock.now()).outcome, ReceiveOutcome::timed_out);
}

TEST(Channel, AWaitOnAnInjectedClockWakesForAValueOrTheClose) {
  testing::ManualWaitClock clock;
  for (bool close : {false, true}) {
    // A new channel for each pass, since one that has been closed accepts no more values.
    Channel<int> channel;
    std::optional<Received<int>> got;
    std::thread receiver([&] { got = channel.receive_until(clock, clock.now() + 1s); });
    // Makes sure the receiver is already waiting, so the close or the send has to wake it and is
    // not simply found on arrival.
    ASSERT_TRUE(clock.wait_for_waiting(1));
    if (close) {
      channel.close();
    } else {
      channel.send(9);
    }
    receiver.join();  // the clock never moved
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->outcome, close ? ReceiveOutcome::closed : ReceiveOutcome::received);
    EXPECT_EQ(got->value, close ? std::nullopt : std::optional<int>(9));
  }
}

}  // namespace
}  // namespace qv
