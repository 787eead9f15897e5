// The definition reader: the vocabulary and merges it streams must make the
// same model as the JSON tree would, and every malformed file must fail with
// the JSON library's own words, whichever reader saw the fault first.
#include "tokenizer/definition_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/tokenizer.h"
#include "support/temp_dir.h"

namespace qv::tokenizer {
namespace {

using Json = nlohmann::json;

// Every token of every word, as "id:text" lines.
std::vector<std::string> tokenize_all(const Model& model, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& word : words) {
    std::vector<Token> tokens;
    const Status status = model.tokenize(word, tokens);
    if (!status.ok()) {
      out.push_back("error " + status.error());
      continue;
    }
    for (const Token& token : tokens) out.push_back(std::to_string(token.id) + ":" + token.value);
  }
  return out;
}

TEST(DefinitionReader, StreamedVocabularyAndMergesMakeTheModelTheTreeMakes) {
  // Merges in both forms, a "#version" line, escaped and non-ASCII tokens,
  // a token listed twice (the later id wins), and a vocabulary after its
  // merges as well as before them.
  const std::string vocab = R"({"a": 0, "b": 1, "\u00e9": 2, "ab": 3, "ab\u00e9": 4, "\"q\"": 5, "\"q\"b": 6,
                                "\ud83d\ude00": 7, "\ud83d\ude00a": 8, "<unk>": 9, "b": 10})";
  const std::string merges = R"(["#version: 0.2", "a b", ["ab", "\u00e9"], ["\"q\"", "b"], "\ud83d\ude00 a"])";
  const std::vector<std::string> words = {"ab\xC3\xA9",     "\"q\"b", "\xF0\x9F\x98\x80" "a", "ba",
                                          "zab",            "a",      "\xC3\xA9" "ab"};
  for (const bool vocab_first : {true, false}) {
    SCOPED_TRACE(vocab_first ? "vocabulary first" : "merges first");
    const std::string members = vocab_first ? "\"vocab\": " + vocab + ", \"merges\": " + merges
                                            : "\"merges\": " + merges + ", \"vocab\": " + vocab;
    const std::string text = R"({"model": {"type": "BPE", "unk_token": "<unk>", )" + members + "}}";

    auto parsed = parse_definition(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    ASSERT_TRUE(parsed->model_parts.vocab.has_value());
    ASSERT_TRUE(parsed->model_parts.merges.has_value());
    EXPECT_EQ(parsed->model_parts.merges->size(), 4u);
    auto streamed = model_from_json(parsed->root["model"], &parsed->model_parts);
    ASSERT_TRUE(streamed.ok()) << streamed.error();

    auto from_tree = model_from_json(Json::parse(text)["model"]);
    ASSERT_TRUE(from_tree.ok()) << from_tree.error();

    EXPECT_EQ((*streamed)->vocab_size(), 10u);
    EXPECT_EQ((*streamed)->token_to_id("b"), std::optional<std::uint32_t>(10));
    const auto expected = tokenize_all(**from_tree, words);
    EXPECT_EQ(tokenize_all(**streamed, words), expected);
    // The merges applied: "ab\u00e9" is one token, not three.
    EXPECT_EQ(expected.front(), "4:ab\xC3\xA9");
  }
}

// The error the JSON library gives for `text`, in the reader's wording.
std::string library_error(const std::string& text) {
  try {
    const Json parsed = Json::parse(text);
  } catch (const Json::exception& error) {
    std::string message = error.what();
    return "invalid JSON: " + message.substr(message.find("] ") + 2);
  }
  return "(the library accepts it)";
}

TEST(DefinitionReader, MalformedFilesFailWithTheLibrarysWords) {
  const std::string head = R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b")";
  const std::vector<std::string> texts = {
      head,                                      // cut off in the merges
      R"({"model": {"type": "BPE", "vocab": {"a": 0, "b)",  // cut off in a vocabulary key
      head + ", \"a\\qb\"]}}",                  // unknown escape in a merge
      head + ", \"a\\ud800 b\"]}}",             // lone surrogate in a merge
      head + ", \"a \xC0\x80\"]}}",             // overlong UTF-8 in a merge
      head + "]}, \"padding\": tru}",            // misspelt literal after the streamed parts
      head + "], \"dropout\": 1e400}}",          // number beyond the double range
      head + "]}} trailing",                     // text after the definition
      head + "]},}",                             // trailing comma
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string expected = library_error(text);
    ASSERT_TRUE(expected.starts_with("invalid JSON: ")) << expected;
    auto loaded = Tokenizer::from_json_text(text);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), expected);
  }
}

TEST(DefinitionReader, MalformedStreamedEntriesAreNamed) {
  const struct {
    const char* model;
    const char* expected;
  } cases[] = {
      {R"({"type": "BPE", "vocab": {"a": 0, "\u00e9": -1}})",
       "model: the id of vocabulary entry \"\xC3\xA9\" is not a 32-bit unsigned integer"},
      {R"({"type": "BPE", "vocab": {"a": 0, "b\n": 4294967296}})",
       "model: the id of vocabulary entry \"b\n\" is not a 32-bit unsigned integer"},
      {R"({"type": "BPE", "vocab": {"a\u00e9": "\u00e9"}})",
       "model: the id of vocabulary entry \"a\xC3\xA9\" is not a 32-bit unsigned integer"},
      {R"({"type": "BPE", "vocab": {"a": 0.5}})", "model: the id of vocabulary entry \"a\" is not a 32-bit unsigned integer"},
      {R"({"type": "BPE", "vocab": {"a": [0]}})", "model: \"vocab\" must map each token to an id"},
      {R"({"type": "BPE", "vocab": {}, "merges": ["a b", ["a", "b", "c"]]})",
       "model BPE: merge 2 must be a \"left right\" text or a [left, right] pair"},
      {R"({"type": "BPE", "vocab": {}, "merges": [["a"]]})",
       "model BPE: merge 1 must be a \"left right\" text or a [left, right] pair"},
      {R"({"type": "BPE", "vocab": {}, "merges": [["a", ["b"]]]})",
       "model BPE: merge 1 must be a \"left right\" text or a [left, right] pair"},
      {R"({"type": "BPE", "vocab": {}, "merges": ["a b", "a  b"]})",
       "model BPE: merge 2 is not two tokens separated by one space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto loaded = Tokenizer::from_json_text(std::string(R"({"model": )") + c.model + "}");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), c.expected);
  }
}

TEST(DefinitionReader, FormsTheFastReaderLeavesToTheLibraryStillLoad) {
  const std::string plain = R"({"model": {"type": "BPE", "dropout": 0.0, "vocab": {"a": 0, "b": 1, "ab": 2},
                                 "merges": ["a b"]}})";
  std::string tiny_dropout = plain;
  tiny_dropout.replace(tiny_dropout.find("0.0"), 3, "1e-400");
  const std::vector<std::string> texts = {
      "\xEF\xBB\xBF" + plain,                    // byte order mark
      plain + std::string("\0 ignored", 9),      // NUL after the definition
      tiny_dropout,                              // a float that reads as zero
  };
  testing::TempDir dir;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Through a file too: the reader takes the file's bytes as they are.
    const auto path = dir / "tokenizer.json";
    testing::write_file(path, text);
    auto expect_loaded = [](const Result<Tokenizer>& loaded) {
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      const auto encoded = loaded->encode("ab", {.add_special_tokens = false});
      ASSERT_TRUE(encoded.ok()) << encoded.error();
      EXPECT_EQ(encoded->ids, std::vector<std::uint32_t>({2}));
    };
    expect_loaded(Tokenizer::from_json_text(text));
    expect_loaded(Tokenizer::from_file(path));
  }
}

}  // namespace
}  // namespace qv::tokenizer
