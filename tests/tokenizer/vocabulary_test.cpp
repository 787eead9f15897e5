// The vocabulary's bulk paths against its one-at-a-time ones: a built
// vocabulary must answer like one filled by insert_or_assign in the same
// order, and a batch lookup like single lookups.
#include "tokenizer/models/vocabulary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::tokenizer {
namespace {

// Tokens of every length from 0 to 40 bytes (the hash reads 8, 4 and 1 byte
// at a time), non-ASCII ones, and enough of them that 32-bit hashes collide.
std::vector<std::string> many_tokens() {
  std::vector<std::string> tokens = {"", "a", "ab", "abc", "\xE2\x96\x81", "\xE4\xB8\xAD\xE6\x96\x87"};
  for (std::size_t i = 0; i < 300000; ++i) {
    std::string token = std::to_string(i * 7919);
    const std::size_t length = i % 41;
    if (token.size() < length) token.append(length - token.size(), 'x');
    tokens.push_back(std::move(token));
  }
  return tokens;
}

TEST(Vocabulary, ABuiltVocabularyAndItsBatchLookupsAnswerLikeSingleInserts) {
  const std::vector<std::string> tokens = many_tokens();
  Vocabulary one_by_one;
  Vocabulary::Builder builder;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    one_by_one.insert_or_assign(tokens[i], static_cast<std::uint32_t>(i));
    builder.add(tokens[i], static_cast<std::uint32_t>(i));
  }
  // Listed again: the later id wins.
  for (std::size_t i = 0; i < tokens.size(); i += 1000) {
    one_by_one.insert_or_assign(tokens[i], static_cast<std::uint32_t>(i + 1));
    builder.add(tokens[i], static_cast<std::uint32_t>(i + 1));
  }
  const Vocabulary built = std::move(builder).build();
  ASSERT_EQ(built.size(), one_by_one.size());
  ASSERT_EQ(built.size(), tokens.size());

  std::vector<std::string> queries = tokens;
  for (int i = 0; i < 20000; ++i) queries.push_back("absent " + std::to_string(i));
  queries.push_back("abcd");
  std::vector<std::string_view> views(queries.begin(), queries.end());
  std::vector<std::optional<std::uint32_t>> batch(views.size());
  built.find_all(views, batch);
  std::size_t mismatches = 0;
  std::size_t found = 0;
  for (std::size_t i = 0; i < views.size(); ++i) {
    const auto expected = one_by_one.find(views[i]);
    if (built.find(views[i]) != expected || batch[i] != expected) ++mismatches;
    if (expected) ++found;
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(found, tokens.size());
  EXPECT_EQ(built.find(tokens[1000]), std::optional<std::uint32_t>(1001));
  EXPECT_EQ(built.find("absent 0"), std::nullopt);
}

TEST(Vocabulary, AnEmptyVocabularyFindsNothing) {
  const Vocabulary built = Vocabulary::Builder().build();
  const Vocabulary plain;
  const std::vector<std::string_view> views = {"", "a"};
  for (const Vocabulary* vocab : {&built, &plain}) {
    std::vector<std::optional<std::uint32_t>> ids(views.size(), 7u);
    vocab->find_all(views, ids);
    EXPECT_EQ(ids, (std::vector<std::optional<std::uint32_t>>(2)));
    EXPECT_EQ(vocab->find("a"), std::nullopt);
    EXPECT_TRUE(vocab->empty());
  }
}

}  // namespace
}  // namespace qv::tokenizer
