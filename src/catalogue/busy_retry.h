// Waiting out a busy catalogue. Background work (the scan, the embedding run
// and its workers, the thumbnail stage, the folder watcher) writes beside
// other writers, and SQLite answers a write that waited its busy time-out for
// the lock with "database is locked". For such work a busy catalogue is a
// wait, not a failure: retry_while_busy runs the operation again after a
// growing pause, within a bound, and returns any other failure at once.
//
// Only whole operations are retried: each one opens and commits (or rolls
// back) its own transaction, so a failed attempt wrote nothing and running
// it again is the same as running it once.
//
// Thread rule: blocks the calling thread while it waits; any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "core/result.h"

namespace qv::catalogue {

// SQLite's text for SQLITE_BUSY (its extended forms included).
inline constexpr std::string_view kBusyMessage = "database is locked";

// True for the text of a write that did not get the catalogue's lock.
inline bool is_busy_error(std::string_view error) { return error == kBusyMessage; }

// How long retry_while_busy goes on. Each attempt already waits the busy
// time-out (connection.h) before it fails; the pauses in between grow from
// `first_pause` to `longest_pause`. After `give_up_after` the busy text is
// returned as the failure.
struct BusyRetryLimits {
  std::chrono::milliseconds first_pause{25};
  std::chrono::milliseconds longest_pause{1000};
  std::chrono::milliseconds give_up_after{std::chrono::minutes(2)};
};

// Runs `operation()` (returning Status or Result<T>) until it succeeds, fails
// with anything but the busy text, or the limits are spent.
template <typename Operation>
auto retry_while_busy(Operation operation, BusyRetryLimits limits = {}) -> std::invoke_result_t<Operation&> {
  const auto deadline = std::chrono::steady_clock::now() + limits.give_up_after;
  std::chrono::milliseconds pause = limits.first_pause;
  for (;;) {
    auto outcome = operation();
    if (outcome.ok() || !is_busy_error(outcome.error()) || std::chrono::steady_clock::now() >= deadline) {
      return outcome;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, limits.longest_pause);
  }
}

}  // namespace qv::catalogue
