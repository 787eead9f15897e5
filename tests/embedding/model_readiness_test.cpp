// The readiness probe that judges the model files' contents, on the tiny
// committed model: damaged files installed before the probe are not "ready",
// intact ones are, and each set of files is loaded once and then judged from
// its load record.
#include "embedding/model_readiness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "encoder_test_support.h"
#include "model_files/load_record.h"
#include "model_files/runtime_status.h"

namespace qv::embedding {
namespace {

namespace fs = std::filesystem;
using testing::encoder_profile;
using testing::install_tiny_model;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class ModelReadinessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models_ = dir_.path() / "models";
    folder_ = install_tiny_model(models_, "tiny-768", "tiny_profile");
  }

  ModelRuntimeStatus probe() {
    return probe_model_readiness(profiles_, "tiny_profile", "cpu", models_.string());
  }

  TempDir dir_;
  fs::path models_;
  fs::path folder_;
  std::vector<ModelProfile> profiles_{encoder_profile("tiny_profile", 768)};
};

// A damaged file of every kind the loader opens, each in a folder of its own.
TEST(ModelReadiness, DamagedFilesThatArePresentAreNotReady) {
  struct Case {
    std::string name;
    std::string file;
    std::function<std::string(const std::string&)> damage;
    std::string reason_start;  // {dir} stands for the model folder
  };
  const auto half = [](const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); };
  const auto garbled = [](const std::string& bytes) { return std::string(bytes.size(), 'x'); };
  const auto zeros = [](const std::string& bytes) { return std::string(bytes.size(), '\0'); };
  const std::vector<Case> cases = {
      {"truncated image encoder", "image_encoder.onnx", half, "failed to load ONNX model {dir}/image_encoder.onnx: "},
      {"garbled text encoder", "text_encoder.onnx", garbled, "failed to load ONNX model {dir}/text_encoder.onnx: "},
      {"zeroed tokenizer", "tokenizer.json", zeros, "failed to load tokenizer: "},
      {"garbled manifest", "model_manifest.json", garbled, "failed to parse model manifest: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path models = dir.path() / "models";
    const fs::path folder = install_tiny_model(models, "tiny-768", "tiny_profile");
    write_file(folder / c.file, c.damage(read_file(folder / c.file)));
    const std::vector<ModelProfile> profiles{encoder_profile("tiny_profile", 768)};

    // Every file is there: the presence probe cannot tell.
    EXPECT_TRUE(model_files::probe_model_runtime(profiles, "tiny_profile", "cpu", models.string()).available);
    const ModelRuntimeStatus status = probe_model_readiness(profiles, "tiny_profile", "cpu", models.string());
    EXPECT_FALSE(status.available);
    EXPECT_EQ(status.status, "runtime_load_failed");
    std::string expected = c.reason_start;
    if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, folder.string());
    EXPECT_EQ(status.reason.rfind(expected, 0), 0u) << status.reason;
    EXPECT_EQ(status.selected_profile_id, "tiny_profile");
    EXPECT_TRUE(status.missing_files.empty());
    // The same answer again, from the record.
    EXPECT_EQ(probe_model_readiness(profiles, "tiny_profile", "cpu", models.string()), status);
  }
}

TEST_F(ModelReadinessTest, IntactFilesAreReadyAndTheOutcomeIsRecordedBesideThem) {
  const ModelRuntimeStatus status = probe();
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status, model_files::probe_model_runtime(profiles_, "tiny_profile", "cpu", models_.string()));
  auto record = model_files::read_load_record(folder_);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->loads);
  EXPECT_EQ(record->files, model_files::stamp_model_files(folder_, status.required_files));
}

// A record of these very files is taken as it stands: a later start does not
// load the model again to know.
TEST_F(ModelReadinessTest, ARecordOfTheseFilesIsBelievedWithoutLoading) {
  const std::vector<std::string> required = model_files::probe_model_runtime(profiles_, "tiny_profile", "cpu",
                                                                             models_.string())
                                                .required_files;
  auto stamps = model_files::stamp_model_files(folder_, required);
  ASSERT_TRUE(stamps.has_value());
  ASSERT_TRUE(model_files::write_load_record(folder_, {*stamps, false, "recorded failure"}).ok());
  const ModelRuntimeStatus status = probe();
  EXPECT_EQ(status.status, "runtime_load_failed");
  EXPECT_EQ(status.reason, "recorded failure");
}

// Files changed after their check are checked again: damaged, then mended.
TEST_F(ModelReadinessTest, AFileChangedSinceItsCheckIsLoadedAgain) {
  ASSERT_TRUE(probe().available);
  const std::string intact = read_file(folder_ / "image_encoder.onnx");
  write_file(folder_ / "image_encoder.onnx", intact.substr(0, intact.size() - 1));
  EXPECT_EQ(probe().status, "runtime_load_failed");
  write_file(folder_ / "image_encoder.onnx", intact);
  EXPECT_TRUE(probe().available);
  // A record that is not one (cut short, another format) counts as none.
  write_file(folder_ / model_files::kLoadRecordFile, "quorvel-load-check 1\nloads\n");
  EXPECT_FALSE(model_files::read_load_record(folder_).has_value());
  EXPECT_TRUE(probe().available);
}

// What the presence probe says first is what a model without files, or on a
// provider this build lacks, still answers: nothing is loaded for it.
TEST_F(ModelReadinessTest, UnavailableModelsAreAnsweredAsProbed) {
  fs::remove(folder_ / "tokenizer.json");
  EXPECT_EQ(probe().status, "model_files_missing");
  EXPECT_EQ(probe_model_readiness(profiles_, "tiny_profile", "cuda", models_.string()).status, "model_files_missing");
  write_file(folder_ / "tokenizer.json", read_file(testing::fixture_path("models/tiny-768/tokenizer.json")));
  EXPECT_EQ(probe_model_readiness(profiles_, "tiny_profile", "cuda", models_.string()).status,
            "provider_unavailable");
  EXPECT_FALSE(fs::exists(folder_ / model_files::kLoadRecordFile));
}

}  // namespace
}  // namespace qv::embedding
