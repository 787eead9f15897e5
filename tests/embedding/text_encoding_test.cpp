// Text encoding: token ids as the text encoder receives them, the order of
// the failure checks, and which output is read.
#include "embedding/text_encoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "embedding/onnx_runner.h"
#include "embedding/runner_loading.h"
#include "encoder_test_support.h"

namespace qv::embedding {
namespace {

namespace fs = std::filesystem;
using testing::encoder_profile;
using testing::TempDir;

// Follows a query from its words to the ids the model receives and on to the finished vector. The
// id tests need no model session: they load the fixture's tokenizer, set its length with
// configure_tokenizer before the first encode, and pass the result through text_encoder_ids. The
// later tests install whole model folders and go through the loaded runner, or fill in
// OnnxRunnerParts by hand to stop at a chosen failure. The length given to the tokenizer and the
// one given to text_encoder_ids have to agree, as each cuts and fills in its own way.
tokenizer::Tokenizer tiny_tokenizer(std::size_t max_length) {
  auto loaded = tokenizer::Tokenizer::from_file(testing::fixture_path("models/tiny-768/tokenizer.json"));
  EXPECT_TRUE(loaded.ok()) << loaded.error();
  tokenizer::Tokenizer t = std::move(loaded).value();
  configure_tokenizer(t, max_length);
  return t;
}

// Pass the length the tokenizer was configured with. Then text_encoder_ids has nothing left to cut
// or fill, and the padding seen in the result is the tokenizer's own.
std::vector<std::int64_t> model_ids(const tokenizer::Tokenizer& t, const std::string& query, std::size_t max_length) {
  auto encoding = t.encode(query);
  EXPECT_TRUE(encoding.ok()) << encoding.error();
  return text_encoder_ids(encoding->ids, max_length);
}

TEST(TextEncoderIdsTest, CutsToMaxLengthOrFillsWithZeroNotThePadId) {
  EXPECT_EQ(text_encoder_ids({5, 2, 1, 1}, 4), (std::vector<std::int64_t>{5, 2, 1, 1}));
  // The cut keeps the front and loses the end marker 2, so truncation that preserves the marker
  // has to happen earlier, in the tokenizer.
  EXPECT_EQ(text_encoder_ids({5, 6, 7, 2}, 2), (std::vector<std::int64_t>{5, 6}));
  EXPECT_EQ(text_encoder_ids({5, 2}, 4), (std::vector<std::int64_t>{5, 2, 0, 0}));
  // The largest 32-bit id must stay positive when widened; a signed 32-bit step on the way would
  // turn it into -1.
  EXPECT_EQ(text_encoder_ids({4294967295u}, 1), (std::vector<std::int64_t>{4294967295}));
}

TEST(TextEncoderIdsTest, TheConfiguredTokenizerTruncatesAndPadsToMaxLength) {
  // Vocabulary: <pad> 1, </s> 2, red 3, green 4.
  std::string hundred_words;
  // Even positions are red and odd ones green, so the id at a position tells which word was kept
  // there.
  for (int i = 0; i < 100; ++i) hundred_words += i % 2 == 0 ? "red " : "green ";
  const auto long_ids = model_ids(tiny_tokenizer(64), hundred_words, 64);
  ASSERT_EQ(long_ids.size(), 64u);
  EXPECT_EQ(long_ids.front(), 3);
  // Of 64 places the marker takes one, leaving words 0 to 62: position 61 is odd, so green (4),
  // position 62 is even, so red (3), and position 63 holds the marker.
  EXPECT_EQ(long_ids[61], 4);
  EXPECT_EQ(long_ids[62], 3) << "63 words are kept";
  EXPECT_EQ(long_ids.back(), 2) << "the end marker survives truncation";

  // An empty query is still a full row: the marker 2 first, then 63 pad ids of 1.
  std::vector<std::int64_t> empty(64, 1);
  empty[0] = 2;
  EXPECT_EQ(model_ids(tiny_tokenizer(64), "", 64), empty);

  // One special token and room for nothing else: only the marker is left.
  EXPECT_EQ(model_ids(tiny_tokenizer(1), "red green", 1), (std::vector<std::int64_t>{2}));
}

TEST(TextEncoderIdsTest, PaddingUsesThePadTokenOfTheVocabularyOrZero) {
  EXPECT_EQ(tiny_tokenizer(8).padding()->pad_id, 1u);

  std::string definition = testing::read_file(testing::fixture_path("models/tiny-768/tokenizer.json"));
  // Rename "<pad>" everywhere: the vocabulary then has no such token.
  for (std::size_t at = definition.find("<pad>"); at != std::string::npos; at = definition.find("<pad>")) {
    // Both names are five characters and the new one does not contain the old, so the search from
    // the start finds one match fewer each round and ends.
    definition.replace(at, 5, "<nul>");
  }
  auto loaded = tokenizer::Tokenizer::from_json_text(definition);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  configure_tokenizer(loaded.value(), 4);
  // The lookup of "<pad>" fails and the id falls back to 0, while the token text keeps its name.
  // So "red" becomes 3, the marker 2 and two zeros.
  EXPECT_EQ(loaded->padding()->pad_id, 0u);
  EXPECT_EQ(loaded->padding()->pad_token, "<pad>");
  auto encoding = loaded->encode("red");
  ASSERT_TRUE(encoding.ok()) << encoding.error();
  EXPECT_EQ(encoding->ids, (std::vector<std::uint32_t>{3, 2, 0, 0}));
}

class TextEncodingTest : public ::testing::Test {
 protected:
  // Passing nullopt for dim gives a profile without an expected dimension, which switches off the
  // length check on the output.
  LoadedRunner load(const std::string& fixture, std::optional<std::uint32_t> dim = 768) {
    // A new id per call (p1, p2 and so on) gives each model its own folder, so one test can hold
    // several runners at once.
    const std::string id = "p" + std::to_string(++loads_);
    testing::install_tiny_model(dir_.path(), fixture, id);
    return load_embedding_runner({encoder_profile(id, dim)}, id, "cpu", dir_.path().string());
  }

  TempDir dir_;
  int loads_ = 0;
};

TEST_F(TextEncodingTest, EveryOutputLayoutGivesTheColourOfTheWord) {
  LoadedRunner reference = load("tiny-768");
  auto red = reference.second->encode_text("red");
  ASSERT_TRUE(red.ok()) << red.error();
  EXPECT_EQ(red->embedding_dim, 768u);
  EXPECT_NEAR(testing::vector_norm(red->vector), 1.0, 1e-5);
  // The colour scores sit in the first eight components, red first.
  EXPECT_EQ(std::max_element(red->vector.begin(), red->vector.end()) - red->vector.begin(), 0);

  for (const std::string fixture :
       {"variants/two-outputs", "variants/unnamed-output", "variants/rank3-output", "variants/flat-output"}) {
    LoadedRunner loaded = load(fixture);
    // The capital letter also checks that case is folded: the reference was encoded from "red".
    auto got = loaded.second->encode_text("Red");
    ASSERT_TRUE(got.ok()) << fixture << ": " << got.error();
    // The reference has length 1, so a dot product of 1 with another normalised vector means the
    // same direction.
    EXPECT_NEAR(testing::dot(got->vector, red->vector), 1.0, 1e-5) << fixture;
  }
}

TEST_F(TextEncodingTest, AnOutputOfAnotherLengthThanTheProfileIsAMismatch) {
  // The wrong dimension does not stop the load; it shows only once an output of 8 values is
  // compared with the expected 768.
  LoadedRunner small = load("tiny-8", 768);
  auto got = small.second->encode_text("red");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "embedding dimension mismatch: expected 768, got 8");

  LoadedRunner open = load("tiny-8", std::nullopt);
  auto any = open.second->encode_text("blue");
  ASSERT_TRUE(any.ok()) << any.error();
  EXPECT_EQ(any->embedding_dim, 8u);

  // No colour word: the tiny model's zero vector cannot be normalised.
  auto zero = open.second->encode_text("chair");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "embedding vector has invalid norm");
}

TEST_F(TextEncodingTest, FailuresComeInTheirOrder) {
  // A tokenizer without a text session fails after tokenising.
  OnnxRunnerParts tokenizer_only;
  tokenizer_only.identity = RunnerIdentity{8, "p", "cpu"};
  tokenizer_only.tokenizer.emplace(tiny_tokenizer(16));
  tokenizer_only.max_length = 16;
  // Tokenising "red" succeeds here, so the missing session is the first thing left to fail.
  EXPECT_EQ(encode_text_query(tokenizer_only, "red").error(), "text encoder is not available for this profile");

  auto session = create_onnx_session(testing::fixture_path("models/tiny-8/text_encoder.onnx"));
  ASSERT_TRUE(session.ok()) << session.error();
  OnnxRunnerParts nameless;
  nameless.identity = RunnerIdentity{8, "p", "cpu"};
  nameless.tokenizer.emplace(tiny_tokenizer(16));
  nameless.max_length = 16;
  nameless.text_session = std::make_unique<GuardedSession>(std::move(session).value(), kTextEncoderLockPoisoned);
  EXPECT_EQ(encode_text_query(nameless, "red").error(), "text encoder has no input");

  // Setting the name is the only change, and the same parts now encode, so the name alone caused
  // the error above.
  nameless.text_input_name = "input_ids";
  ASSERT_TRUE(encode_text_query(nameless, "red").ok());
  // A wrong input name is the model's own error, inside the inference text.
  nameless.text_input_name = "no_such_input";
  auto wrong = encode_text_query(nameless, "red");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().rfind("text encoder inference failed: ", 0), 0u) << wrong.error();
  // The library's own message has to follow the prefix; its wording is left open.
  EXPECT_GT(wrong.error().size(), std::string("text encoder inference failed: ").size());

  OnnxRunnerParts nothing;
  // Default parts lack everything, and the tokenizer is named first. With the cases above the
  // order is tokenizer, session, input name, inference.
  EXPECT_EQ(encode_text_query(nothing, "red").error(), "tokenizer is not available for this profile");
  EXPECT_EQ(text_lock_poisoned_error(), "text encoder lock was poisoned");
  EXPECT_EQ(text_inference_error("boom"), "text encoder inference failed: boom");
}

}  // namespace
}  // namespace qv::embedding
