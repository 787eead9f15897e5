// The decode memory budget (decode_budget.h).
#include "media/decode_budget.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace qv::media {

// Keeps the shared account of decode memory and the queue for it. reserve and try_reserve add
// bytes to in_use under the mutex, then wrap them in a Grant whose destructor subtracts them and
// wakes the waiters. Tickets give the order: reserve draws next_ticket and waits until serving
// reaches it.
struct DecodeLedger {
  DecodeLedger(std::uint64_t capacity_bytes, std::uint64_t unmetered_bytes)
      : capacity(capacity_bytes), unmetered(unmetered_bytes) {}

  const std::uint64_t capacity;
  const std::uint64_t unmetered;
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t in_use = 0;       // guarded by mutex
  std::uint64_t high_water = 0;   // guarded by mutex
  std::uint64_t next_ticket = 0;  // guarded by mutex; one per metered reservation
  std::uint64_t serving = 0;      // guarded by mutex; the oldest ticket not yet admitted

  void release(std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex);
      in_use -= bytes;
    }
    // Wakes all waiters because only the one whose ticket is being served can go on; waking a
    // single other one would lose the signal.
    changed.notify_all();
  }
};

// Not copyable, so its bytes are released exactly once. Owning the ledger keeps it alive after the
// budget has gone.
struct DecodeHold::Grant {
  Grant(std::shared_ptr<DecodeLedger> owner, std::uint64_t amount) : ledger(std::move(owner)), bytes(amount) {}
  Grant(const Grant&) = delete;
  Grant& operator=(const Grant&) = delete;
  ~Grant() { ledger->release(bytes); }

  const std::shared_ptr<DecodeLedger> ledger;
  const std::uint64_t bytes;
};

Admission admit_reservation(std::uint64_t bytes, std::uint64_t in_use, std::uint64_t capacity,
                            std::uint64_t unmetered_bytes, bool first_in_line) {
  if (bytes <= unmetered_bytes) return Admission::kUnmetered;
  if (!first_in_line) return Admission::kWait;
  if (in_use == 0) return Admission::kAdmit;  // alone, whatever its size
  // Testing bytes against capacity first keeps the subtraction from wrapping. With capacity 512
  // and 300 in use, 200 is admitted (300 <= 312) and 250 waits (300 > 262).
  if (bytes <= capacity && in_use <= capacity - bytes) return Admission::kAdmit;
  return Admission::kWait;
}

std::uint64_t DecodeHold::bytes() const { return grant_ ? grant_->bytes : 0; }

DecodeBudget::DecodeBudget(std::uint64_t capacity_bytes, std::uint64_t unmetered_bytes)
    : ledger_(std::make_shared<DecodeLedger>(capacity_bytes, unmetered_bytes)) {}

DecodeHold DecodeBudget::reserve(std::uint64_t bytes) {
  DecodeLedger& ledger = *ledger_;
  // Only the unmetered answer matters here, so zero and true stand in for the live state and no
  // lock or ticket is needed.
  if (admit_reservation(bytes, 0, ledger.capacity, ledger.unmetered, true) == Admission::kUnmetered) return {};
  {
    std::unique_lock lock(ledger.mutex);
    const std::uint64_t ticket = ledger.next_ticket++;
    ledger.changed.wait(lock, [&] {
      return admit_reservation(bytes, ledger.in_use, ledger.capacity, ledger.unmetered, ticket == ledger.serving) ==
             Admission::kAdmit;
    });
    ledger.in_use += bytes;
    ledger.high_water = std::max(ledger.high_water, ledger.in_use);
    // Advances under the same lock that added the bytes, so the next in line is judged against the
    // new total.
    ++ledger.serving;
  }
  // The next in line may fit beside this one.
  ledger.changed.notify_all();
  // The bytes are already counted but no Grant owns them yet, so a failed allocation must give
  // them back by hand.
  try {
    return DecodeHold(std::make_shared<const DecodeHold::Grant>(ledger_, bytes));
  } catch (...) {
    ledger.release(bytes);
    throw;
  }
}

std::optional<DecodeHold> DecodeBudget::try_reserve(std::uint64_t bytes) {
  DecodeLedger& ledger = *ledger_;
  {
    std::lock_guard lock(ledger.mutex);
    // Equal counters mean that nobody is waiting. No ticket is drawn here, so a refusal leaves the
    // queue unchanged.
    const bool first_in_line = ledger.next_ticket == ledger.serving;
    switch (admit_reservation(bytes, ledger.in_use, ledger.capacity, ledger.unmetered, first_in_line)) {
      case Admission::kUnmetered: return DecodeHold{};
      case Admission::kWait: return std::nullopt;
      case Admission::kAdmit: break;
    }
    ledger.in_use += bytes;
    ledger.high_water = std::max(ledger.high_water, ledger.in_use);
  }
  try {
    return DecodeHold(std::make_shared<const DecodeHold::Grant>(ledger_, bytes));
  } catch (...) {
    ledger.release(bytes);
    throw;
  }
}

std::uint64_t DecodeBudget::capacity() const { return ledger_->capacity; }
std::uint64_t DecodeBudget::unmetered_bytes() const { return ledger_->unmetered; }

std::uint64_t DecodeBudget::in_use() const {
  std::lock_guard lock(ledger_->mutex);
  return ledger_->in_use;
}

std::uint64_t DecodeBudget::high_water() const {
  std::lock_guard lock(ledger_->mutex);
  return ledger_->high_water;
}

std::size_t DecodeBudget::waiting() const {
  std::lock_guard lock(ledger_->mutex);
  // With 7 tickets drawn and 5 admitted, 2 are waiting.
  return static_cast<std::size_t>(ledger_->next_ticket - ledger_->serving);
}

}  // namespace qv::media
