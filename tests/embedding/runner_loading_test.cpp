// load_embedding_runner on the tiny committed models: what a good profile
// folder loads into, and the status and unavailable runner of every way a
// load can fail.
#include "embedding/runner_loading.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "embedding/onnx_runner.h"
#include "embedding/unavailable_runner.h"
#include "encoder_test_support.h"

namespace qv::embedding {
namespace {

namespace fs = std::filesystem;
using testing::encoder_profile;
using testing::install_tiny_model;
using testing::TempDir;
using testing::write_file;
using testing::write_flat_png;

// Copies a tiny model into a fresh folder, lets a test edit or delete files there, and then checks
// what the loader makes of it. A load yields a pair: the first half holds the probe's status,
// reason and file lists, the second the runner itself. Edits must come before the load call, since
// the loader reads the folder at that point. Good folders are checked through the runner's parts
// and a real encode call, bad ones through the status text and the error an encode call then
// returns.
class RunnerLoadingTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so a file one test breaks or removes is intact
  // again in the next. The picture lies beside the models folder, not inside it.
  void SetUp() override {
    models_ = dir_.path() / "models";
    fs::create_directories(models_);
    folder_ = install_tiny_model(models_, "tiny-768", "tiny_profile");
    write_flat_png(dir_ / "red.png", 4, 4, {255, 0, 0});
  }

  // The requested id is fixed to tiny_profile, so a test varies only the profile list and the
  // provider. A test that needs another requested id has to call the loader directly.
  LoadedRunner load(const std::vector<ModelProfile>& profiles, const std::string& provider = "cpu") {
    return load_embedding_runner(profiles, "tiny_profile", provider, models_.string());
  }
  LoadedRunner load_default() { return load({encoder_profile("tiny_profile", 768)}); }

  // Gives null when the load produced another kind of runner, so callers assert availability or
  // non-null before they dereference. The pointer is borrowed from the pair and dies with it.
  const OnnxEmbeddingRunner* onnx(const LoadedRunner& loaded) {
    return dynamic_cast<const OnnxEmbeddingRunner*>(loaded.second.get());
  }

  TempDir dir_;
  fs::path models_;
  fs::path folder_;
};

TEST_F(RunnerLoadingTest, ACompleteFolderLoadsBothEncodersTheTokenizerAndTheSettings) {
  LoadedRunner loaded = load_default();
  EXPECT_TRUE(loaded.first.available);
  EXPECT_EQ(loaded.first.status, "ready");
  EXPECT_EQ(loaded.first.reason, "ONNX Runtime CPU runner is available.");
  const OnnxEmbeddingRunner* runner = onnx(loaded);
  ASSERT_NE(runner, nullptr);
  const OnnxRunnerParts& parts = runner->parts();
  EXPECT_NE(parts.image_session, nullptr);
  EXPECT_NE(parts.text_session, nullptr);
  EXPECT_EQ(parts.image_input_name, std::optional<std::string>("pixel_values"));
  EXPECT_EQ(parts.text_input_name, std::optional<std::string>("input_ids"));
  EXPECT_TRUE(parts.tokenizer.has_value());
  EXPECT_EQ(parts.max_length, 16u);
  EXPECT_EQ(parts.preprocess.width, 16u);
  EXPECT_EQ(parts.preprocess.image_mean[0], 0.48145466F);
  EXPECT_EQ(parts.identity.expected_dimension, std::optional<std::uint32_t>(768));
  EXPECT_EQ(parts.identity.model_profile_id, "tiny_profile");
  EXPECT_EQ(parts.identity.runtime_provider_id, "cpu");

  // Running the picture through the model shows that the sessions, input name and preprocessing
  // fit together, which the field checks above cannot.
  auto image = loaded.second->encode_image((dir_ / "red.png").string());
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->embedding_dim, 768u);
}

TEST_F(RunnerLoadingTest, ManifestMaxLengthReachesTheRunnerAndItsTokenizer) {
  struct Case {
    std::string manifest;
    std::size_t max_length;
  };
  // Numbers outside 1 to 512 are clamped, not refused: 0 becomes 1 and 513 becomes 512, while 77
  // passes through. A missing text_encoder object and an explicit null both fall back to 64.
  const std::vector<Case> cases = {
      {R"({"text_encoder": {"max_length": 0}})", 1},
      {R"({"text_encoder": {"max_length": 513}})", 512},
      {R"({"text_encoder": {"max_length": 77}})", 77},
      {R"({})", 64},
      {R"({"text_encoder": null})", 64},
  };
  for (const Case& c : cases) {
    // Replaces the whole manifest, so its other keys vanish too, and the load must still succeed
    // without them.
    write_file(folder_ / "model_manifest.json", c.manifest);
    LoadedRunner loaded = load_default();
    ASSERT_TRUE(loaded.first.available) << c.manifest << ": " << loaded.first.reason;
    const OnnxRunnerParts& parts = onnx(loaded)->parts();
    EXPECT_EQ(parts.max_length, c.max_length) << c.manifest;
    ASSERT_TRUE(parts.tokenizer->padding().has_value());
    // Padding to a fixed length and truncation must carry the same number; together they make each
    // encoded query exactly max_length ids long.
    EXPECT_EQ(parts.tokenizer->padding()->fixed_length, std::optional<std::size_t>(c.max_length));
    EXPECT_EQ(parts.tokenizer->truncation()->max_length, c.max_length);
  }
}

TEST_F(RunnerLoadingTest, PreprocessorSettingsComeFromTheFolder) {
  // Width and height differ so that a swap would show. The two-entry mean is dropped as a whole,
  // giving 0.5 in all three channels instead of 0.1, 0.2 and a filler, and the number 0 is not
  // taken as false, so normalising stays on.
  write_file(folder_ / "preprocessor_config.json",
             R"({"size": {"width": 384, "height": 256}, "image_mean": [0.1, 0.2], "do_normalize": 0})");
  LoadedRunner loaded = load_default();
  ASSERT_TRUE(loaded.first.available) << loaded.first.reason;
  const PreprocessConfig& config = onnx(loaded)->parts().preprocess;
  EXPECT_EQ(config.width, 384u);
  EXPECT_EQ(config.height, 256u);
  EXPECT_EQ(config.image_mean, (std::array<float, 3>{0.5F, 0.5F, 0.5F}));
  EXPECT_TRUE(config.do_normalize);
}

TEST_F(RunnerLoadingTest, EachLoadFailureGivesRuntimeLoadFailedAndAnUnavailableRunner) {
  struct Case {
    std::string file;
    std::string content;
    std::string reason_prefix;
  };
  // A negative length is an error, unlike 0, which is clamped; fractions and numeric strings fail
  // by type. In "not json" the n could still start null, so the parser stops at the o, which is
  // column 2.
  const std::vector<Case> cases = {
      {"model_manifest.json", R"({"text_encoder": {"max_length": -1}})", "failed to parse model manifest: invalid value"},
      {"model_manifest.json", R"({"text_encoder": {"max_length": 77.5}})", "failed to parse model manifest: invalid type"},
      {"model_manifest.json", R"({"text_encoder": {"max_length": "77"}})", "failed to parse model manifest: invalid type"},
      {"preprocessor_config.json", "not json", "failed to parse preprocessor config: invalid literal at line 1 column 2"},
      {"image_encoder.onnx", "garbage", "failed to load ONNX model " + (folder_ / "image_encoder.onnx").string() + ": "},
      {"text_encoder.onnx", "", "failed to load ONNX model " + (folder_ / "text_encoder.onnx").string() + ": "},
      {"tokenizer.json", R"({"model": {"type": "NoSuchModel"}})", "failed to load tokenizer: "},
  };
  for (const Case& c : cases) {
    const std::string original = testing::read_file(folder_ / c.file);
    write_file(folder_ / c.file, c.content);
    LoadedRunner loaded = load_default();
    // Restores the file before the next case, so that each load meets exactly one broken file.
    write_file(folder_ / c.file, original);

    EXPECT_FALSE(loaded.first.available) << c.file;
    EXPECT_EQ(loaded.first.status, "runtime_load_failed") << c.file;
    // With start position 0, rfind can match only at the beginning, so this is a prefix test. What
    // follows the prefix may vary with the library that reports the error.
    EXPECT_EQ(loaded.first.reason.rfind(c.reason_prefix, 0), 0u) << loaded.first.reason;
    // Everything else stays as probed.
    EXPECT_EQ(loaded.first.selected_profile_id, "tiny_profile");
    EXPECT_EQ(loaded.first.model_assets_dir, folder_.string());
    EXPECT_EQ(loaded.first.embedding_dim, std::optional<std::uint32_t>(768));
    // A damaged file still counts as present, even the text encoder of zero bytes. The probe
    // passes and the failure arises only when the file is loaded.
    EXPECT_TRUE(loaded.first.missing_files.empty());
    EXPECT_EQ(loaded.first.required_files.size(), 5u);

    ASSERT_NE(dynamic_cast<UnavailableEmbeddingRunner*>(loaded.second.get()), nullptr) << c.file;
    auto text = loaded.second->encode_text("red");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), loaded.first.reason);
  }
}

TEST_F(RunnerLoadingTest, AnUnavailableProbeIsPassedOnUnchanged) {
  fs::remove(folder_ / "tokenizer.json");
  LoadedRunner missing = load_default();
  EXPECT_EQ(missing.first.status, "model_files_missing");
  EXPECT_EQ(missing.first.reason, "Model files are not installed for this profile.");
  EXPECT_EQ(missing.first.missing_files, (std::vector<std::string>{"tokenizer.json"}));
  // Puts the tokenizer back, so the next load has nothing but the provider name against it.
  testing::install_tiny_model(models_, "tiny-768", "tiny_profile");

  // Provider ids are compared with case: "cpu" loads elsewhere in these tests, "CPU" is refused.
  LoadedRunner provider = load({encoder_profile("tiny_profile", 768)}, "CPU");
  EXPECT_EQ(provider.first.status, "provider_unavailable");
  EXPECT_EQ(provider.first.reason, "Only the CPU ONNX Runtime provider is wired in this build.");

  // With no profiles there is nothing to fall back to, so a complete folder on disk does not help.
  LoadedRunner none = load({});
  EXPECT_EQ(none.first.status, "not_configured");

  // Three paths, three copies of the reason.
  auto answers = provider.second->encode_images({"a.png", "b.png", "c.png"});
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Only the CPU ONNX Runtime provider is wired in this build.");
  }
  // This picture exists and is readable, yet the answer is the load's reason, not anything about
  // the image.
  auto image = provider.second->encode_image((dir_ / "red.png").string());
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(), provider.first.reason);
}

TEST_F(RunnerLoadingTest, AnUnknownProfileIdLoadsTheFirstProfile) {
  // Calls the loader directly because load() fixes the id. The status and the runner's identity
  // must name the profile actually loaded, not the one asked for.
  LoadedRunner loaded = load_embedding_runner({encoder_profile("tiny_profile", 768)}, "no_such_profile", "cpu",
                                              models_.string());
  ASSERT_TRUE(loaded.first.available) << loaded.first.reason;
  EXPECT_EQ(loaded.first.selected_profile_id, "tiny_profile");
  EXPECT_EQ(onnx(loaded)->parts().identity.model_profile_id, "tiny_profile");
}

TEST_F(RunnerLoadingTest, ATextOnlyProfileLoadsWithoutAnImageSession) {
  // Only the manifest, text encoder and tokenizer are required.
  fs::remove(folder_ / "image_encoder.onnx");
  fs::remove(folder_ / "preprocessor_config.json");
  LoadedRunner loaded = load({encoder_profile("tiny_profile", 768, {"text"})});
  ASSERT_TRUE(loaded.first.available) << loaded.first.reason;
  EXPECT_EQ(onnx(loaded)->parts().image_session, nullptr);
  // With no image encoder wanted, the absent preprocessor file is no error and the settings keep
  // their defaults.
  EXPECT_EQ(onnx(loaded)->parts().preprocess, PreprocessConfig{});

  auto image = loaded.second->encode_image((dir_ / "red.png").string());
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(), "image encoder is not available for this profile");
  // The picture is opened before the session is checked: a readable file gets the missing-encoder
  // error above, an absent one gets the open error.
  auto missing = loaded.second->encode_image((dir_ / "absent.png").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("failed to open image ", 0), 0u) << missing.error();
  auto text = loaded.second->encode_text("red");
  EXPECT_TRUE(text.ok()) << text.error();
}

TEST_F(RunnerLoadingTest, AnImageOnlyProfileHasNoTokenizer) {
  // The text files are still in the folder; the profile's list of kinds alone decides that they
  // are not loaded.
  LoadedRunner loaded = load({encoder_profile("tiny_profile", 768, {"image"})});
  ASSERT_TRUE(loaded.first.available) << loaded.first.reason;
  EXPECT_EQ(onnx(loaded)->parts().text_session, nullptr);
  auto text = loaded.second->encode_text("red");
  ASSERT_FALSE(text.ok());
  // The tokenizer is checked before the text session, so its absence is what gets reported
  // although both are missing.
  EXPECT_EQ(text.error(), "tokenizer is not available for this profile");
}

}  // namespace
}  // namespace qv::embedding
