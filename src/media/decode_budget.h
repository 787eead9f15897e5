// DecodeBudget: a bound on the memory that large decodes hold at once.
//
// A 100-megapixel picture takes 300 MB as 8-bit RGB, and up to 8 embedding
// workers, 6 thumbnail workers and the image searches may each be decoding
// one at the same moment. Every decode that is handed a budget reserves what
// it will hold (start_rows, row_sink.h) once the decoder has read the
// picture's size and before it allocates; the reservation goes to the sink
// and travels with the decoded pixels a collector keeps (DecodedImage::hold,
// Rgb8Image::hold) until the last buffer that holds it goes, or is given
// back when a reducer's fitted result is taken (AreaReducer::take).
//
// Admission rules, for a reservation of `bytes`:
//
//   | bytes                     | admitted                                     |
//   |---------------------------|----------------------------------------------|
//   | <= unmetered_bytes        | at once; not counted (small pictures never   |
//   |                           | wait behind large ones)                      |
//   | <= capacity               | when every earlier metered reservation has   |
//   |                           | been admitted and in_use + bytes <= capacity |
//   | > capacity                | when every earlier one has been admitted and |
//   |                           | in_use == 0: it runs alone                   |
//
// Waiting is first come, first served among metered reservations, so a
// picture larger than the whole budget cannot be overtaken for ever by
// smaller ones. A reservation waits as long as it takes (memory always comes
// back: reservations are released by their owners' destructors); it never
// fails. A thread must not wait for a second reservation while it holds one.
//
// The application owns one budget and hands it to everything that decodes
// in its process (thumbnail stage, embedding proxies, image search). A
// decode without a budget is not bounded (tests, the embedding worker
// process, which decodes one picture at a time).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace qv::media {

// Room for one 100-megapixel picture kept whole as 8-bit RGB, or four of 40
// megapixels, at a time.
inline constexpr std::uint64_t kDefaultDecodeBudgetBytes = 512ULL * 1024 * 1024;
// What an 8-bit RGB picture of 40 megapixels takes: decodes up to this size
// do not wait.
inline constexpr std::uint64_t kDefaultUnmeteredDecodeBytes = 120'000'000;

// What admit_reservation decides for one waiting reservation.
enum class Admission : std::uint8_t {
  kUnmetered,  // admitted at once, not counted
  kAdmit,      // admitted now, counted
  kWait,       // not yet
};

// The admission rule of the table above. `first_in_line`: no earlier metered
// reservation is still waiting.
Admission admit_reservation(std::uint64_t bytes, std::uint64_t in_use, std::uint64_t capacity,
                            std::uint64_t unmetered_bytes, bool first_in_line);

class DecodeBudget;
struct DecodeLedger;  // decode_budget.cpp

// A granted reservation: copies share it; the bytes go back to the budget
// when the last copy goes. An empty hold (the default, an unmetered or
// unbudgeted decode) holds nothing.
class DecodeHold {
 public:
  DecodeHold() = default;
  std::uint64_t bytes() const;
  bool empty() const { return !grant_; }

 private:
  friend class DecodeBudget;
  struct Grant;  // decode_budget.cpp
  explicit DecodeHold(std::shared_ptr<const Grant> grant) : grant_(std::move(grant)) {}
  std::shared_ptr<const Grant> grant_;
};

class DecodeBudget {
 public:
  explicit DecodeBudget(std::uint64_t capacity_bytes = kDefaultDecodeBudgetBytes,
                        std::uint64_t unmetered_bytes = kDefaultUnmeteredDecodeBytes);
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Waits until the rules admit `bytes`, then holds them.
  DecodeHold reserve(std::uint64_t bytes);
  // The same without waiting: none when `bytes` would have to wait (also
  // when others are waiting already).
  std::optional<DecodeHold> try_reserve(std::uint64_t bytes);

  std::uint64_t capacity() const;
  std::uint64_t unmetered_bytes() const;
  // Metered bytes held now.
  std::uint64_t in_use() const;
  // The most metered bytes held at once since construction.
  std::uint64_t high_water() const;
  // Reservations waiting now.
  std::size_t waiting() const;

 private:
  // Shared with every grant, so holds may outlive the budget object.
  std::shared_ptr<DecodeLedger> ledger_;
};

}  // namespace qv::media
