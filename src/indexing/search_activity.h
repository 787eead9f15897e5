// SearchActivity: how the searches and the background embedding workers see
// each other. A search counts itself in `searches_in_flight` while its body
// runs; an embedding worker about to start a job while any search runs must
// first take one of kSearchEncodeSlots encode slots, so at most two workers
// keep the processor busy while the user waits for an answer.
//
// The application owns one and hands it to the searches and to the embedding
// run; tests make their own.
//
// Invariants:
//   1. searches_in_flight never goes below 0: a decrement at 0 leaves 0.
//   2. active_encode_slots never goes above kSearchEncodeSlots: a slot is
//      taken only by a compare-and-swap from a value below the limit.
//   3. All counters are sequentially consistent atomics.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv::indexing {

inline constexpr std::uint64_t kSearchEncodeSlots = 2;

class SearchActivity {
 public:
  SearchActivity() = default;
  SearchActivity(const SearchActivity&) = delete;
  SearchActivity& operator=(const SearchActivity&) = delete;

  void search_started() { searches_in_flight_.fetch_add(1); }
  // Lowers the count by one, leaving 0 at 0.
  void search_ended() {
    std::uint64_t current = searches_in_flight_.load();
    while (current > 0 && !searches_in_flight_.compare_exchange_weak(current, current - 1)) {
    }
  }
  std::uint64_t searches_in_flight() const { return searches_in_flight_.load(); }

  // One try at an encode slot: true when the count was below the limit and
  // this call raised it. False when all slots are held or another worker
  // changed the count meanwhile (the caller waits and tries again).
  bool try_take_encode_slot() {
    std::uint64_t current = active_encode_slots_.load();
    if (current >= kSearchEncodeSlots) return false;
    return active_encode_slots_.compare_exchange_strong(current, current + 1);
  }
  // Gives a slot back, leaving 0 at 0.
  void give_back_encode_slot() {
    std::uint64_t current = active_encode_slots_.load();
    while (current > 0 && !active_encode_slots_.compare_exchange_weak(current, current - 1)) {
    }
  }
  std::uint64_t active_encode_slots() const { return active_encode_slots_.load(); }

 private:
  std::atomic<std::uint64_t> searches_in_flight_{0};
  std::atomic<std::uint64_t> active_encode_slots_{0};
};

// Counts one search body in `searches_in_flight` for its scope, so every way
// out of the body, errors and exceptions included, lowers the count again.
class SearchInFlight {
 public:
  explicit SearchInFlight(SearchActivity& activity) : activity_(activity) { activity_.search_started(); }
  ~SearchInFlight() { activity_.search_ended(); }
  SearchInFlight(const SearchInFlight&) = delete;
  SearchInFlight& operator=(const SearchInFlight&) = delete;

 private:
  SearchActivity& activity_;
};

}  // namespace qv::indexing
