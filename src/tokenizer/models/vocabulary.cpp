// Open-addressing vocabulary table; see vocabulary.h.
#include "tokenizer/models/vocabulary.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace qv::tokenizer {

namespace {

std::uint64_t load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

std::uint64_t load4(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

// The last 1 to 7 bytes of a token as one word, without reading past them:
// two overlapping 4-byte loads, or the first, middle and last byte.
std::uint64_t load_tail(const char* p, std::size_t n) {
  if (n >= 4) return load4(p) | (load4(p + n - 4) << 32);
  const auto byte = [p](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
  return byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
}

}  // namespace

// Eight bytes per multiply, then a final mix so that the low bits (which
// pick the slot) depend on every byte. std::hash spent more on a token than
// the probe that follows it.
std::uint32_t Vocabulary::hash_of(std::string_view token) {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  const char* p = token.data();
  std::size_t n = token.size();
  std::uint64_t h = n * kMultiplier;
  for (; n >= 8; n -= 8, p += 8) h = (h ^ load8(p)) * kMultiplier;
  if (n > 0) h = (h ^ load_tail(p, n)) * kMultiplier;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  h ^= h >> 32;
  const auto folded = static_cast<std::uint32_t>(h);
  return folded == 0 ? 1 : folded;
}

void Vocabulary::reserve(std::size_t entries) {
  std::size_t wanted = 16;
  while (wanted < entries * 2) wanted *= 2;
  if (wanted <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(wanted, Slot{});
  const std::size_t mask = wanted - 1;
  for (const Slot& slot : old) {
    if (slot.hash == 0) continue;
    std::size_t i = slot.hash & mask;
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void Vocabulary::grow() { reserve(slots_.empty() ? 8 : slots_.size()); }

std::size_t Vocabulary::locate(std::string_view token, std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (true) {
    const Slot& slot = slots_[i];
    if (slot.hash == 0) return i;
    if (slot.hash == hash && slot.length == token.size() &&
        std::string_view(arena_).substr(slot.offset, slot.length) == token) {
      return i;
    }
    i = (i + 1) & mask;
  }
}

void Vocabulary::prefetch_slot(std::uint32_t hash) const {
  __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

void Vocabulary::insert_from_arena(std::uint32_t offset, std::uint32_t length, std::uint32_t id, std::uint32_t hash) {
  const std::string_view token = std::string_view(arena_).substr(offset, length);
  Slot& slot = slots_[locate(token, hash)];
  if (slot.hash != 0) {
    slot.id = id;
    return;
  }
  slot = Slot{offset, length, id, hash};
  ++size_;
}

void Vocabulary::insert_or_assign(std::string_view token, std::uint32_t id) {
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::uint32_t hash = hash_of(token);
  Slot& slot = slots_[locate(token, hash)];
  if (slot.hash != 0) {
    slot.id = id;
    return;
  }
  // Offsets are 32-bit; the loader turns this into a load error.
  if (arena_.size() + token.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("vocabulary text exceeds 4 GiB");
  }
  slot.offset = static_cast<std::uint32_t>(arena_.size());
  slot.length = static_cast<std::uint32_t>(token.size());
  slot.id = id;
  slot.hash = hash;
  arena_.append(token);
  ++size_;
}

std::optional<std::uint32_t> Vocabulary::find(std::string_view token) const {
  if (slots_.empty()) return std::nullopt;
  const Slot& slot = slots_[locate(token, hash_of(token))];
  if (slot.hash == 0) return std::nullopt;
  return slot.id;
}

namespace {
// Lookups in flight at once: enough to cover a miss to memory, few enough
// that their slots stay in the first-level cache.
constexpr std::size_t kBatch = 16;
}  // namespace

// Three rounds per batch: hash and fetch the home slots; find the slot whose
// hash matches and fetch its text; compare the texts.
void Vocabulary::find_all(std::span<const std::string_view> tokens,
                          std::span<std::optional<std::uint32_t>> ids) const {
  if (slots_.empty()) {
    for (auto& id : ids) id.reset();
    return;
  }
  const std::size_t mask = slots_.size() - 1;
  std::uint32_t hashes[kBatch];
  std::size_t candidates[kBatch];
  for (std::size_t begin = 0; begin < tokens.size(); begin += kBatch) {
    const std::size_t count = std::min(kBatch, tokens.size() - begin);
    for (std::size_t i = 0; i < count; ++i) {
      hashes[i] = hash_of(tokens[begin + i]);
      prefetch_slot(hashes[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t at = hashes[i] & mask;
      while (slots_[at].hash != 0 && slots_[at].hash != hashes[i]) at = (at + 1) & mask;
      candidates[i] = at;
      if (slots_[at].hash != 0) __builtin_prefetch(arena_.data() + slots_[at].offset);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view token = tokens[begin + i];
      const Slot& candidate = slots_[candidates[i]];
      if (candidate.hash == 0) {
        ids[begin + i].reset();
        continue;
      }
      // Usually the token itself; otherwise a different token with the same
      // hash, and the ordinary probe goes on from there.
      const Slot& slot = candidate.length == token.size() &&
                                 std::string_view(arena_).substr(candidate.offset, candidate.length) == token
                             ? candidate
                             : slots_[locate(token, hashes[i])];
      if (slot.hash == 0) {
        ids[begin + i].reset();
      } else {
        ids[begin + i] = slot.id;
      }
    }
  }
}

void Vocabulary::Builder::add(std::string_view token, std::uint32_t id) {
  // Offsets are 32-bit; the loader turns this into a load error.
  if (text_.size() + token.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("vocabulary text exceeds 4 GiB");
  }
  entries_.push_back(Entry{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(token.size()), id});
  text_.append(token);
}

Vocabulary Vocabulary::Builder::build() && {
  Vocabulary vocab;
  vocab.reserve(entries_.size());
  vocab.arena_ = std::move(text_);  // a token given twice keeps its text twice; no slot points at the first
  std::uint32_t hashes[kBatch];
  for (std::size_t begin = 0; begin < entries_.size(); begin += kBatch) {
    const std::size_t count = std::min(kBatch, entries_.size() - begin);
    for (std::size_t i = 0; i < count; ++i) {
      const Entry& e = entries_[begin + i];
      hashes[i] = hash_of(std::string_view(vocab.arena_).substr(e.offset, e.length));
      vocab.prefetch_slot(hashes[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Entry& e = entries_[begin + i];
      vocab.insert_from_arena(e.offset, e.length, e.id, hashes[i]);
    }
  }
  entries_.clear();
  return vocab;
}

}  // namespace qv::tokenizer
