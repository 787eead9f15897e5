// `SearchActivity`: the two process-wide counters through which searches and
// background embedding share the processor.
//
//   searches_in_flight   the number of search bodies (text or image) running
//                        now. A search raises it when its body starts and
//                        lowers it on every way out (SearchScope does both);
//                        it never goes below 0. Embedding workers only read it.
//   active_encode_slots  the number of embedding workers that started a job
//                        while a search was running and have not yet handed
//                        that job's outcome over. Never above
//                        kEncodeSlotLimit (2). Only the embedding workers take
//                        and give back slots.
//
// How a worker uses it before each job: while searches_in_flight() is above
// 0 it tries try_take_encode_slot() and, failing, sleeps kEncodeSlotRetry
// (80 ms) and looks again; once no search runs it goes on without a slot. A
// worker already encoding when a search begins is not interrupted.
//
// Ownership. The application creates one, holds it in a std::shared_ptr and
// hands it to the text and image searches and to every embedding run. No
// global instance: tests make their own.
//
// Thread rule: every member may be called from any thread. Both counters are
// sequentially consistent atomics; increments of the search count are atomic
// adds, the decrements and the slot claim are compare-and-swap loops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qv::indexing {

class SearchActivity {
 public:
  static constexpr std::uint64_t kEncodeSlotLimit = 2;
  static constexpr std::chrono::milliseconds kEncodeSlotRetry{80};

  SearchActivity() = default;
  SearchActivity(const SearchActivity&) = delete;
  SearchActivity& operator=(const SearchActivity&) = delete;

  // Counts one search in flight for as long as it lives.
  class [[nodiscard]] SearchScope {
   public:
    explicit SearchScope(SearchActivity& activity) : activity_(&activity) { activity_->search_started(); }
    SearchScope(SearchScope&& other) noexcept : activity_(other.activity_) { other.activity_ = nullptr; }
    SearchScope& operator=(SearchScope&&) = delete;
    SearchScope(const SearchScope&) = delete;
    SearchScope& operator=(const SearchScope&) = delete;
    ~SearchScope() {
      if (activity_ != nullptr) activity_->search_finished();
    }

   private:
    SearchActivity* activity_;
  };

  // The search side.
  SearchScope track_search() { return SearchScope(*this); }
  void search_started();
  // Lowers the count by one; at 0 it stays 0.
  void search_finished();
  std::uint64_t searches_in_flight() const;

  // The embedding side. Takes a slot when fewer than kEncodeSlotLimit are
  // held (one compare-and-swap from the value read); false when all are held
  // or another worker changed the count in between.
  bool try_take_encode_slot();
  // Gives a slot back; at 0 it stays 0.
  void give_back_encode_slot();
  std::uint64_t active_encode_slots() const;

 private:
  std::atomic<std::uint64_t> searches_in_flight_{0};
  std::atomic<std::uint64_t> active_encode_slots_{0};
};

}  // namespace qv::indexing
