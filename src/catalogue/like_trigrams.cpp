// Trigram candidates of a LIKE pattern; see like_trigrams.h.
#include "catalogue/like_trigrams.h"

#include <vector>

#include "core/unicode.h"

namespace qv::catalogue {
namespace {

// One trigram is the shortest text the trigram tokenizer can look up.
constexpr std::size_t kMinRunCharacters = 3;

struct Run {
  std::string text;
  std::size_t characters = 0;
};

}  // namespace

std::optional<std::string> like_trigram_expression(std::string_view pattern) {
  if (!is_valid_utf8(pattern)) return std::nullopt;
  std::vector<Run> runs(1);
  bool escaped = false;
  for (const Utf8Char& c : Utf8Chars(pattern)) {
    const std::string_view bytes = pattern.substr(c.offset, c.length);
    if (!escaped && c.code_point == U'\\') {
      escaped = true;
      continue;
    }
    if (!escaped && (c.code_point == U'%' || c.code_point == U'_')) {
      if (runs.back().characters > 0) runs.emplace_back();
      continue;
    }
    escaped = false;
    runs.back().text.append(bytes);
    ++runs.back().characters;
  }
  // SQLite's LIKE matches nothing when the pattern ends inside an escape.
  if (escaped) return std::nullopt;

  std::string expression;
  for (const Run& run : runs) {
    if (run.characters < kMinRunCharacters) continue;
    if (!expression.empty()) expression += ' ';
    expression += '"';
    for (char b : run.text) {
      if (b == '"') expression += '"';
      expression += b;
    }
    expression += '"';
  }
  if (expression.empty()) return std::nullopt;
  return expression;
}

}  // namespace qv::catalogue
