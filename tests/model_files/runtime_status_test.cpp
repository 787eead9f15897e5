/*
 * Derives a model runtime's status from a profile list, a wanted profile id, a provider id and a
 * models folder, and compares it with the expected one. The probe tests run over a temporary
 * folder with one profile installed, or with no profiles at all. The load failure test starts from
 * a probe that came out ready and passes that status on, so it depends on the probe working first.
 */
#include "model_files/runtime_status.h"

#include <gtest/gtest.h>

#include "core/model_catalogue.h"
#include "support/temp_dir.h"

namespace qv::model_files {
namespace {

using testing::TempDir;
using testing::write_file;

// One byte per file is enough for a ready status, so the probe goes by presence and not by
// content.
void install_files(const std::filesystem::path& dir) {
  for (const char* name : {"model_manifest.json", "image_encoder.onnx", "preprocessor_config.json",
                           "text_encoder.onnx", "tokenizer.json"}) {
    write_file(dir / name, "x");
  }
}

TEST(ProbeModelRuntime, DecidesFilesBeforeProviderAndFallsBackToTheFirstProfile) {
  TempDir models;
  install_files(models / "nomic_v15");
  const auto profiles = builtin_model_profiles();
  struct Case {
    std::string profile;
    std::string provider;
    std::string selected;
    std::string status;
    std::string reason;
    bool available;
  };
  // The fourth row lacks its files and also asks for a refused provider; it reports the files,
  // which proves the order. Ids match by exact case: "NOMIC_V15" falls back to siglip2_base, whose
  // files are not installed here, and "CPU" is refused.
  const Case cases[] = {
      {"nomic_v15", "cpu", "nomic_v15", "ready", "ONNX Runtime CPU runner is available.", true},
      {"nomic_v15", "CPU", "nomic_v15", "provider_unavailable",
       "Only the CPU ONNX Runtime provider is wired in this build.", false},
      {"nomic_v15", "directml", "nomic_v15", "provider_unavailable",
       "Only the CPU ONNX Runtime provider is wired in this build.", false},
      {"siglip2_base", "directml", "siglip2_base", "model_files_missing",
       "Model files are not installed for this profile.", false},
      {"no_such_profile", "cpu", "siglip2_base", "model_files_missing",
       "Model files are not installed for this profile.", false},
      {"NOMIC_V15", "cpu", "siglip2_base", "model_files_missing", "Model files are not installed for this profile.",
       false},
  };
  for (const auto& c : cases) {
    ModelRuntimeStatus status = probe_model_runtime(profiles, c.profile, c.provider, models.path().string());
    SCOPED_TRACE(c.profile + "/" + c.provider);
    EXPECT_EQ(status.selected_profile_id, c.selected);
    // The requested provider comes back as given, even when it is refused or the profile fell
    // back.
    EXPECT_EQ(status.runtime_provider_id, c.provider);
    EXPECT_EQ(status.status, c.status);
    EXPECT_EQ(status.reason, c.reason);
    EXPECT_EQ(status.available, c.available);
    EXPECT_EQ(status.embedding_dim, 768u);
    EXPECT_EQ(status.model_assets_dir, (models / c.selected).string());
    EXPECT_EQ(status.required_files.size(), 5u);
    // Missing means all five here, as no row has a partly filled folder; a refused provider leaves
    // the list empty.
    EXPECT_EQ(status.missing_files.size(), c.status == "model_files_missing" ? 5u : 0u);
  }
  ModelRuntimeStatus bge = probe_model_runtime(profiles, "bge_vl_base", "cpu", models.path().string());
  EXPECT_EQ(bge.model_name, "BAAI/BGE-VL-base");
  EXPECT_EQ(bge.embedding_dim, std::nullopt);
  EXPECT_EQ(bge.missing_files, (std::vector<std::string>{"model_manifest.json", "runner_manifest.json"}));
}

TEST(ProbeModelRuntime, WithoutProfilesIsNotConfigured) {
  ModelRuntimeStatus status = probe_model_runtime({}, "wanted", "cuda", "/data/models");
  // With nothing to fall back to, the wanted id is kept and the folder gets no profile name
  // appended.
  const ModelRuntimeStatus expected{"wanted", "unknown", "cuda", "/data/models", false, "not_configured",
                                    "No model profile is configured.", std::nullopt, {}, {}};
  EXPECT_EQ(status, expected);
}

TEST(RuntimeLoadFailureStatus, ChangesOnlyAvailabilityStatusAndReason) {
  TempDir models;
  install_files(models / "siglip2_base");
  ModelRuntimeStatus ready = probe_model_runtime(builtin_model_profiles(), "siglip2_base", "cpu", models.path().string());
  ASSERT_TRUE(ready.available);
  ModelRuntimeStatus failed = runtime_load_failure_status(ready, "runtime_load_failed", "bad graph");
  // Starting from a copy makes the comparison cover the fields that the failure must carry over.
  ModelRuntimeStatus expected = ready;
  expected.available = false;
  expected.status = "runtime_load_failed";
  expected.reason = "bad graph";
  EXPECT_EQ(failed, expected);
}

}  // namespace
}  // namespace qv::model_files
