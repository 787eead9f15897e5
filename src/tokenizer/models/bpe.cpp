// BPE model; see bpe.h.
#include "tokenizer/models/bpe.h"

#include <queue>

#include "tokenizer/normalized_string.h"

namespace qv::tokenizer {
namespace {

// Splits a word into vocabulary tokens by starting from one symbol per character and joining
// adjacent pairs, lowest rank first, until no listed pair is left. Creation builds two lookups
// that tokenizing only reads: token text by id, and a hash table from a pair of ids to the rank
// and id of its merge. While a word is processed, its symbols form a linked list inside a vector,
// and a priority queue holds candidate merges. Queue entries are not removed when a neighbour
// changes; they are checked against the current symbols when popped.
std::uint64_t pair_key(std::uint32_t left, std::uint32_t right) {
  // Order matters: (1, 2) gives 0x0000000100000002 and (2, 1) a different key. The key with all
  // bits set marks a free slot in the merge table.
  return (static_cast<std::uint64_t>(left) << 32) | right;
}

// One symbol of a word being merged; removed symbols have length 0.
struct Symbol {
  std::uint32_t id;
  // Indices into the symbol vector, signed so that -1 can mean no neighbour.
  std::ptrdiff_t prev;
  std::ptrdiff_t next;
  std::size_t length;
};

// A candidate join of the symbol at `position` with its right neighbour. `new_id` is kept so that
// a popped entry can be compared with what the pair gives by then.
struct PendingMerge {
  std::size_t position;
  std::uint32_t rank;
  std::uint32_t new_id;
  // Lowest rank first, then leftmost.
  bool operator<(const PendingMerge& other) const {
    // std::priority_queue pops the greatest element, so the comparison is reversed: rank 7 counts
    // as less than rank 3, and rank 3 comes out first.
    if (rank != other.rank) return rank > other.rank;
    return position > other.position;
  }
};

const char* kHexDigits = "0123456789ABCDEF";

// Byte 10 gives `<0x0A>`: always two digits, upper case, high half first.
std::string byte_token(unsigned char byte) {
  std::string token = "<0x";
  token.push_back(kHexDigits[byte >> 4]);
  token.push_back(kHexDigits[byte & 15]);
  token.push_back('>');
  return token;
}

}  // namespace

// Fails if the left, right or joined text of any merge is missing from the vocabulary.
Result<std::unique_ptr<BpeModel>> BpeModel::create(Vocabulary vocab, const MergeList& merges, BpeOptions options) {
  std::unique_ptr<BpeModel> model(new BpeModel(std::move(vocab), std::move(options)));
  std::uint32_t max_id = 0;
  model->vocab_.for_each([&max_id](std::string_view, std::uint32_t id) { max_id = std::max(max_id, id); });
  // A vector indexed by id is used only while ids are reasonably dense; 1000 entries allow a
  // highest id of 8096. Beyond that a map is filled instead, so one huge id cannot force a huge
  // allocation.
  if (static_cast<std::size_t>(max_id) <= model->vocab_.size() * 4 + 4096) {
    model->tokens_by_id_.resize(model->vocab_.empty() ? 0 : static_cast<std::size_t>(max_id) + 1);
    model->vocab_.for_each([&model](std::string_view token, std::uint32_t id) { model->tokens_by_id_[id] = token; });
  } else {
    model->vocab_.for_each(
        [&model](std::string_view token, std::uint32_t id) { model->sparse_tokens_by_id_[id] = token; });
  }

  const std::size_t prefix_length =
      model->options_.continuing_subword_prefix ? model->options_.continuing_subword_prefix->size() : 0;
  // A power of two, so that a mask can replace the modulo, and at least twice the merge count, so
  // that probing always meets a free slot. 20 merges give 64 slots.
  std::size_t slots = 16;
  while (slots < merges.size() * 2) slots *= 2;
  model->merges_.assign(slots, MergeSlot{});
  // Merges are looked up a block at a time (left, right and merged token of
  // each), so that the vocabulary's cache misses overlap; the ids are then
  // checked and stored in rank order, as one lookup after another would.
  constexpr std::size_t kBlock = 256;
  std::string merged_text;
  std::vector<std::size_t> merged_ends;
  std::vector<std::string_view> lookups;
  std::vector<std::optional<std::uint32_t>> ids;
  for (std::size_t first = 0; first < merges.size(); first += kBlock) {
    const std::size_t count = std::min(kBlock, merges.size() - first);
    merged_text.clear();
    merged_ends.clear();
    for (std::size_t i = 0; i < count; ++i) {
      // The right side loses the prefix length whether or not it carries the
      // prefix, which is how merge lists are written.
      const std::string_view right = merges.right(first + i);
      merged_text.append(merges.left(first + i));
      // With the prefix `##`, `un` and `##able` join to `unable`. A right side shorter than the
      // prefix adds nothing.
      if (prefix_length <= right.size()) merged_text.append(right.substr(prefix_length));
      merged_ends.push_back(merged_text.size());
    }
    // The views into merged_text are taken only now, because appending to it could move its
    // buffer.
    lookups.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t merged_begin = i == 0 ? 0 : merged_ends[i - 1];
      lookups.push_back(merges.left(first + i));
      lookups.push_back(merges.right(first + i));
      lookups.push_back(std::string_view(merged_text).substr(merged_begin, merged_ends[i] - merged_begin));
    }
    // Three ids per merge: left at 3 * i, then right, then joined.
    ids.resize(lookups.size());
    model->vocab_.find_all(lookups, ids);
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t side = 0; side < 3; ++side) {
        if (!ids[3 * i + side]) {
          return fail("BPE merge token `" + std::string(lookups[3 * i + side]) + "` is not in the vocabulary");
        }
      }
      // A pair listed twice keeps its later rank.
      model->put_merge(pair_key(*ids[3 * i], *ids[3 * i + 1]),
                       MergeResult{static_cast<std::uint32_t>(first + i), *ids[3 * i + 2]});
    }
  }
  return model;
}

// Gives an empty view for an id that neither table holds.
std::string_view BpeModel::token_text(std::uint32_t id) const {
  if (id < tokens_by_id_.size()) return tokens_by_id_[id];
  auto it = sparse_tokens_by_id_.find(id);
  return it == sparse_tokens_by_id_.end() ? std::string_view() : it->second;
}

namespace {
// Folds the high half, which holds the left id, into the low bits, the only ones the table mask
// keeps.
std::size_t mix(std::uint64_t key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  return static_cast<std::size_t>(key);
}
}  // namespace

// Linear probing from the hashed slot. An existing key is overwritten, so merge_count_ counts
// distinct pairs.
void BpeModel::put_merge(std::uint64_t key, MergeResult result) {
  const std::size_t mask = merges_.size() - 1;
  std::size_t i = mix(key) & mask;
  while (merges_[i].key != ~std::uint64_t{0} && merges_[i].key != key) i = (i + 1) & mask;
  if (merges_[i].key != key) ++merge_count_;
  merges_[i].key = key;
  merges_[i].result = result;
}

std::optional<BpeModel::MergeResult> BpeModel::find_merge(std::uint32_t left, std::uint32_t right) const {
  const std::uint64_t key = pair_key(left, right);
  const std::size_t mask = merges_.size() - 1;
  // A free slot ends the search, since insertion would have used it for this key.
  for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask) {
    if (merges_[i].key == key) return merges_[i].result;
    if (merges_[i].key == ~std::uint64_t{0}) return std::nullopt;
  }
}

// Appends to `out` without clearing it, and adds nothing to it on failure.
Status BpeModel::tokenize(std::string_view word, std::vector<Token>& out) const {
  if (word.empty()) return ok_status();
  // A word that is itself a vocabulary entry becomes one token; any other word still goes through
  // the merges below.
  if (options_.ignore_merges) {
    if (auto id = find_token(vocab_, word)) {
      out.push_back({*id, std::string(word)});
      return ok_status();
    }
  }

  std::vector<Symbol> symbols;
  symbols.reserve(word.size());
  auto add_symbol = [&symbols](std::uint32_t id, std::size_t length) {
    const auto index = static_cast<std::ptrdiff_t>(symbols.size());
    symbols.push_back(Symbol{id, index - 1, index + 1, length});
  };

  // A run of unknown characters not yet added (fused when fuse_unk is set).
  bool has_pending_unk = false;
  std::uint32_t pending_unk_id = 0;
  std::size_t pending_unk_length = 0;
  std::string piece;
  std::size_t offset = 0;
  while (offset < word.size()) {
    std::size_t length = 0;
    code_point_at(word, offset, length);
    const bool is_first = offset == 0;
    const bool is_last = offset + length == word.size();
    piece.clear();
    // With prefix `##` and suffix `</w>`, `cat` is looked up as `c`, `##a`, `##t</w>`. A
    // one-character word takes the suffix but no prefix.
    if (!is_first && options_.continuing_subword_prefix) piece += *options_.continuing_subword_prefix;
    piece.append(word.substr(offset, length));
    if (is_last && options_.end_of_word_suffix) piece += *options_.end_of_word_suffix;
    offset += length;

    if (auto id = find_token(vocab_, piece)) {
      // The unknown run precedes this character, so it must be added first to keep word order.
      if (has_pending_unk) {
        add_symbol(pending_unk_id, pending_unk_length);
        has_pending_unk = false;
      }
      add_symbol(*id, length);
      continue;
    }
    if (options_.byte_fallback) {
      // Collected before any is added, so one missing byte token leaves no partial sequence
      // behind.
      std::vector<std::uint32_t> byte_ids;
      bool all_found = true;
      for (char b : piece) {
        auto id = find_token(vocab_, byte_token(static_cast<unsigned char>(b)));
        if (!id) {
          all_found = false;
          break;
        }
        byte_ids.push_back(*id);
      }
      if (all_found) {
        // A pending unknown run is not flushed first: it lands after these
        // bytes, as the format's reference behaviour has it.
        for (std::uint32_t id : byte_ids) add_symbol(id, 1);
        continue;
      }
    }
    // Without an unknown token, the character adds no symbol.
    if (options_.unk_token) {
      auto unk_id = find_token(vocab_, *options_.unk_token);
      if (!unk_id) return fail("BPE unknown token `" + *options_.unk_token + "` is not in the vocabulary");
      if (has_pending_unk && options_.fuse_unk) {
        pending_unk_length += length;
      } else {
        if (has_pending_unk) add_symbol(pending_unk_id, pending_unk_length);
        has_pending_unk = true;
        pending_unk_id = *unk_id;
        pending_unk_length = length;
      }
    }
  }
  if (has_pending_unk) add_symbol(pending_unk_id, pending_unk_length);
  // add_symbol links each symbol to the index after it, which for the last one does not exist.
  if (!symbols.empty()) symbols.back().next = -1;

  std::priority_queue<PendingMerge> queue;
  for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
    if (auto merge = find_merge(symbols[i].id, symbols[i + 1].id)) queue.push({i, merge->rank, merge->new_id});
  }
  while (!queue.empty()) {
    const PendingMerge top = queue.top();
    queue.pop();
    // The vector no longer grows here, so references into it stay valid.
    Symbol& current = symbols[top.position];
    if (current.length == 0 || current.next == -1) continue;
    const auto next_position = static_cast<std::size_t>(current.next);
    const Symbol right = symbols[next_position];
    // Skip entries made stale by an earlier merge.
    auto still = find_merge(current.id, right.id);
    // If `b c` merges first, a queued `a b` now finds `a` beside `bc` and is dropped unless that
    // pair gives the same id.
    if (!still || still->new_id != top.new_id) continue;

    // The left symbol becomes the merged one in place and the right one is unlinked, so vector
    // order remains word order.
    current.id = top.new_id;
    current.length += right.length;
    current.next = right.next;
    symbols[next_position].length = 0;
    if (right.next > -1 && static_cast<std::size_t>(right.next) < symbols.size()) {
      symbols[static_cast<std::size_t>(right.next)].prev = static_cast<std::ptrdiff_t>(top.position);
    }
    // Only the pairs on either side of the merged symbol are new, so only these are queued.
    if (current.prev >= 0) {
      const Symbol& previous = symbols[static_cast<std::size_t>(current.prev)];
      if (auto merge = find_merge(previous.id, current.id)) {
        queue.push({static_cast<std::size_t>(current.prev), merge->rank, merge->new_id});
      }
    }
    if (current.next >= 0 && static_cast<std::size_t>(current.next) < symbols.size()) {
      const Symbol& following = symbols[static_cast<std::size_t>(current.next)];
      if (auto merge = find_merge(current.id, following.id)) queue.push({top.position, merge->rank, merge->new_id});
    }
  }

  for (const Symbol& symbol : symbols) {
    if (symbol.length == 0) continue;
    // The text comes from the vocabulary, so an unknown run shows the unknown token, not the
    // original characters.
    out.push_back({symbol.id, std::string(token_text(symbol.id))});
  }
  return ok_status();
}

}  // namespace qv::tokenizer
