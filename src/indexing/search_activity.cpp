// The search and encoding counters; see search_activity.h.
#include "indexing/search_activity.h"

namespace qv::indexing {
namespace {

// Both counters come down through this loop, which retries until its swap succeeds or it reads 0.
// A plain subtraction at 0 would wrap the unsigned count to its maximum.
void decrement_not_below_zero(std::atomic<std::uint64_t>& counter) {
  std::uint64_t current = counter.load();
  while (current > 0 && !counter.compare_exchange_weak(current, current - 1)) {
  }
}

}  // namespace

void SearchActivity::search_started() { searches_in_flight_.fetch_add(1); }

void SearchActivity::search_finished() { decrement_not_below_zero(searches_in_flight_); }

std::uint64_t SearchActivity::searches_in_flight() const { return searches_in_flight_.load(); }

bool SearchActivity::try_take_encode_slot() {
  std::uint64_t current = active_encode_slots_.load();
  if (current >= kEncodeSlotLimit) return false;
  // With 1 slot held, two workers may both read 1; one writes 2 and the other's swap fails, so the
  // limit holds.
  return active_encode_slots_.compare_exchange_strong(current, current + 1);
}

void SearchActivity::give_back_encode_slot() { decrement_not_below_zero(active_encode_slots_); }

std::uint64_t SearchActivity::active_encode_slots() const { return active_encode_slots_.load(); }

}  // namespace qv::indexing
