// eventually: polls a condition until it holds or a time-out passes, for
// tests that watch another thread reach a state they cannot be told about.
// The default time-out is only ever used up by a failing test, so it is
// long enough for a loaded two-core machine under the sanitizers.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qv::testing {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qv::testing
