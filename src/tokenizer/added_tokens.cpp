// Added-token ids and matching; see added_tokens.h.
#include "tokenizer/added_tokens.h"

#include <algorithm>
#include <unordered_set>

#include "tokenizer/char_classes.h"

namespace qv::tokenizer {
namespace {

// `text` must not be empty, since size() - 1 would wrap around. Steps back over UTF-8 continuation
// bytes (10xxxxxx) to the lead byte: in "aé" (61 C3 A9) `start` goes from 2 to 1.
char32_t last_char(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t length = 0;
  return code_point_at(text, start, length);
}

// The empty test must come first, because last_char cannot take an empty text.
bool ends_with_word(std::string_view text) { return !text.empty() && is_word_character(last_char(text)); }

bool starts_with_word(std::string_view text) {
  if (text.empty()) return false;
  std::size_t length = 0;
  return is_word_character(code_point_at(text, 0, length));
}

// Offset just after the last non-space character of `text` (0 when all space).
std::size_t end_of_last_visible(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    if (!is_whitespace(code_point_at(text, start, length))) return end;
    // This character was white space, so the next round looks at the one before it: for "a" and
    // two spaces, `end` goes 3, 2, 1 and 1 is returned.
    end = start;
  }
  return 0;
}

// Length of the white space at the start of `text`.
std::size_t leading_space(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t length = 0;
    if (!is_whitespace(code_point_at(text, offset, length))) break;
    offset += length;
  }
  return offset;
}

}  // namespace

// Walks down from the root, node 0, reusing the nodes of a shared prefix and appending the missing
// ones.
void AddedVocabulary::Matcher::add(std::string_view pattern, std::uint32_t token_id) {
  if (pattern.empty()) return;  // an empty pattern would match everywhere
  std::uint32_t node = 0;
  for (char c : pattern) {
    const auto byte = static_cast<unsigned char>(c);
    auto next = child(node, byte);
    if (!next) {
      // This may reallocate `nodes_`, so nodes are linked by index and `nodes_[node]` is looked up
      // again afterwards; a reference held across the push would dangle.
      nodes_.push_back(Node{});
      next = static_cast<std::uint32_t>(nodes_.size() - 1);
      nodes_[node].children.emplace_back(byte, *next);
    }
    node = *next;
  }
  // The first token given for a pattern keeps it.
  if (!nodes_[node].token_id) nodes_[node].token_id = token_id;
}

std::optional<std::uint32_t> AddedVocabulary::Matcher::child(std::uint32_t node, unsigned char byte) const {
  for (const auto& [b, next] : nodes_[node].children) {
    if (b == byte) return next;
  }
  return std::nullopt;
}

// From each start, follows the trie as far as the text allows and remembers the last node that
// ended a pattern. With patterns "ab" and "abcd", the text "abcx" walks three bytes, then falls
// back to "ab" at 0 to 2.
std::vector<AddedVocabulary::Matcher::Match> AddedVocabulary::Matcher::find_all(std::string_view text) const {
  std::vector<Match> matches;
  if (empty()) return matches;
  std::size_t start = 0;
  while (start < text.size()) {
    std::uint32_t node = 0;
    std::optional<Match> longest;
    for (std::size_t i = start; i < text.size(); ++i) {
      auto next = child(node, static_cast<unsigned char>(text[i]));
      if (!next) break;
      node = *next;
      if (nodes_[node].token_id) longest = Match{start, i + 1, *nodes_[node].token_id};
    }
    if (longest) {
      matches.push_back(*longest);
      // Resuming at the end prevents overlaps. Patterns are never empty, so this moves forward.
      start = longest->end;
    } else {
      ++start;
    }
  }
  return matches;
}

// Works in two passes: the first settles the id of each distinct text, the second fills the
// matchers, which need those ids.
AddedVocabulary AddedVocabulary::build(const std::vector<AddedToken>& tokens, const Model& model,
                                       const Normalizer* normalizer) {
  AddedVocabulary vocabulary;
  std::vector<AddedToken> special;
  std::unordered_set<std::string> special_set;
  for (const AddedToken& token : tokens) {
    // Of several special tokens with the same text, only the first is kept for matching.
    if (token.special && !token.content.empty() && special_set.insert(token.content).second) special.push_back(token);
  }
  std::vector<AddedToken> plain;
  std::optional<std::uint32_t> max_added;
  const auto vocab_size = static_cast<std::uint32_t>(model.vocab_size());
  for (const AddedToken& token : tokens) {
    if (token.content.empty()) continue;
    if (auto known = vocabulary.ids_.find(token.content); known != vocabulary.ids_.end()) {
      auto entry = vocabulary.tokens_by_id_.find(known->second);
      // Only an identical repeat is skipped. The same text with other flags goes on, reuses its id
      // and replaces the flags stored under that id.
      if (entry != vocabulary.tokens_by_id_.end() && entry->second == token) continue;  // listed twice
    }
    std::uint32_t id = 0;
    if (auto existing = vocabulary.ids_.find(token.content); existing != vocabulary.ids_.end()) {
      id = existing->second;
    } else if (auto in_model = model.token_to_id(token.content)) {
      id = *in_model;
    } else if (!max_added) {
      id = vocab_size;
    } else {
      // With a vocabulary of 100, the first unknown text gets 100 and the next 101. If the only
      // token so far was found in the model at id 5, the next unknown text still gets 100, past
      // the vocabulary.
      id = (*max_added >= vocab_size || vocab_size == 0) ? *max_added + 1 : vocab_size;
    }
    vocabulary.ids_[token.content] = id;
    // Ids found in the model count too, so the maximum may lie below the vocabulary size.
    max_added = std::max(max_added.value_or(id), id);
    vocabulary.tokens_by_id_[id] = token;
    // A text marked special anywhere in the list is left out here, as the special group already
    // covers it.
    if (!special_set.contains(token.content)) plain.push_back(token);
  }

  // Special tokens first, then the others, each split by where they match.
  auto id_of = [&vocabulary, &model](const std::string& content) -> std::uint32_t {
    if (auto it = vocabulary.ids_.find(content); it != vocabulary.ids_.end()) return it->second;
    return model.token_to_id(content).value_or(0);
  };
  for (const std::vector<AddedToken>* group : {&special, &plain}) {
    for (const AddedToken& token : *group) {
      if (!token.normalized) vocabulary.raw_matcher_.add(token.content, id_of(token.content));
    }
  }
  // The order of the groups decides ties: two texts may normalize to the same pattern, as "Foo"
  // and "foo" do under lower-casing, and the matcher keeps the first id it is given.
  for (const std::vector<AddedToken>* group : {&special, &plain}) {
    for (const AddedToken& token : *group) {
      if (!token.normalized) continue;
      NormalizedString pattern(token.content);
      if (normalizer != nullptr) normalizer->normalize(pattern);
      // A pattern that normalizes to nothing is ignored by add(), so that token is not found in
      // normalized text.
      vocabulary.normalized_matcher_.add(pattern.text(), id_of(token.content));
    }
  }
  return vocabulary;
}

std::optional<std::uint32_t> AddedVocabulary::token_to_id(std::string_view content) const {
  auto it = ids_.find(std::string(content));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

// `start_offset` marks the end of what has been emitted. Text between tokens becomes splits
// without tokens, and each accepted match becomes a split that already carries its token.
std::vector<PreTokenSplit> AddedVocabulary::split_with_tokens(NormalizedString piece, const Matcher& matcher) const {
  std::vector<PreTokenSplit> splits;
  const std::string& text = piece.text();
  if (text.empty() || matcher.empty()) {
    // The piece is cut out whole, so like any cut it now starts where its
    // first character came from (after a normalizer dropped leading text,
    // that is no longer the start of the input).
    splits.push_back({piece.slice(0, text.size()), std::nullopt});
    return splits;
  }
  std::size_t start_offset = 0;
  for (const Matcher::Match& match : matcher.find_all(text)) {
    std::size_t start = match.begin;
    std::size_t stop = match.end;
    // build() stores a token for each id it gives a matcher, so at() finds it.
    const AddedToken& token = tokens_by_id_.at(match.id);
    if (token.single_word) {
      // Only this piece is looked at: its edges count as word boundaries. A single-word "cat" is
      // refused in "cats", because "s" follows.
      const bool space_before = start == 0 || !ends_with_word(std::string_view(text).substr(0, start));
      const bool space_after = stop == text.size() || !starts_with_word(std::string_view(text).substr(stop));
      // `start_offset` stays put, so the refused text joins the next plain split; no shorter token
      // is tried there.
      if (!space_before || !space_after) continue;
    }
    if (token.lstrip) {
      // White space already taken by the previous token stays with it.
      start = std::max(end_of_last_visible(std::string_view(text).substr(0, start)), start_offset);
    }
    // With both strip flags, "a <m> b" matches "<m>" at 2 to 5, which widens to 1 to 6 and gives
    // "a", " <m> " and "b".
    if (token.rstrip) stop += leading_space(std::string_view(text).substr(stop));
    // Only a token made of white space, after one that swallowed it, gets
    // here; keep the cut in order rather than slice backwards.
    if (start > stop) start = stop;
    if (start_offset < start) splits.push_back({piece.slice(start_offset, start), std::nullopt});
    NormalizedString matched = piece.slice(start, stop);
    // Copied before `matched` is moved from below; the token's text includes any white space it
    // swallowed.
    std::string value = matched.text();
    splits.push_back({std::move(matched), std::vector<Token>{Token{match.id, std::move(value)}}});
    start_offset = stop;
  }
  if (start_offset != text.size()) splits.push_back({piece.slice(start_offset, text.size()), std::nullopt});
  return splits;
}

PreTokenizedString AddedVocabulary::extract_and_normalize(std::string_view input, const Normalizer* normalizer) const {
  PreTokenizedString text;
  text.splits.push_back({NormalizedString(std::string(input)), std::nullopt});
  text.split([this](NormalizedString piece) { return split_with_tokens(std::move(piece), raw_matcher_); });
  text.split([this, normalizer](NormalizedString piece) {
    // Must come before the search, since build() normalized these patterns too; a normalizer other
    // than the one given to build() could leave them unmatched.
    if (normalizer != nullptr) normalizer->normalize(piece);
    return split_with_tokens(std::move(piece), normalized_matcher_);
  });
  return text;
}

}  // namespace qv::tokenizer
