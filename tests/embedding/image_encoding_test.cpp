// Image preprocessing into the planar tensor and the batch encoding with its
// per-image fallback, on the tiny committed colour models.
#include "embedding/image_encoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "embedding/image_preprocess.h"
#include "embedding/onnx_runner.h"
#include "embedding/runner_loading.h"
#include "encoder_test_support.h"

namespace qv::embedding {
namespace {

namespace fs = std::filesystem;
using testing::encoder_profile;
using testing::Rgb;
using testing::TempDir;

// With rescaling and normalisation both off, the tensor holds the plain 0 to 255 channel values as
// floats, so tests can compare it with pixel bytes directly.
PreprocessConfig raw_config(std::uint32_t w, std::uint32_t h) {
  PreprocessConfig config;
  config.width = w;
  config.height = h;
  config.do_rescale = false;
  config.do_normalize = false;
  return config;
}

TEST(ImagePreprocessTest, WritesRedThenGreenThenBluePlanesRowByRow) {
  TempDir dir;
  // 2 x 2: (10,20,30) (40,50,60) / (70,80,90) (100,110,120)
  testing::write_rgb_png(dir / "p.png", 2, 2, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120});
  auto values = preprocess_image((dir / "p.png").string(), raw_config(2, 2));
  ASSERT_TRUE(values.ok()) << values.error();
  // A value sits at channel * w * h + y * w + x. The green of the lower right pixel is at 1 * 4 +
  // 1 * 2 + 1 = 7, where the list has 110.
  EXPECT_EQ(values.value(), (std::vector<float>{10, 40, 70, 100, 20, 50, 80, 110, 30, 60, 90, 120}));
}

TEST(ImagePreprocessTest, AppliesScaleMeanAndDeviationInF32InThatOrder) {
  TempDir dir;
  testing::write_flat_png(dir / "white.png", 3, 3, {255, 255, 255});
  testing::write_flat_png(dir / "mixed.png", 3, 3, {0, 128, 255});

  auto raw = preprocess_image((dir / "white.png").string(), raw_config(3, 3));
  ASSERT_TRUE(raw.ok()) << raw.error();
  EXPECT_EQ(raw.value(), std::vector<float>(27, 255.0F));

  PreprocessConfig defaults;  // 1/255, mean and deviation 0.5
  defaults.width = 3;
  defaults.height = 3;
  auto unit = preprocess_image((dir / "white.png").string(), defaults);
  ASSERT_TRUE(unit.ok()) << unit.error();
  // The comparison is exact, so the expected value repeats the same float steps: multiply by the
  // factor, subtract the mean, divide by the deviation. Working in double or merging steps could
  // change the last bit.
  for (float v : unit.value()) EXPECT_EQ(v, ((255.0F * (1.0F / 255.0F)) - 0.5F) / 0.5F);

  PreprocessConfig clip = defaults;
  clip.image_mean = {0.48145466F, 0.4578275F, 0.40821073F};
  clip.image_std = {0.26862954F, 0.26130258F, 0.27577711F};
  clip.rescale_factor = 0.00392156862745098F;
  auto mixed = preprocess_image((dir / "mixed.png").string(), clip);
  ASSERT_TRUE(mixed.ok()) << mixed.error();
  const float levels[3] = {0, 128, 255};
  for (int c = 0; c < 3; ++c) {
    // Volatile makes the compiler store each step as a float. Without it the multiplication and
    // subtraction could be fused and rounded once, and the exact comparison below could fail.
    volatile float scaled = levels[c] * clip.rescale_factor;  // rounded on its own
    volatile float centred = scaled - clip.image_mean[c];
    const float expected = centred / clip.image_std[c];
    // Each plane has 3 * 3 = 9 values, so channel c covers indices c * 9 to c * 9 + 8; the picture
    // is flat, so they are all equal.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(mixed.value()[c * 9 + i], expected) << "channel " << c;
  }

  PreprocessConfig rescale_only = raw_config(3, 3);
  rescale_only.do_rescale = true;
  rescale_only.rescale_factor = 0.5F;
  auto halved = preprocess_image((dir / "mixed.png").string(), rescale_only);
  ASSERT_TRUE(halved.ok()) << halved.error();
  // Index 9 is the first green value: 128 * 0.5 = 64, with no mean or deviation applied because
  // normalisation is off.
  EXPECT_EQ(halved.value()[9], 64.0F);
}

TEST(ImagePreprocessTest, StretchesToTheConfiguredSizeWithoutCropping) {
  TempDir dir;
  // 300 x 100: the left 30 columns green, the rest blue. A centre crop would
  // lose the green strip; stretching keeps it at the left edge.
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 300; ++x) {
      const Rgb c = x < 30 ? Rgb{0, 255, 0} : Rgb{0, 0, 255};
      pixels.insert(pixels.end(), c.begin(), c.end());
    }
  }
  testing::write_rgb_png(dir / "wide.png", 300, 100, pixels);
  // The green strip shrinks from 30 of 300 columns to about 22 of 224, while a centred 100 x 100
  // crop would cover columns 100 to 199, all blue.
  auto values = preprocess_image((dir / "wide.png").string(), raw_config(224, 224));
  ASSERT_TRUE(values.ok()) << values.error();
  ASSERT_EQ(values->size(), 3u * 224 * 224);
  const std::size_t plane = 224 * 224;
  // Top, middle and bottom rows are sampled. The first index picks column 0 of the green plane and
  // the second picks column 223 of the blue plane.
  for (std::size_t y : {std::size_t{0}, std::size_t{111}, std::size_t{223}}) {
    EXPECT_EQ(values.value()[plane + y * 224 + 0], 255.0F) << "green at the left, row " << y;
    EXPECT_EQ(values.value()[2 * plane + y * 224 + 223], 255.0F) << "blue at the right, row " << y;
  }
}

TEST(ImagePreprocessTest, DecoderErrorsPassThroughUnchanged) {
  TempDir dir;
  // The PNG signature is complete but no chunk follows, so the file is recognisable as a PNG and
  // fails in decoding.
  testing::write_file(dir / "broken.png", "\x89PNG\r\n\x1a\n but nothing else");
  struct Case {
    std::string path;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {(dir / "absent.png").string(), "failed to open image " + (dir / "absent.png").string() + ": "},
      {(dir / "broken.png").string(), "failed to decode image " + (dir / "broken.png").string() + ": "},
      {dir.path().string(), "failed to detect image format " + dir.path().string() + ": "},
  };
  for (const Case& c : cases) {
    auto values = preprocess_image(c.path, PreprocessConfig{});
    ASSERT_FALSE(values.ok()) << c.path;
    // rfind with position 0 can match at the start alone, which makes this a prefix test. The
    // decoder's own wording after the colon is left open.
    EXPECT_EQ(values.error().rfind(c.prefix, 0), 0u) << values.error();
  }
}

// Gives each test its own temporary folder with three flat 5 x 3 pictures and a models folder
// beside them. Tests call load to install a fixture model and get a status (first) and a runner
// (second), and should check the status before using the runner.
class ImageEncodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models_ = dir_.path() / "models";
    write_picture("red.png", {255, 0, 0});
    write_picture("green.png", {0, 255, 0});
    write_picture("blue.png", {0, 0, 255});
  }

  void write_picture(const std::string& name, Rgb colour) { testing::write_flat_png(dir_ / name, 5, 3, colour); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A runner over the given fixture folder for a profile of dimension `dim`.
  LoadedRunner load(const std::string& fixture, std::optional<std::uint32_t> dim = 768) {
    // The counter is raised before use, so the first load in a test is "p1", the id one test
    // expects in its answers. A new id per call also gives every load its own model folder, so
    // fixtures installed in one test do not overwrite each other.
    const std::string id = "p" + std::to_string(++loads_);
    testing::install_tiny_model(models_, fixture, id);
    return load_embedding_runner({encoder_profile(id, dim)}, id, "cpu", models_.string());
  }

  TempDir dir_;
  fs::path models_;
  int loads_ = 0;
};

TEST_F(ImageEncodingTest, AFailingImageStaysInItsOwnEntryAndTheOthersAreEncodedTogether) {
  LoadedRunner loaded = load("tiny-768");
  ASSERT_TRUE(loaded.first.available) << loaded.first.reason;
  // The bad path is in the middle on purpose: if failures were dropped instead of kept in place,
  // the blue picture's answer would move to index 1.
  auto answers = loaded.second->encode_images({path("red.png"), path("missing.png"), path("blue.png")});
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0].ok()) << answers[0].error();
  ASSERT_FALSE(answers[1].ok());
  EXPECT_EQ(answers[1].error(), "failed to open image " + path("missing.png") + ": No such file or directory");
  ASSERT_TRUE(answers[2].ok()) << answers[2].error();

  // The batch gives each picture what it gets alone.
  for (const auto& [index, name] : std::vector<std::pair<int, std::string>>{{0, "red.png"}, {2, "blue.png"}}) {
    auto alone = loaded.second->encode_image(path(name));
    ASSERT_TRUE(alone.ok()) << alone.error();
    ASSERT_EQ(alone->vector.size(), answers[index]->vector.size());
    for (std::size_t i = 0; i < alone->vector.size(); ++i) {
      // A small tolerance is allowed because a model run on a batch may round differently from a
      // run on one picture.
      EXPECT_NEAR(alone->vector[i], answers[index]->vector[i], 1e-6) << name << " component " << i;
    }
    EXPECT_EQ(answers[index]->model_profile_id, "p1");
    EXPECT_EQ(answers[index]->runtime_provider_id, "cpu");
    EXPECT_NEAR(testing::vector_norm(answers[index]->vector), 1.0, 1e-5);
  }
  // Red and blue must stay well apart; this would fail if both entries had been filled from the
  // same row of the batch output.
  EXPECT_LT(testing::dot(answers[0]->vector, answers[2]->vector), 0.5);
  EXPECT_TRUE(loaded.second->encode_images({}).empty());
}

TEST_F(ImageEncodingTest, EveryOutputLayoutGivesTheSameEmbedding) {
  LoadedRunner reference = load("tiny-768");
  auto expected = reference.second->encode_images({path("red.png"), path("green.png")});
  // Both reference entries are dereferenced in the loop below, so the test stops here if either
  // failed.
  ASSERT_TRUE(expected[0].ok() && expected[1].ok());
  for (const std::string fixture :
       {"variants/two-outputs", "variants/unnamed-output", "variants/rank3-output", "variants/flat-output"}) {
    LoadedRunner loaded = load(fixture);
    ASSERT_TRUE(loaded.first.available) << fixture << ": " << loaded.first.reason;
    auto batch = loaded.second->encode_images({path("red.png"), path("green.png")});
    // A single picture is encoded as well, since an output layout may be read correctly for two
    // items and wrongly for one.
    auto single = loaded.second->encode_image(path("green.png"));
    ASSERT_EQ(batch.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(batch[i].ok()) << fixture << ": " << batch[i].error();
      ASSERT_EQ(batch[i]->embedding_dim, 768u) << fixture;
      // For vectors of length 1 a dot product of 1 means the same direction, so this compares
      // whole embeddings without going through their components.
      EXPECT_NEAR(testing::dot(batch[i]->vector, expected[i]->vector), 1.0, 1e-5) << fixture;
    }
    ASSERT_TRUE(single.ok()) << fixture << ": " << single.error();
    EXPECT_NEAR(testing::dot(single->vector, expected[1]->vector), 1.0, 1e-5) << fixture;
  }
}

TEST_F(ImageEncodingTest, AFailedBatchIsRetriedImageByImageAndEachEntryReportsItsOwnOutcome) {
  // The folder's model gives 768 values, the profile expects 8: the batch
  // fails at normalisation, then every picture fails alone with its reason.
  LoadedRunner loaded = load("tiny-768", 8);
  ASSERT_TRUE(loaded.first.available) << loaded.first.reason;
  auto answers = loaded.second->encode_images({path("red.png"), path("absent.png"), path("blue.png")});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].error(), "embedding dimension mismatch: expected 8, got 768");
  // The unreadable picture keeps its own open error, although the other two fail for a different
  // reason.
  EXPECT_EQ(answers[1].error().rfind("failed to open image ", 0), 0u);
  EXPECT_EQ(answers[2].error(), "embedding dimension mismatch: expected 8, got 768");
}

TEST_F(ImageEncodingTest, APoisonedImageSessionFailsEveryDecodablePicture) {
  LoadedRunner loaded = load("tiny-8", 8);
  // The loader returns the runner through its base type, and the call that poisons the locks
  // belongs to the concrete class.
  auto* runner = dynamic_cast<OnnxEmbeddingRunner*>(loaded.second.get());
  ASSERT_NE(runner, nullptr);
  runner->TEST_poison_session_locks();
  auto answers = runner->encode_images({path("red.png"), path("absent.png")});
  EXPECT_EQ(answers[0].error(), "image encoder lock was poisoned");
  // Decoding comes before the session lock matters, so a picture that cannot be opened reports
  // that and not the poisoned lock.
  EXPECT_EQ(answers[1].error().rfind("failed to open image ", 0), 0u);
  // The one poisoning call above affects the text session too, and each encoder names its own lock
  // in the error.
  auto text = runner->encode_text("red");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "text encoder lock was poisoned");
}

TEST_F(ImageEncodingTest, MissingSessionOrInputNameIsReportedPerDecodablePicture) {
  // No session is set in these parts, so the runner can prepare pictures but has nothing to run
  // them on. The absent picture still reports its open error first.
  OnnxRunnerParts parts;
  parts.identity = RunnerIdentity{8, "p", "cpu"};
  parts.preprocess.width = 4;
  parts.preprocess.height = 4;
  OnnxEmbeddingRunner without_session(std::move(parts));
  auto answers = without_session.encode_images({path("red.png"), path("blue.png"), path("absent.png")});
  EXPECT_EQ(answers[0].error(), "image encoder is not available for this profile");
  EXPECT_EQ(answers[1].error(), "image encoder is not available for this profile");
  EXPECT_EQ(answers[2].error().rfind("failed to open image ", 0), 0u);

  auto session = create_onnx_session(testing::fixture_path("models/tiny-8/image_encoder.onnx"));
  ASSERT_TRUE(session.ok()) << session.error();
  OnnxRunnerParts nameless;
  nameless.identity = RunnerIdentity{8, "p", "cpu"};
  // Here the session is real but no input name is filled in, so encoding gets past the session
  // check and stops at the missing name.
  nameless.image_session = std::make_unique<GuardedSession>(std::move(session).value(), kImageEncoderLockPoisoned);
  OnnxEmbeddingRunner without_name(std::move(nameless));
  auto single = without_name.encode_image(path("green.png"));
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error(), "image encoder has no input");
}

TEST(CollectImageBatchResultsTest, EmptySlotsNameTheirPosition) {
  // The slots start out empty, and an empty one stands for a picture that got neither a vector nor
  // an error. Slot 1 is given an error, which must come through unchanged, while slots 0 and 2 get
  // a message with their zero-based position.
  std::vector<ImageSlot> slots(3);
  slots[1].emplace(fail("failed to open image x: gone"));
  auto answers = collect_image_batch_results(std::move(slots));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].error(), "image encoder returned no output for item 0");
  EXPECT_EQ(answers[1].error(), "failed to open image x: gone");
  EXPECT_EQ(answers[2].error(), "image encoder returned no output for item 2");
}

}  // namespace
}  // namespace qv::embedding
