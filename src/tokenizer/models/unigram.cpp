// Unigram model; see unigram.h.
#include "tokenizer/models/unigram.h"

#include <limits>

#include "tokenizer/normalized_string.h"

namespace qv::tokenizer {
namespace {

// Subtracted from the lowest score in the vocabulary: with a lowest score of -12.5, each unknown
// character costs -22.5.
constexpr double kUnknownPenalty = 10.0;

// Indexed by half a byte. The digits are upper case because the byte token names are looked up by
// exact text.
const char* kHexDigits = "0123456789ABCDEF";

}  // namespace

Result<std::unique_ptr<UnigramModel>> UnigramModel::create(std::vector<UnigramEntry> entries, UnigramOptions options) {
  if (options.unk_id) {
    if (entries.empty()) return fail("Unigram vocabulary is empty but an unk_id is given");
    if (*options.unk_id >= entries.size()) return fail("Unigram unk_id is not inside the vocabulary");
  }
  std::unique_ptr<UnigramModel> model(new UnigramModel(std::move(entries), options));
  model->ids_.reserve(model->entries_.size());
  // Starts at infinity so that the first score replaces it; an empty vocabulary gets 0.0 below
  // instead of keeping infinity.
  double min_score = std::numeric_limits<double>::infinity();
  for (std::size_t id = 0; id < model->entries_.size(); ++id) {
    const UnigramEntry& entry = model->entries_[id];
    // The index is the id. An earlier duplicate stays in entries_, so later ids do not shift.
    model->ids_.insert_or_assign(entry.token, static_cast<std::uint32_t>(id));
    model->longest_token_ = std::max(model->longest_token_, entry.token.size());
    min_score = std::min(min_score, entry.score);
  }
  model->min_score_ = model->entries_.empty() ? 0.0 : min_score;
  return model;
}

// best[n] holds the best path over the first n bytes. With "a" and "b" at -1 and "ab" at -1.5, the
// word "ab" first sets best[2] to -1.5; from byte 1, "b" offers only -2, so "ab" stays.
Result<std::vector<std::string_view>> UnigramModel::best_pieces(std::string_view word) const {
  struct Node {
    std::uint32_t id = 0;
    double score = 0.0;
    std::optional<std::size_t> starts_at;
  };
  const std::size_t size = word.size();
  const double unk_score = min_score_ - kUnknownPenalty;
  std::vector<Node> best(size + 1);

  std::size_t start = 0;
  while (start < size) {
    const double score_here = best[start].score;
    std::size_t char_length = 0;
    code_point_at(word, start, char_length);
    bool has_single_char = false;
    // Every vocabulary piece that is a prefix of the rest, shortest first.
    const std::size_t limit = std::min(longest_token_, size - start);
    for (std::size_t length = 1; length <= limit; ++length) {
      const std::size_t end = start + length;
      // Skips an end that would fall inside a UTF-8 character, where the next byte has the form
      // 10xxxxxx. The size test comes first because there is no next byte at the end of the word.
      if (end < size && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) continue;
      auto id = find_token(ids_, word.substr(start, length));
      if (!id) continue;
      const double candidate = entries_[*id].score + score_here;
      Node& target = best[end];
      // An empty starts_at marks a position not reached yet; the score cannot, as 0.0 is a valid
      // total. On a tie the earlier start stays, which means the longer last piece.
      if (!target.starts_at || candidate > target.score) {
        target.score = candidate;
        target.starts_at = start;
        target.id = *id;
      }
      if (length == char_length) has_single_char = true;
    }
    // A longer piece does not count as cover for this one character. If only "ab" is listed, byte
    // 1 still needs an edge from byte 0, or the next round would start from an unset node.
    if (!has_single_char) {
      if (!options_.unk_id) return fail("Unigram error: Encountered an unknown token but `unk_id` is missing");
      Node& target = best[start + char_length];
      const double candidate = unk_score + score_here;
      if (!target.starts_at || candidate > target.score) {
        target.score = candidate;
        target.starts_at = start;
        target.id = *options_.unk_id;
      }
    }
    start += char_length;
  }

  std::vector<std::string_view> pieces;
  std::size_t end = size;
  std::size_t unknown_begin = size;  // start of a run of fused unknown pieces
  bool in_unknown_run = false;
  // Walks back from the end of the word, so pieces are collected last first and reversed on
  // return. Each step finds starts_at set, because the loop above gives every character an edge to
  // the next.
  while (end > 0) {
    const Node& node = best[end];
    const std::size_t begin = *node.starts_at;
    if (options_.unk_id && node.id == *options_.unk_id) {
      // Unknown pieces always fuse with their unknown neighbours.
      if (!in_unknown_run) unknown_begin = end;
      in_unknown_run = true;
    } else {
      if (in_unknown_run) pieces.push_back(word.substr(end, unknown_begin - end));
      in_unknown_run = false;
      pieces.push_back(word.substr(begin, end - begin));
    }
    end = begin;
  }
  // A run that reaches the start of the word has no known piece before it to close it.
  if (in_unknown_run) pieces.push_back(word.substr(0, unknown_begin));
  return std::vector<std::string_view>(pieces.rbegin(), pieces.rend());
}

Status UnigramModel::tokenize(std::string_view word, std::vector<Token>& out) const {
  if (word.empty()) return ok_status();
  QV_TRY(const auto pieces, best_pieces(word));
  for (std::string_view piece : pieces) {
    // Looked up again by text because best_pieces returns no ids; a fused run may also happen to
    // be a listed token.
    if (auto id = find_token(ids_, piece)) {
      out.push_back({*id, std::string(piece)});
      continue;
    }
    if (options_.byte_fallback) {
      std::vector<Token> bytes;
      for (char b : piece) {
        const auto byte = static_cast<unsigned char>(b);
        std::string name = "<0x";
        name.push_back(kHexDigits[byte >> 4]);
        name.push_back(kHexDigits[byte & 15]);
        name.push_back('>');
        auto id = find_token(ids_, name);
        if (!id) break;
        bytes.push_back({*id, std::move(name)});
      }
      // All bytes or none: they are gathered aside, so a byte token that is not listed leaves
      // nothing half-written in `out` and the whole piece becomes one unknown token.
      if (bytes.size() == piece.size()) {
        for (Token& token : bytes) out.push_back(std::move(token));
        continue;
      }
    }
    if (!options_.unk_id) return fail("Unigram error: Encountered an unknown token but `unk_id` is missing");
    out.push_back({*options_.unk_id, std::string(piece)});
  }
  return ok_status();
}

}  // namespace qv::tokenizer
