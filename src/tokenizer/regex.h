// Regular expressions for the tokenizer's patterns (Split, Replace, the
// Whitespace and ByteLevel pre-tokenizers), through Oniguruma with its default
// (Ruby) syntax over UTF-8, which is the dialect tokenizer definition files are
// written in.
//
// Thread safety: a compiled Regex is immutable; find_matches may run on many
// threads at once (each call uses its own match region).
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qv::tokenizer {

// One stretch of a text: either a match of the pattern or the text between two
// matches. A full list covers the text from start to end without gaps.
struct MatchSpan {
  std::size_t begin;
  std::size_t end;
  bool is_match;
};

// Thrown by find_matches when Oniguruma gives up on a search (its retry or
// stack limit) instead of deciding whether the pattern matches. Taking that
// for "no more matches" would quietly encode the text differently, and the
// components that search return nothing, so the failure travels as this
// exception up to Tokenizer::encode and loading, which turn it into their
// error. Nothing else in the tokenizer throws it.
class RegexSearchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Regex {
 public:
  // Compiles `pattern`; the error names the pattern and Oniguruma's reason.
  static Result<Regex> compile(std::string_view pattern);
  // A pattern that matches `literal` exactly.
  static Result<Regex> literal(std::string_view literal);

  Regex(Regex&&) noexcept = default;
  Regex& operator=(Regex&&) noexcept = default;

  // Splits `text` (valid UTF-8) into matches and the stretches between them,
  // scanning left to right without overlaps. An empty match right after the
  // previous match is skipped by one character so scanning always advances.
  // An empty text gives one empty non-match. Throws RegexSearchError when
  // the search gives up.
  std::vector<MatchSpan> find_matches(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct Deleter {
    void operator()(void* regex) const;
  };
  Regex(std::string pattern, void* compiled) : pattern_(std::move(pattern)), compiled_(compiled) {}

  std::string pattern_;
  std::unique_ptr<void, Deleter> compiled_;
};

}  // namespace qv::tokenizer
