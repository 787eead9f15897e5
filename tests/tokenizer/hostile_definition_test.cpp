// Definition files built to exhaust the tokenizer: nesting that would
// overflow the stack, padding that would exhaust memory, patterns the regular
// expression engine gives up on. Each must fail with an error, never crash,
// throw or encode differently.
#include <gtest/gtest.h>

#include <string>

#include "tokenizer/tokenizer.h"

namespace qv::tokenizer {
namespace {

// A definition with a two-word vocabulary and the given extra members
// (",\"key\": value" pieces).
std::string definition(const std::string& members) {
  return R"({"version": "1.0", "added_tokens": [], "model": {"type": "WordLevel", "vocab": {"<unk>": 0, "a": 1},
            "unk_token": "<unk>"}, "pre_tokenizer": {"type": "Whitespace"})" +
         members + "}";
}

// `levels` Sequence components of one family nested in each other around
// `innermost`.
std::string nested(const std::string& list_key, int levels, const std::string& innermost) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"type": "Sequence", ")" + list_key + R"(": [)";
  text += innermost;
  for (int i = 0; i < levels; ++i) text += "]}";
  return text;
}

TEST(HostileDefinitions, SequencesNestedDeeperThanAnyRealFileAreRefused) {
  struct Family {
    const char* key;
    const char* list_key;
    const char* innermost;
  };
  const Family families[] = {
      {"normalizer", "normalizers", R"({"type": "Lowercase"})"},
      {"pre_tokenizer", "pretokenizers", R"({"type": "Whitespace"})"},
      {"post_processor", "processors", R"({"type": "ByteLevel"})"},
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.key);
    // A few levels, as real files have, load and encode.
    const auto shallow = Tokenizer::from_json_text(
        definition(std::string(", \"") + f.key + "\": " + nested(f.list_key, 3, f.innermost)));
    ASSERT_TRUE(shallow.ok()) << shallow.error();
    const auto encoded = shallow->encode("A a");
    ASSERT_TRUE(encoded.ok()) << encoded.error();
    EXPECT_EQ(encoded->ids.back(), 1u);

    const auto deep = Tokenizer::from_json_text(
        definition(std::string(", \"") + f.key + "\": " + nested(f.list_key, 20000, f.innermost)));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), std::string(f.key) + " Sequence nested more than 16 levels deep");
  }
}

TEST(HostileDefinitions, AbsurdPaddingIsRefusedWhenLoadingAndWhenSet) {
  const struct {
    const char* padding;
    const char* expected;
  } cases[] = {
      {R"({"strategy": {"Fixed": 18446744073709551615}})", "padding: \"Fixed\" must be at most 65536"},
      {R"({"strategy": {"Fixed": 65537}})", "padding: \"Fixed\" must be at most 65536"},
      {R"({"strategy": "BatchLongest", "pad_to_multiple_of": 18446744073709551615})",
       "padding: \"pad_to_multiple_of\" must be at most 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padding);
    const auto loaded = Tokenizer::from_json_text(definition(std::string(", \"padding\": ") + c.padding));
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), c.expected);
  }

  auto tokenizer = Tokenizer::from_json_text(definition(R"(, "padding": {"strategy": {"Fixed": 8}})"));
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error();
  const auto padded = tokenizer->encode("a");
  ASSERT_TRUE(padded.ok()) << padded.error();
  EXPECT_EQ(padded->ids.size(), 8u);

  // Settings made in code bypass loading; encode still answers with an error.
  PaddingParams huge;
  huge.fixed_length = std::size_t{1} << 62;
  tokenizer->set_padding(huge);
  const auto refused = tokenizer->encode("a");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "padding longer than 65536 tokens");
}

TEST(HostileDefinitions, APatternTheRegexEngineGivesUpOnIsAnErrorNotADifferentEncoding) {
  // Nested repetition backtracks exponentially on a word followed by a
  // character the pattern cannot end on; the engine stops at its retry limit.
  auto tokenizer = Tokenizer::from_json_text(definition(
      R"(, "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(\\w+\\s?)+$"}, "behavior": "Isolated",
           "invert": false})"));
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error();
  const auto fine = tokenizer->encode("a a");
  ASSERT_TRUE(fine.ok()) << fine.error();

  const auto encoded = tokenizer->encode("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!");
  ASSERT_FALSE(encoded.ok());
  EXPECT_EQ(encoded.error(),
            "regular expression \"(\\w+\\s?)+$\" could not be matched against the text: retry-limit-in-match over");
}

}  // namespace
}  // namespace qv::tokenizer
