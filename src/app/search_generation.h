// The request numbers of text searches. The page numbers its text searches
// 1, 2, 3, ... and sends the number with both phases of one search; a search
// whose number is below the highest number seen answers nothing, so a slow
// older search can never overwrite a newer one's results.
//
// A page that reloads starts numbering at 1 again, while this object lives on
// with the process. So the count belongs to one page session: the
// initial-state command, which every page load sends before its first
// search, starts a new session (start_page_session) and the highest number
// goes back to 0. A refresh of the initial state while a search runs costs at
// most one superfluous answer, which the page drops by its own request check.
//
// Thread safety: every member may be called from any thread; the counter is a
// sequentially consistent atomic raised by a compare-and-swap loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace qv::app {

class SearchGeneration {
 public:
  SearchGeneration() = default;
  SearchGeneration(const SearchGeneration&) = delete;
  SearchGeneration& operator=(const SearchGeneration&) = delete;

  // Raises the highest number to `request_id` when it is higher.
  void raise_to(std::uint64_t request_id) {
    std::uint64_t current = latest_.load();
    while (current < request_id && !latest_.compare_exchange_weak(current, request_id)) {
    }
  }

  // A request is stale when it carries a number below the highest one seen;
  // equal is current, and a request without a number is never stale.
  bool is_stale(std::optional<std::uint64_t> request_id) const {
    return request_id.has_value() && *request_id < latest_.load();
  }

  std::uint64_t latest() const { return latest_.load(); }

  // A page (re)loaded: its numbering starts afresh.
  void start_page_session() { latest_.store(0); }

 private:
  std::atomic<std::uint64_t> latest_{0};
};

}  // namespace qv::app
