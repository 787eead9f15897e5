/*
 * Checks which files a model profile needs and whether they are on disk. The names follow from the
 * provider type and modalities, and the status compares them with the profile's folder under the
 * models root. The full check then gives either a set of paths or that same status with the
 * missing names. The disk tests build real folders and links in a temporary directory, and lists
 * are compared with their order.
 */
#include "model_files/model_directories.h"

#include <gtest/gtest.h>

#include "core/model_catalogue.h"
#include "support/temp_dir.h"

namespace qv::model_files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Names = std::vector<std::string>;

// Sets the three fields these tests vary and leaves the others at their defaults.
ModelProfile profile_with(std::string id, std::string provider, Names modalities) {
  ModelProfile profile;
  profile.id = std::move(id);
  profile.provider_type = std::move(provider);
  profile.modalities = std::move(modalities);
  return profile;
}

// The manifest comes first, then the image pair, then the text pair. The order matters because the
// vectors are compared element by element.
const Names kFiveFiles{"model_manifest.json", "image_encoder.onnx", "preprocessor_config.json", "text_encoder.onnx",
                       "tokenizer.json"};

TEST(RequiredModelFiles, FollowProviderTypeAndModalitiesInFixedGroupOrder) {
  struct Case {
    ModelProfile profile;
    Names expected;
  };
  // Cloud profiles need nothing, and the spike provider needs a fixed pair whatever its
  // modalities. Any other provider, even an unknown one, gets the manifest plus one group per
  // known modality. Repeats and "audio" add nothing, and the input order is ignored: "image_text"
  // comes first in case "r", yet its file is last.
  const Case cases[] = {
      {profile_with("c", "cloud_api", {"text", "image"}), {}},
      {profile_with("s", "local_onnx_or_local_torch_spike", {"text", "image", "image_text"}),
       {"model_manifest.json", "runner_manifest.json"}},
      {profile_with("o", "local_onnx", {}), {"model_manifest.json"}},
      {profile_with("r", "local_onnx", {"image_text", "text", "image", "image", "audio"}),
       {"model_manifest.json", "image_encoder.onnx", "preprocessor_config.json", "text_encoder.onnx", "tokenizer.json",
        "composed_encoder.onnx"}},
      {profile_with("t", "something_else", {"text", "text"}),
       {"model_manifest.json", "text_encoder.onnx", "tokenizer.json"}},
  };
  for (const auto& c : cases) EXPECT_EQ(required_model_files(c.profile), c.expected) << c.profile.id;

  // Ties the rules to the built-in catalogue. A new built-in profile that needs other files than
  // these five must get its own case here.
  for (const auto& profile : builtin_model_profiles()) {
    const Names expected =
        profile.id == "bge_vl_base" ? Names{"model_manifest.json", "runner_manifest.json"} : kFiveFiles;
    EXPECT_EQ(required_model_files(profile), expected) << profile.id;
  }
}

TEST(ModelFilesStatus, CountsOnlyRegularFilesReachedThroughLinksAsPresent) {
  TempDir models;
  const ModelProfile profile = profile_with("my.model", "local_onnx", {"text", "image"});
  // The dot in the id becomes an underscore in the folder name, matching the manifest address.
  const fs::path dir = models / "my_model";
  // Must come before the links, because creating a symlink does not create its parent folder.
  write_file(dir / "model_manifest.json", "{}");
  write_file(models / "elsewhere.onnx", "x");
  fs::create_symlink(models / "elsewhere.onnx", dir / "image_encoder.onnx");       // link to a file: present
  fs::create_directories(dir / "preprocessor_config.json");                        // a directory: missing
  fs::create_symlink(models / "gone.onnx", dir / "text_encoder.onnx");             // broken link: missing
  write_file(dir / "tokenizer.json", "{}");

  ModelFilesStatus status = model_files_status(models.path(), profile);
  EXPECT_EQ(status.model_assets_dir, dir.string());
  EXPECT_EQ(status.required_files, kFiveFiles);
  // Missing names keep the order of the required list.
  EXPECT_EQ(status.missing_files, (Names{"preprocessor_config.json", "text_encoder.onnx"}));

  auto checked = check_model_files(models.path(), profile);
  ASSERT_TRUE(std::holds_alternative<MissingModelFiles>(checked));
  EXPECT_EQ(std::get<MissingModelFiles>(checked).status, status);
}

TEST(ModelFilesStatus, ReportsEverythingMissingWithoutADirectoryAndNothingForCloudProfiles) {
  TempDir models;
  // No folder was created for this profile. That is reported as every required file missing, not
  // as an error.
  EXPECT_EQ(model_files_status(models.path(), profile_with("x", "local_onnx", {"image"})).missing_files,
            (Names{"model_manifest.json", "image_encoder.onnx", "preprocessor_config.json"}));
  ModelFilesStatus cloud = model_files_status(models.path(), profile_with("c", "cloud_api", {"text"}));
  EXPECT_TRUE(cloud.required_files.empty());
  EXPECT_TRUE(cloud.missing_files.empty());
}

TEST(CheckModelFiles, FillsExactlyThePathsOfTheRequiredFiles) {
  TempDir models;
  const fs::path onnx_dir = models / "siglip2_base";
  // One byte per file is enough, since the check looks at presence and not at content.
  for (const auto& name : kFiveFiles) write_file(onnx_dir / name, "x");
  const fs::path spike_dir = models / "bge_vl_base";
  write_file(spike_dir / "model_manifest.json", "{}");
  write_file(spike_dir / "runner_manifest.json", "{}");

  auto onnx = check_model_files(models.path(), profile_with("siglip2_base", "local_onnx", {"text", "image"}));
  ASSERT_TRUE(std::holds_alternative<ModelFileSet>(onnx));
  // The values are positional and do not follow the order of kFiveFiles: the text encoder comes
  // before the tokenizer and the preprocessor config is last. The empty slot belongs to a file
  // this profile does not require.
  const ModelFileSet expected{onnx_dir.string(),
                              (onnx_dir / "model_manifest.json").string(),
                              (onnx_dir / "image_encoder.onnx").string(),
                              (onnx_dir / "text_encoder.onnx").string(),
                              std::nullopt,
                              (onnx_dir / "tokenizer.json").string(),
                              (onnx_dir / "preprocessor_config.json").string()};
  EXPECT_EQ(std::get<ModelFileSet>(onnx), expected);

  auto spike = check_model_files(
      models.path(), profile_with("bge_vl_base", "local_onnx_or_local_torch_spike", {"text", "image", "image_text"}));
  ASSERT_TRUE(std::holds_alternative<ModelFileSet>(spike));
  // runner_manifest.json must exist for the check to succeed, but the set has no path for it; only
  // the folder and the model manifest are filled in.
  const ModelFileSet spike_expected{spike_dir.string(), (spike_dir / "model_manifest.json").string(), std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(std::get<ModelFileSet>(spike), spike_expected);
}

}  // namespace
}  // namespace qv::model_files
