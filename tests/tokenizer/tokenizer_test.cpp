// Loading failures, hostile input, the lookups and the truncation/padding
// settings the embedding runner relies on.
#include "tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qv::tokenizer {
namespace {

// For example, "bert" becomes the fixture tokenizers/bert.tokenizer.json.
std::filesystem::path family(const std::string& name) {
  return testing::fixture_path("tokenizers/" + name + ".tokenizer.json");
}

// Uses EXPECT because ASSERT returns without a value and so works only in functions returning
// void. The message asks for the error only when there is one.
Tokenizer load(const std::string& name) {
  auto tokenizer = Tokenizer::from_file(family(name));
  EXPECT_TRUE(tokenizer.ok()) << (tokenizer.ok() ? "" : tokenizer.error());
  return std::move(tokenizer).value();
}

// A definition with a one-word vocabulary around the given component.
std::string definition_with(const std::string& component_key, const std::string& component_json) {
  std::string model = R"({"type": "WordLevel", "vocab": {"<unk>": 0, "a": 1}, "unk_token": "<unk>"})";
  // A given model takes the place of the default one. Other components are appended as a further
  // member below, with the default model kept so that the definition has one.
  if (component_key == "model") model = component_json;
  std::string text = R"({"version": "1.0", "added_tokens": [], "model": )" + model;
  if (component_key != "model") text += ", \"" + component_key + "\": " + component_json;
  return text + "}";
}

// Each definition built around a component has a single fault, so the error can be traced to it.
// The merge "a b" has both parts in the vocabulary but not their joined form "ab", and unk_id 5
// points past a vocabulary of one entry.
TEST(TokenizerLoading, BadFilesFailWithAReasonThatNamesTheProblem) {
  testing::TempDir dir;
  const std::string valid = testing::read_file(family("bert"));
  // Half of an empty file would again be empty, and the truncated case would then test the same
  // thing as the empty one.
  ASSERT_FALSE(valid.empty());
  struct Case {
    const char* name;
    std::string content;
    // Searched for anywhere in the error, so the wording around it may change without breaking the
    // test.
    const char* expected_fragment;
  };
  const std::vector<Case> cases = {
      {"not JSON", "this is not json", "invalid JSON"},
      {"truncated", valid.substr(0, valid.size() / 2), "invalid JSON"},
      {"empty", "", "invalid JSON"},
      {"top level list", "[1, 2]", "must be a JSON object"},
      {"no model", R"({"version": "1.0"})", "no \"model\""},
      {"unknown normalizer", definition_with("normalizer", R"({"type": "Mystery"})"),
       "unsupported normalizer type \"Mystery\""},
      {"unknown pre-tokenizer", definition_with("pre_tokenizer", R"({"type": "Mystery"})"),
       "unsupported pre_tokenizer type \"Mystery\""},
      {"unknown post-processor", definition_with("post_processor", R"({"type": "Mystery"})"),
       "unsupported post_processor type \"Mystery\""},
      {"unknown model", definition_with("model", R"({"type": "CharLevel", "vocab": {}})"),
       "unsupported model type \"CharLevel\""},
      {"component without type", definition_with("normalizer", R"({"lowercase": true})"), "has no \"type\""},
      {"invalid regex", definition_with("pre_tokenizer", R"({"type": "Split", "pattern": {"Regex": "(["},
                                                            "behavior": "Isolated", "invert": false})"),
       "invalid regular expression"},
      {"unknown split behaviour", definition_with("pre_tokenizer", R"({"type": "Split", "pattern": {"String": " "},
                                                                      "behavior": "Sideways"})"),
       "unknown split behavior \"Sideways\""},
      {"merge outside the vocabulary",
       definition_with("model", R"({"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["a b"]})"),
       "`ab` is not in the vocabulary"},
      {"malformed merge", definition_with("model", R"({"type": "BPE", "vocab": {"a": 0}, "merges": ["a b c"]})"),
       "merge 1 is not two tokens"},
      {"vocabulary id not a number", definition_with("model", R"({"type": "WordLevel", "vocab": {"a": "one"}})"),
       "vocabulary entry \"a\""},
      {"unigram unk outside the vocabulary",
       definition_with("model", R"({"type": "Unigram", "unk_id": 5, "vocab": [["a", -1.0]]})"),
       "unk_id is not inside the vocabulary"},
      {"template naming a missing special token",
       definition_with("post_processor", R"({"type": "TemplateProcessing",
           "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
           "special_tokens": {}})"),
       "[CLS]"},
      {"metaspace with contradicting prefix settings",
       definition_with("pre_tokenizer", R"({"type": "Metaspace", "replacement": "▁", "add_prefix_space": false})"),
       "add_prefix_space does not match"},
      {"metaspace replacement of two characters",
       definition_with("pre_tokenizer", R"({"type": "Metaspace", "replacement": "ab"})"), "exactly one character"},
      {"added token without content", R"({"added_tokens": [{"id": 0}], "model": {"type": "WordLevel", "vocab": {}}})",
       "\"content\" is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "tokenizer.json";
    // Goes through a real file, overwritten for each case, so that reading from disk is covered
    // along with parsing.
    testing::write_file(path, c.content);
    auto loaded = Tokenizer::from_file(path);
    // The error is read next, which needs a failed result.
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().find(c.expected_fragment), std::string::npos) << loaded.error();
  }
}

TEST(TokenizerLoading, MissingFileOrFolderIsAnErrorAndTheRunnerTextWrapsIt) {
  testing::TempDir dir;
  // The second path is the folder itself. On some platforms a folder can be opened like a file and
  // fails only when read, so it is a different case from a missing file.
  for (const auto& path : {dir / "absent.json", dir.path()}) {
    auto loaded = Tokenizer::from_file(path);
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().find(path.string()), std::string::npos) << loaded.error();
    // The prefix is put in front and the rest stays unchanged, so the path checked above is also
    // in the wrapped text.
    EXPECT_EQ(format_tokenizer_error(loaded.error()), "failed to load tokenizer: " + loaded.error());
  }
}

TEST(TokenizerLoading, DecoderTypesAreNotCheckedBecauseIdsAreNeverDecoded) {
  auto loaded = Tokenizer::from_json_text(definition_with("decoder", R"({"type": "SomeFutureDecoder"})"));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // Without a pre-tokenizer the whole text reaches the model as one word, and "a" has id 1 in the
  // default vocabulary.
  EXPECT_EQ(loaded->encode("a", {.add_special_tokens = false})->ids, std::vector<std::uint32_t>({1}));
}

TEST(TokenizerInput, HostileTextsEncodeWithoutCrashingInEveryFamily) {
  // One word without a break, so the models get no help from splitting and work that grows steeply
  // with word length would show.
  const std::string long_text(200000, 'x');
  std::string words;
  // One round is 20 bytes of UTF-8, with characters of one to four bytes and an accent that
  // combines with the letter before it. 5000 rounds make 100000 bytes.
  for (int i = 0; i < 5000; ++i) words += "velvet 中 😀 e\u0301 ";
  // The text with a NUL gives its length, because a string built from the bare literal would end
  // at "nul".
  const std::vector<std::string> texts = {
      std::string("\xff\xfe broken \xc3 utf8 \xe2\x82", 15),
      std::string("nul\0inside", 10),
      "\x01\x02\x1b[31m\x7f control",
      "\U0001F6CB\uFE0F\U0001F3FD\u200D\U0001F9D1 emoji sequence",
      "\U000E0001\U0010FFFF private and tags",
      long_text,
      words,
  };
  for (const char* name :
       {"bert", "clip", "sp_bpe", "sp_bpe_metaspace", "unigram", "t5_unigram", "precompiled_chars"}) {
    // Loaded once and used for all the texts, so a text that left the tokenizer in a bad state
    // would disturb the ones after it.
    Tokenizer tokenizer = load(name);
    for (const std::string& text : texts) {
      // Names the text by its size, since the contents can be huge or not valid UTF-8.
      SCOPED_TRACE(std::string(name) + " on a text of " + std::to_string(text.size()) + " bytes");
      auto encoded = tokenizer.encode(text);
      ASSERT_TRUE(encoded.ok()) << encoded.error();
      // Success alone is not enough: a text must not be dropped silently and come back without
      // ids.
      EXPECT_FALSE(encoded->ids.empty());
    }
  }
}

TEST(TokenizerInput, InvalidUtf8IsReadAsReplacementCharacters) {
  for (const char* name : {"bert", "sp_bpe", "unigram"}) {
    SCOPED_TRACE(name);
    Tokenizer tokenizer = load(name);
    // The byte FF can never occur in UTF-8 and becomes one replacement character. E2 82 is the
    // start of a three-byte character cut off by the end of the text; the two bytes together
    // become one replacement character, not two.
    auto broken = tokenizer.encode(std::string("sofa \xff chair \xe2\x82", 15));
    auto repaired = tokenizer.encode("sofa \uFFFD chair \uFFFD");
    ASSERT_TRUE(broken.ok() && repaired.ok());
    EXPECT_EQ(broken->ids, repaired->ids);
  }
}

TEST(TokenizerLookup, TokenToIdSeesAddedTokensAndTheModelVocabulary) {
  Tokenizer sp = load("sp_bpe");
  EXPECT_EQ(sp.token_to_id("<pad>"), std::optional<std::uint32_t>(3));
  // In this family the tokens for single bytes start at id 4, so byte 0x41 has id 4 + 65 = 69.
  EXPECT_EQ(sp.token_to_id("<0x41>"), std::optional<std::uint32_t>(4 + 0x41));
  EXPECT_EQ(sp.token_to_id("no such token"), std::nullopt);
  // An added token whose file id disagrees gets the next free id, and the
  // lookup and the encoder agree on it.
  auto added = Tokenizer::from_json_text(R"({"added_tokens": [
      {"id": 77, "content": "<new>", "special": true, "normalized": false}],
      "model": {"type": "WordLevel", "vocab": {"<unk>": 0, "a": 1}, "unk_token": "<unk>"},
      "pre_tokenizer": {"type": "WhitespaceSplit"}})");
  ASSERT_TRUE(added.ok()) << added.error();
  // The vocabulary takes ids 0 and 1, so the next free one is 2 and the 77 in the file is not
  // used.
  EXPECT_EQ(added->token_to_id("<new>"), std::optional<std::uint32_t>(2));
  // The added token is found inside the text although no blanks surround it. What remains on
  // either side goes to the model: "a" is 1, and "b" is unknown and becomes 0.
  EXPECT_EQ(added->encode("a<new>b")->ids, std::vector<std::uint32_t>({1, 2, 0}));
}

TEST(TokenizerLimits, TruncationKeepsRoomForTheEndMarkerAndPaddingFillsWithThePadId) {
  Tokenizer tokenizer = load("unigram");  // "$A </s>", "<pad>" is id 0
  const std::string hundred_words = [] {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "velvet ";
    return text;
  }();
  auto full = tokenizer.encode(hundred_words);
  ASSERT_TRUE(full.ok());
  // The text must be longer than the limit set below, or nothing would be cut and the checks would
  // prove nothing.
  ASSERT_GT(full->ids.size(), 64u);
  // Taken from the uncut result, where the template puts the marker last, so the test needs no
  // fixed id for it.
  const std::uint32_t end_marker = full->ids.back();

  TruncationParams truncation;
  truncation.max_length = 64;
  tokenizer.set_truncation(truncation);
  PaddingParams padding;
  // The same length as the truncation limit, so results have exactly 64 ids: longer texts are cut
  // to it and shorter ones filled up.
  padding.fixed_length = 64;
  padding.pad_id = tokenizer.token_to_id("<pad>").value();
  tokenizer.set_padding(padding);

  auto cut = tokenizer.encode(hundred_words);
  ASSERT_TRUE(cut.ok());
  ASSERT_EQ(cut->ids.size(), 64u);
  EXPECT_EQ(cut->ids.back(), end_marker);
  // The first 63 ids are the start of the uncut text and the 64th is the marker. The text is cut
  // to 63 tokens to make room, rather than the marker being cut off or put in place of a later
  // token.
  EXPECT_TRUE(std::equal(cut->ids.begin(), cut->ids.end() - 1, full->ids.begin()));

  auto empty = tokenizer.encode("");
  ASSERT_TRUE(empty.ok());
  // An empty text still gets its end marker, so the result is that one id followed by 63 pads.
  std::vector<std::uint32_t> expected(64, padding.pad_id);
  expected[0] = end_marker;
  EXPECT_EQ(empty->ids, expected);
  // The mask is 1 for the marker, which counts as content, and 0 from the first pad on.
  EXPECT_EQ(empty->attention_mask[0], 1u);
  EXPECT_EQ(empty->attention_mask[1], 0u);

  // Without special tokens the whole limit goes to the text.
  auto plain = tokenizer.encode(hundred_words, {.add_special_tokens = false});
  ASSERT_EQ(plain->ids.size(), 64u);
  // With no marker to leave room for, all 64 ids come from the text, one more than in the cut
  // above.
  EXPECT_TRUE(std::equal(plain->ids.begin(), plain->ids.end(), full->ids.begin()));
}

TEST(TokenizerLimits, LeftDirectionsAndRoundingUpWorkFromTheOtherEnd) {
  Tokenizer tokenizer = load("bert");
  auto full = tokenizer.encode("green velvet sofa with oak legs", {.add_special_tokens = false});
  ASSERT_TRUE(full.ok());
  // The expected ids below are taken from positions 2 to 5, so the six words have to give six ids.
  ASSERT_EQ(full->ids.size(), 6u);

  TruncationParams truncation;
  truncation.max_length = 4;
  // Cutting on the left drops the start of the text: of six ids, the last four remain.
  truncation.direction = TruncationDirection::left;
  tokenizer.set_truncation(truncation);
  PaddingParams padding;
  padding.direction = PaddingDirection::left;
  // The multiple is applied after the cut: 4 ids round up to 6, so two pads are added, and the
  // left direction puts them in front.
  padding.pad_to_multiple_of = 3;
  padding.pad_id = 0;
  tokenizer.set_padding(padding);

  auto encoded = tokenizer.encode("green velvet sofa with oak legs", {.add_special_tokens = false});
  ASSERT_TRUE(encoded.ok());
  const std::vector<std::uint32_t> expected = {0, 0, full->ids[2], full->ids[3], full->ids[4], full->ids[5]};
  EXPECT_EQ(encoded->ids, expected);
}

TEST(TokenizerModels, AMissingUnknownTokenIsAnEncodingErrorNotAWrongResult) {
  struct Case {
    const char* model;
    const char* fragment;
  };
  // In each model the unknown token is either named but not in the vocabulary or, for Unigram, set
  // to null.
  const std::vector<Case> cases = {
      {R"({"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "<unk>"})", "Missing [UNK] token"},
      {R"({"type": "WordPiece", "vocab": {"a": 0}, "unk_token": "[UNK]"})", "Missing [UNK] token"},
      {R"({"type": "Unigram", "unk_id": null, "vocab": [["a", -1.0]]})", "unk_id"},
      {R"({"type": "BPE", "vocab": {"a": 0}, "merges": [], "unk_token": "<unk>"})", "<unk>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    auto tokenizer = Tokenizer::from_json_text(std::string(R"({"model": )") + c.model + "}");
    ASSERT_TRUE(tokenizer.ok()) << tokenizer.error();
    // The definition loads and known text encodes, so the fault shows only when the unknown token
    // is needed, as for "b" below.
    EXPECT_TRUE(tokenizer->encode("a").ok());
    auto encoded = tokenizer->encode("b");
    ASSERT_FALSE(encoded.ok());
    EXPECT_NE(encoded.error().find(c.fragment), std::string::npos) << encoded.error();
  }
}

// The character map keeps one grapheme iterator per thread, so the T5-style
// family runs here too.
TEST(TokenizerThreads, ConcurrentEncodingGivesTheSameIdsAsOneThread) {
  for (const char* name : {"clip", "t5_unigram"}) {
    SCOPED_TRACE(name);
    // One tokenizer is shared by all the threads, so encode has to work without changing anything
    // the others read.
    Tokenizer tokenizer = load(name);
    const std::vector<std::string> texts = {"a green velvet sofa", "中国家具 😀", "price 1234.50 $", "Café crème",
                                            "\uff76\uff9e\u30e9\u30b9 A\u030a \ufb01ne"};
    std::vector<std::vector<std::uint32_t>> expected;
    // The reference is computed before any thread starts, so it cannot be affected by concurrent
    // use.
    for (const auto& text : texts) expected.push_back(tokenizer.encode(text)->ids);
    std::vector<std::thread> threads;
    // One counter per thread, so that they can be raised without a lock. The vector has its full
    // size before the first thread starts and is not resized afterwards.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
      // The thread number is captured by value because the loop goes on changing it. The rest is
      // captured by reference and outlives the threads, which are joined before the end of the
      // block.
      threads.emplace_back([&, t] {
        for (int round = 0; round < 200; ++round) {
          // Shifted by the thread number, so different texts are encoded at the same time: in
          // round 0, threads 0 to 4 take texts 0 to 4 and thread 5 starts again at text 0.
          const std::size_t i = static_cast<std::size_t>(round + t) % texts.size();
          auto encoded = tokenizer.encode(texts[i]);
          if (!encoded.ok() || encoded->ids != expected[i]) ++mismatches[static_cast<std::size_t>(t)];
        }
      });
    }
    // All threads must have finished before the counters are read.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
  }
}

}  // namespace
}  // namespace qv::tokenizer
