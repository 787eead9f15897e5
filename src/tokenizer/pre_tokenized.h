// The text between normalizing and the model: an ordered list of pieces, each
// still text or already resolved to tokens (added tokens are resolved before
// the pre-tokenizers run and are never split or changed again). The added
// token matcher, the pre-tokenizers and the tokenizer facade pass it along.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tokenizer/normalized_string.h"

namespace qv::tokenizer {

struct Token {
  std::uint32_t id;
  std::string value;
};

struct PreTokenSplit {
  NormalizedString normalized;
  std::optional<std::vector<Token>> tokens;  // set once the piece is resolved
};

class PreTokenizedString {
 public:
  std::vector<PreTokenSplit> splits;

  // Replaces every unresolved piece by what `split_piece(piece)` returns (a
  // vector of NormalizedString, or of PreTokenSplit to resolve some of them);
  // empty pieces are dropped.
  template <typename SplitFn>
  void split(SplitFn&& split_piece) {
    std::vector<PreTokenSplit> next;
    next.reserve(splits.size());
    for (PreTokenSplit& current : splits) {
      if (current.tokens) {
        next.push_back(std::move(current));
        continue;
      }
      for (auto& piece : split_piece(std::move(current.normalized))) {
        if constexpr (std::is_same_v<std::decay_t<decltype(piece)>, PreTokenSplit>) {
          if (!piece.normalized.empty()) next.push_back(std::move(piece));
        } else {
          if (!piece.empty()) next.push_back(PreTokenSplit{std::move(piece), std::nullopt});
        }
      }
    }
    splits = std::move(next);
  }

  // Runs `change(piece)` on every unresolved piece.
  template <typename ChangeFn>
  void normalize(ChangeFn&& change) {
    for (PreTokenSplit& current : splits) {
      if (!current.tokens) change(current.normalized);
    }
  }
};

}  // namespace qv::tokenizer
