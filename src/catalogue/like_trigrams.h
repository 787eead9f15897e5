// The trigram-index query that finds the candidates of a LIKE pattern: the
// pattern's literal runs of three or more characters, each of which every
// matching text must contain. The trigram tables (scan_indexes.h) answer it
// with a superset of the matching texts, so the caller still applies the
// LIKE test itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::catalogue {

// The FTS5 match expression for a LIKE pattern with "\" as its escape
// character: every literal run of at least three characters between the
// wildcards "%" and "_" (an escaped character is literal) becomes one quoted
// phrase, all required. Absent when no run is that long, when the pattern
// ends in a lone escape character (it matches nothing) or when it is not
// valid UTF-8; the caller then tests every row.
std::optional<std::string> like_trigram_expression(std::string_view pattern);

// For a pattern without such a run: the longest literal run made of ASCII
// characters only, cut to its first two characters and with ASCII letters
// lower-cased (LIKE folds exactly those), the first of equal length. Every
// text the pattern matches holds it, so the trigram tables padded at the end
// (scan_indexes.h) name those texts as the ones holding a trigram that
// starts with it. Absent when no such run exists (only wildcards, or only
// runs with non-ASCII characters, whose case folding the trigram tokenizer
// does its own way), when the pattern ends in a lone escape character or
// when it is not valid UTF-8.
std::optional<std::string> like_short_literal(std::string_view pattern);

}  // namespace qv::catalogue
