// The tokenizer against ids produced once by the format's reference encoder
// (tools/tokenizer_goldens): one small definition per family, plus one per
// component behaviour, each on inputs with accents, CJK, emoji, digits,
// punctuation, runs of spaces, upper case, unknown characters and a long text;
// the character-map families add multi-character graphemes, keys sharing a
// prefix, removals, expansions and control characters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tokenizer/tokenizer.h"
#include "support/temp_dir.h"

namespace qv::tokenizer {
namespace {

using nlohmann::json;

std::vector<std::uint32_t> ids_of(const json& list) { return list.get<std::vector<std::uint32_t>>(); }

// Sets truncation and padding the way the embedding runner does.
void configure_fixed_length(Tokenizer& tokenizer, std::size_t max_length) {
  const std::uint32_t pad_id = tokenizer.token_to_id("<pad>").value_or(0);
  TruncationParams truncation;
  truncation.max_length = max_length;
  tokenizer.set_truncation(truncation);
  PaddingParams padding;
  padding.fixed_length = max_length;
  padding.pad_id = pad_id;
  padding.pad_token = "<pad>";
  tokenizer.set_padding(padding);
}

// Checks one text's three encodings; `label` names the case in failures.
void expect_encodings(Tokenizer& plain, Tokenizer& fixed, const std::string& text, const json& expected,
                      const std::string& label) {
  SCOPED_TRACE(label + " on \"" + text + "\"");
  auto with_special = plain.encode(text, {.add_special_tokens = true});
  ASSERT_TRUE(with_special.ok()) << with_special.error();
  EXPECT_EQ(with_special->ids, ids_of(expected["ids"]));
  auto without_special = plain.encode(text, {.add_special_tokens = false});
  ASSERT_TRUE(without_special.ok()) << without_special.error();
  EXPECT_EQ(without_special->ids, ids_of(expected["ids_plain"]));
  auto padded = fixed.encode(text, {.add_special_tokens = true});
  ASSERT_TRUE(padded.ok()) << padded.error();
  EXPECT_EQ(padded->ids, ids_of(expected["ids_fixed"]));
}

class FamilyGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(FamilyGolden, EncodesEveryInputAsTheReferenceDoes) {
  const std::string family = GetParam();
  const json data = json::parse(testing::read_file(testing::fixture_path("tokenizers/" + family + ".expected.json")));
  const auto definition = data.contains("tokenizer_path")
                              ? testing::fixture_path(data["tokenizer_path"].get<std::string>())
                              : testing::fixture_path("tokenizers/" + family + ".tokenizer.json");
  auto plain = Tokenizer::from_file(definition);
  ASSERT_TRUE(plain.ok()) << plain.error();
  auto fixed = Tokenizer::from_file(definition);
  ASSERT_TRUE(fixed.ok()) << fixed.error();
  configure_fixed_length(*fixed, data["max_length"].get<std::size_t>());
  ASSERT_FALSE(data["cases"].empty());
  for (const json& c : data["cases"]) {
    expect_encodings(*plain, *fixed, c["text"].get<std::string>(), c, family);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyGolden,
                         ::testing::Values("bert", "clip", "sp_bpe", "sp_bpe_metaspace", "unigram", "tiny_wordlevel",
                                           "t5_unigram", "precompiled_chars"));

TEST(ComponentGolden, EachComponentBehaviourMatchesTheReference) {
  const json data = json::parse(testing::read_file(testing::fixture_path("tokenizers/components.expected.json")));
  const auto inputs = data["inputs"].get<std::vector<std::string>>();
  ASSERT_FALSE(data["cases"].empty());
  for (const json& c : data["cases"]) {
    json definition = c["tokenizer"];
    definition["model"] = data["models"][c["model"].get<std::string>()];
    const std::string text = definition.dump();
    auto plain = Tokenizer::from_json_text(text);
    ASSERT_TRUE(plain.ok()) << c["name"] << ": " << plain.error();
    auto fixed = Tokenizer::from_json_text(text);
    ASSERT_TRUE(fixed.ok()) << fixed.error();
    configure_fixed_length(*fixed, c["max_length"].get<std::size_t>());
    ASSERT_EQ(c["expected"].size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      expect_encodings(*plain, *fixed, inputs[i], c["expected"][i], c["name"].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace qv::tokenizer
