// Token text to id for the models: an open-addressing table over one arena of
// token bytes. Definitions carry up to a few hundred thousand entries and are
// loaded at every runner start, so lookups and inserts must stay cache
// friendly (a node-based map spends most of a 256k-entry load on misses).
//
// Thread safety: const members may run on many threads; building is
// single-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tokenizer {

class Vocabulary {
 public:
  // Collects entries in order and indexes them all at once when built: the
  // table is sized once for the final count, and the inserts overlap their
  // cache misses instead of taking them one after another.
  class Builder {
   public:
    void add(std::string_view token, std::uint32_t id);
    std::size_t size() const { return entries_.size(); }
    // As if each entry were given to insert_or_assign in the order added.
    Vocabulary build() &&;

   private:
    struct Entry {
      std::uint32_t offset;  // into text_
      std::uint32_t length;
      std::uint32_t id;
    };
    std::string text_;
    std::vector<Entry> entries_;
  };

  void reserve(std::size_t entries);
  // Adds `token`, or gives an existing token the new id (a later duplicate wins).
  void insert_or_assign(std::string_view token, std::uint32_t id);
  std::optional<std::uint32_t> find(std::string_view token) const;
  // find() for every token of `tokens` into the same place of `ids` (of the
  // same size), with the memory reads of many lookups under way at once.
  void find_all(std::span<const std::string_view> tokens, std::span<std::optional<std::uint32_t>> ids) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Calls `visit(token, id)` for every entry, in no particular order. The
  // views stay valid while the vocabulary is neither changed nor moved.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (const Slot& slot : slots_) {
      if (slot.hash != 0) visit(std::string_view(arena_).substr(slot.offset, slot.length), slot.id);
    }
  }

 private:
  // 16 bytes, four to a cache line: a 256k-entry load is bound by the
  // misses of probing this table.
  struct Slot {
    std::uint32_t offset = 0;  // into arena_, which is kept below 4 GiB
    std::uint32_t length = 0;
    std::uint32_t id = 0;
    std::uint32_t hash = 0;  // 0 marks an empty slot
  };
  static std::uint32_t hash_of(std::string_view token);
  std::size_t locate(std::string_view token, std::uint32_t hash) const;  // slot holding it, or the empty one
  void prefetch_slot(std::uint32_t hash) const;
  // Stores a token whose text is already in arena_ at `offset`.
  void insert_from_arena(std::uint32_t offset, std::uint32_t length, std::uint32_t id, std::uint32_t hash);
  void grow();

  std::string arena_;
  std::vector<Slot> slots_;  // size is 0 or a power of two, at most 50% full
  std::size_t size_ = 0;
};

inline std::optional<std::uint32_t> find_token(const Vocabulary& vocab, std::string_view token) {
  return vocab.find(token);
}

}  // namespace qv::tokenizer
