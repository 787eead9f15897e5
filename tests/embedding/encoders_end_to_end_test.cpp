// From pictures and words to comparable vectors: the tiny colour model
// installed as a profile's folder, reached through the runner cache, puts
// each colour word next to the flat picture of its colour.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "embedding/runner_cache.h"
#include "encoder_test_support.h"

namespace qv::embedding {
namespace {

TEST(EncodersEndToEndTest, EachColourWordScoresBestAgainstThePictureOfItsColour) {
  testing::TempDir dir;
  const auto models = dir.path() / "models";
  // The same id names the installed folder, the profile and the cache request; with a different
  // one the runner would not find its model files.
  testing::install_tiny_model(models, "tiny-768", "colour_profile");
  const std::vector<std::string> colours = {"red", "green", "blue"};
  const std::vector<testing::Rgb> rgb = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < colours.size(); ++i) {
    paths.push_back((dir / (colours[i] + ".png")).string());
    testing::write_flat_png(paths.back(), 40, 30, rgb[i]);
  }

  RunnerCache cache;
  SharedRunnerAnswer answer = cache.get({testing::encoder_profile("colour_profile", 768)}, "colour_profile", "cpu",
                                        models.string());
  ASSERT_TRUE(answer.status.available) << answer.status.reason;
  // The runner is shared through the cache, so its mutex is held for as long as the test uses it.
  // The guard is declared after the answer and is therefore released before the answer that owns
  // the reference goes.
  auto guard = answer.runner->mutex().lock();
  ASSERT_TRUE(guard.ok()) << guard.error();
  EmbeddingRunner& runner = answer.runner->runner();

  auto images = runner.encode_images(paths);
  ASSERT_EQ(images.size(), colours.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    ASSERT_TRUE(images[i].ok()) << colours[i] << ": " << images[i].error();
    EXPECT_EQ(images[i]->embedding_dim, 768u);
    EXPECT_EQ(images[i]->model_profile_id, "colour_profile");
    EXPECT_NEAR(testing::vector_norm(images[i]->vector), 1.0, 1e-5) << colours[i];
  }
  for (std::size_t t = 0; t < colours.size(); ++t) {
    auto text = runner.encode_text(colours[t]);
    ASSERT_TRUE(text.ok()) << colours[t] << ": " << text.error();
    EXPECT_NEAR(testing::vector_norm(text->vector), 1.0, 1e-5) << colours[t];
    // Both vectors have length 1, so the dot product is their cosine. The search starts at picture
    // 0 and moves on a strictly higher score, so a tie keeps the earlier picture.
    std::size_t best = 0;
    for (std::size_t i = 1; i < images.size(); ++i) {
      if (testing::dot(text->vector, images[i]->vector) > testing::dot(text->vector, images[best]->vector)) best = i;
    }
    EXPECT_EQ(colours[best], colours[t]);
    // Winning is not enough: the match must also be nearly parallel, which a model with three weak
    // scores would fail.
    EXPECT_GT(testing::dot(text->vector, images[t]->vector), 0.99) << colours[t];
  }
}

}  // namespace
}  // namespace qv::embedding
