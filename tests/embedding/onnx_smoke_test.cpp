// End-to-end check that the linked ONNX Runtime runs the tiny colour models:
// a flat picture and the token ids of its colour word land next to each other,
// away from other colours. Everything the semantic search builds on rests here.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tiny_model_harness.h"

// ONNX Runtime 1.29 keeps one small allocation (14 bytes) from its first use
// until the process ends, outside our reach. Suppressed for this test binary so
// the sanitizer run reports only our leaks; remove when the library frees it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

namespace qv::testing {
namespace {

struct NamedColour {
  std::string word;
  std::array<int, 3> rgb;
};

// One word per distinct colour of the vocabulary ("gray" repeats "grey").
const std::vector<NamedColour> kColours = {
    {"red", {255, 0, 0}},       {"green", {0, 255, 0}},     {"blue", {0, 0, 255}},
    {"yellow", {255, 255, 0}},  {"cyan", {0, 255, 255}},    {"magenta", {255, 0, 255}},
    {"white", {255, 255, 255}}, {"black", {0, 0, 0}},       {"orange", {255, 128, 0}},
    {"purple", {128, 0, 128}},  {"grey", {128, 128, 128}},
};

class OnnxSmokeTest : public ::testing::TestWithParam<std::string> {};

TEST(OnnxRuntimeTest, OffersTheApiVersionOfTheBundledHeaders) {
  ASSERT_NE(ort_api(), nullptr) << "GetApi(" << ORT_API_VERSION << ") returned null";
  const std::string version = OrtGetApiBase()->GetVersionString();
  EXPECT_FALSE(version.empty());
}

TEST(OnnxRuntimeTest, RejectsAFileThatIsNoModelWithItsOwnMessage) {
  TempDir dir;
  write_file(dir / "image_encoder.onnx", "not a model");
  auto session = TinyModelSession::open(dir / "image_encoder.onnx");
  ASSERT_FALSE(session.ok());
  // The harness adds "failed to load <path>: "; ONNX Runtime's own text must follow.
  const std::string prefix = "failed to load " + (dir / "image_encoder.onnx").string() + ": ";
  ASSERT_EQ(session.error().rfind(prefix, 0), 0u) << session.error();
  EXPECT_GT(session.error().size(), prefix.size()) << session.error();
}

TEST_P(OnnxSmokeTest, EachColourWordIsClosestToAFlatPictureOfItsColour) {
  const auto folder = TinyModelFolder::load(fixture_path("models/" + GetParam()));
  auto image = TinyModelSession::open(folder.path / "image_encoder.onnx");
  auto text = TinyModelSession::open(folder.path / "text_encoder.onnx");
  ASSERT_TRUE(image.ok()) << image.error();
  ASSERT_TRUE(text.ok()) << text.error();

  // Every picture in one batch, as the runner sends them.
  std::vector<std::array<int, 3>> rgbs;
  for (const auto& c : kColours) rgbs.push_back(c.rgb);
  auto pictures = image->run(folder.flat_pictures(rgbs), folder.picture_shape(rgbs.size()));
  ASSERT_TRUE(pictures.ok()) << pictures.error();
  const auto& batch = pictures.value()[0];
  ASSERT_EQ(batch.shape, (std::vector<int64_t>{static_cast<int64_t>(rgbs.size()),
                                               static_cast<int64_t>(folder.embedding_dim)}));
  std::vector<std::vector<float>> picture_rows;
  for (size_t i = 0; i < rgbs.size(); ++i) {
    picture_rows.emplace_back(batch.values.begin() + i * folder.embedding_dim,
                              batch.values.begin() + (i + 1) * folder.embedding_dim);
  }

  for (size_t w = 0; w < kColours.size(); ++w) {
    SCOPED_TRACE(kColours[w].word);
    const auto ids = folder.token_ids({kColours[w].word});
    auto encoded = text->run(ids, {1, static_cast<int64_t>(ids.size())});
    ASSERT_TRUE(encoded.ok()) << encoded.error();
    const auto& query = encoded.value()[0].values;
    ASSERT_EQ(query.size(), folder.embedding_dim);

    size_t best = 0;
    for (size_t p = 1; p < picture_rows.size(); ++p) {
      if (cosine(query, picture_rows[p]) > cosine(query, picture_rows[best])) best = p;
    }
    EXPECT_EQ(kColours[best].word, kColours[w].word);
    EXPECT_GT(cosine(query, picture_rows[w]), 0.9999);
  }
}

TEST_P(OnnxSmokeTest, PrimaryColoursAreFarApart) {
  const auto folder = TinyModelFolder::load(fixture_path("models/" + GetParam()));
  auto image = TinyModelSession::open(folder.path / "image_encoder.onnx");
  ASSERT_TRUE(image.ok()) << image.error();
  const std::vector<std::array<int, 3>> primaries = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  std::vector<std::vector<float>> rows;
  for (const auto& rgb : primaries) {
    auto out = image->run(folder.flat_pictures({rgb}), folder.picture_shape(1));
    ASSERT_TRUE(out.ok()) << out.error();
    rows.push_back(out.value()[0].values);
  }
  for (size_t a = 0; a < rows.size(); ++a) {
    for (size_t b = a + 1; b < rows.size(); ++b) {
      EXPECT_LT(cosine(rows[a], rows[b]), 0.01) << "pictures " << a << " and " << b;
    }
  }
}

TEST_P(OnnxSmokeTest, ABatchGivesTheSameRowsAsPicturesRunOneByOne) {
  const auto folder = TinyModelFolder::load(fixture_path("models/" + GetParam()));
  auto image = TinyModelSession::open(folder.path / "image_encoder.onnx");
  ASSERT_TRUE(image.ok()) << image.error();
  const std::vector<std::array<int, 3>> rgbs = {{200, 30, 10}, {20, 180, 240}, {90, 90, 90}};
  auto batch = image->run(folder.flat_pictures(rgbs), folder.picture_shape(rgbs.size()));
  ASSERT_TRUE(batch.ok()) << batch.error();
  for (size_t i = 0; i < rgbs.size(); ++i) {
    auto single = image->run(folder.flat_pictures({rgbs[i]}), folder.picture_shape(1));
    ASSERT_TRUE(single.ok()) << single.error();
    const auto& row = single.value()[0].values;
    ASSERT_EQ(row.size(), folder.embedding_dim);
    for (size_t d = 0; d < row.size(); ++d) {
      ASSERT_NEAR(batch.value()[0].values[i * folder.embedding_dim + d], row[d], 1e-6)
          << "picture " << i << ", component " << d;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TinyModels, OnnxSmokeTest, ::testing::Values("tiny-768", "tiny-8"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace qv::testing
