// The background threads that one owner (the application) starts and must
// see end before it goes: every thread is joinable and tracked here, so the
// owner can refuse new ones, wait for the running ones within a bound and
// join them, instead of leaving detached threads to run into the owner's
// destruction or the process's exit.
//
//   spawn --> running --(body returns)--> ended --(join_within / next spawn)--> joined
//
// A body should hold shared ownership of everything it touches: a thread
// that is still running when join_within gives up is detached by the
// destructor and must not depend on the owner's lifetime. The group is told
// nothing about how to stop a body; the owner asks each kind of work to stop
// through its own control before it waits.
//
// Failures of spawn: "the application is shutting down" after close();
// "failed to spawn thread: {}" when the system refuses a thread. Starters
// that are handed their owner's group start through spawn_in, which answers
// "no thread group to start background work in" when none was handed:
// background work has no other way to start.
//
// Thread rule: every operation from any thread, a body included (a body may
// spawn further threads into its own group).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/result.h"

namespace qv {

inline constexpr const char* kShuttingDown = "the application is shutting down";
inline constexpr const char* kNoThreadGroup = "no thread group to start background work in";

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  // Detaches the threads still running (join_within had its chance).
  ~ThreadGroup();

  // Runs `body` on a new thread of the group; an exception leaving the body
  // is swallowed. Threads that have ended are joined on the way.
  Status spawn(std::function<void()> body);

  // Refuses every later spawn. Running threads are not touched.
  void close();
  bool closed() const;

  // Waits until every thread has ended or `limit` has passed, then joins
  // those that have ended. Returns how many are still running.
  std::size_t join_within(std::chrono::milliseconds limit);

  // Threads started and not yet ended.
  std::size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    bool ended = false;
  };
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, Entry> entries;  // guarded by mutex
    std::uint64_t next_id = 0;               // guarded by mutex
    bool closed = false;                     // guarded by mutex
  };

  // Moves out the threads that have ended. Requires: `lock` holds the mutex.
  static std::vector<std::thread> take_ended(State& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// group->spawn(body), or kNoThreadGroup when `group` is empty.
Status spawn_in(const std::shared_ptr<ThreadGroup>& group, std::function<void()> body);

}  // namespace qv
