// The updater's HTTP: one GET into memory, HTTPS only in production, with a
// size cap and time limits, reporting progress as it goes. Blocking: run it
// off the main thread. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace qv::shell {

struct FetchOptions {
  // Plain HTTP is for the loopback test servers only.
  bool https_only = true;
  std::size_t max_bytes = 1u << 20;
  std::chrono::milliseconds timeout{10'000};
  // Called once when the response starts (with its length when known), then
  // with each received chunk's length.
  std::function<void(std::optional<std::uint64_t> content_length)> on_start;
  std::function<void(std::uint64_t chunk_length)> on_chunk;
};

// The body of a successful (2xx) response. Failures: "request failed: ..."
// (connection, TLS, time-out, the curl text), "server answered status N",
// "response larger than N bytes".
Result<std::string> fetch_url(const std::string& url, const FetchOptions& options);

}  // namespace qv::shell
