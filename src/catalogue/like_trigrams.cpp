// Trigram candidates of a LIKE pattern; see like_trigrams.h.
#include "catalogue/like_trigrams.h"

#include <vector>

#include "core/unicode.h"

namespace qv::catalogue {
namespace {

// One trigram is the shortest text the trigram tokenizer can look up.
constexpr std::size_t kMinRunCharacters = 3;

// The prefix of a trigram that a short literal looks up.
constexpr std::size_t kMaxShortLiteral = 2;

struct Run {
  std::string text;
  std::size_t characters = 0;
  bool ascii = true;
};

// The literal runs between the wildcards "%" and "_" ("\" escapes); absent
// when the pattern is not UTF-8 or ends inside an escape (SQLite's LIKE then
// matches nothing). SQLite's LIKE reads its pattern as a C string, so the
// runs end where the pattern's first NUL does (a NUL inside a quoted FTS5
// phrase would also cut the phrase open).
std::optional<std::vector<Run>> literal_runs(std::string_view pattern) {
  pattern = pattern.substr(0, pattern.find('\0'));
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
    if (c.code_point >= 0x80) runs.back().ascii = false;
  }
  if (escaped) return std::nullopt;
  return runs;
}

}  // namespace

std::optional<std::string> like_trigram_expression(std::string_view pattern) {
  auto runs = literal_runs(pattern);
  if (!runs) return std::nullopt;
  std::string expression;
  for (const Run& run : *runs) {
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

std::optional<std::string> like_short_literal(std::string_view pattern) {
  auto runs = literal_runs(pattern);
  if (!runs) return std::nullopt;
  std::optional<std::string> best;
  for (const Run& run : *runs) {
    if (run.characters >= kMinRunCharacters) return std::nullopt;
    if (!run.ascii || run.characters == 0) continue;
    if (best && best->size() >= std::min(run.text.size(), kMaxShortLiteral)) continue;
    best = run.text.substr(0, kMaxShortLiteral);
  }
  if (best) {
    for (char& c : *best) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return best;
}

}  // namespace qv::catalogue
