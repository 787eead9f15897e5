/*
 * Installs models from a resources folder into a models folder and checks what is copied, kept or
 * replaced. A folder with a model_manifest.json is handled as one unit: equal manifests restore
 * missing files and leave the rest, while a different or absent installed manifest replaces the
 * whole folder. Files outside such a folder are copied when the target lacks them. The tests ship
 * a tree into resources_, may prepare models_, run install() and read the result; a second
 * install() in the same test shows what a later run does to existing files.
 */
#include "model_files/shipped_models.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv::model_files {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class ShippedModels : public ::testing::Test {
 protected:
  // Shipped paths lie below "models" in the resources, while installed paths have no such level.
  fs::path shipped(const std::string& relative) const { return resources_ / "models" / relative; }
  fs::path installed(const std::string& relative) const { return models_ / relative; }
  Status install() const { return install_shipped_models(resources_.path(), models_.path()); }

  // The encoder's text carries the manifest's, so "v1" gives "encoder-v1" and a test can tell
  // which version a file came from. The vocabulary is the same in each version and covers a
  // subfolder.
  void ship_model(const std::string& dir, const std::string& manifest) const {
    write_file(shipped(dir + "/model_manifest.json"), manifest);
    write_file(shipped(dir + "/image_encoder.onnx"), "encoder-" + manifest);
    write_file(shipped(dir + "/sub/vocab.txt"), "vocab");
  }

  TempDir resources_;
  TempDir models_;
};

TEST_F(ShippedModels, WithoutAShippedModelsFolderSucceedAndCreateNothing) {
  ASSERT_TRUE(install().ok());
  EXPECT_TRUE(fs::is_empty(models_.path()));
}

TEST_F(ShippedModels, CopyAFreshModelThenOnlyRestoreMissingFilesWhenManifestsAreEqual) {
  ship_model("siglip2_base", "v1");
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(read_file(installed("siglip2_base/image_encoder.onnx")), "encoder-v1");
  EXPECT_EQ(read_file(installed("siglip2_base/sub/vocab.txt")), "vocab");

  // One file is deleted, one edited and one added, so the second run shows that a restore touches
  // the deleted one alone.
  fs::remove(installed("siglip2_base/sub/vocab.txt"));
  write_file(installed("siglip2_base/image_encoder.onnx"), "changed by the user");
  write_file(installed("siglip2_base/extra.bin"), "mine");
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(read_file(installed("siglip2_base/sub/vocab.txt")), "vocab");
  EXPECT_EQ(read_file(installed("siglip2_base/image_encoder.onnx")), "changed by the user");
  EXPECT_EQ(read_file(installed("siglip2_base/extra.bin")), "mine");
}

TEST_F(ShippedModels, ReplaceTheInstalledModelWhenManifestsDifferOrItHasNone) {
  ship_model("a", "v2");
  ship_model("b", "v1");
  // Both manifests are two bytes long, so a comparison by size would miss the change.
  write_file(installed("a/model_manifest.json"), "v1");  // one byte differs
  write_file(installed("a/image_encoder.onnx"), "encoder-v1");
  write_file(installed("a/only-here.bin"), "old");
  write_file(installed("b/image_encoder.onnx"), "no manifest here");
  write_file(installed("b/only-here.bin"), "old");

  ASSERT_TRUE(install().ok());
  // Files the shipped model lacks must go: the folder is replaced, not merged.
  for (const char* dir : {"a", "b"}) {
    EXPECT_FALSE(fs::exists(installed(std::string(dir) + "/only-here.bin"))) << dir;
  }
  EXPECT_EQ(read_file(installed("a/model_manifest.json")), "v2");
  EXPECT_EQ(read_file(installed("a/image_encoder.onnx")), "encoder-v2");
  EXPECT_EQ(read_file(installed("b/image_encoder.onnx")), "encoder-v1");
}

TEST_F(ShippedModels, FindNestedModelsAndCopyLooseFilesOnlyOnce) {
  ship_model("family/generation/deep_model", "v1");
  write_file(shipped("README.txt"), "first");
  write_file(shipped("family/notes.txt"), "first");
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(read_file(installed("family/generation/deep_model/image_encoder.onnx")), "encoder-v1");
  EXPECT_EQ(read_file(installed("README.txt")), "first");

  // Loose files have no manifest to show a new version, so the installed text stays even though
  // the shipped one changed.
  write_file(shipped("README.txt"), "second");
  write_file(shipped("family/notes.txt"), "second");
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(read_file(installed("README.txt")), "first");
  EXPECT_EQ(read_file(installed("family/notes.txt")), "first");
}

TEST_F(ShippedModels, SkipSymbolicLinksInTheShippedTree) {
  TempDir outside;
  write_file(outside / "secret.txt", "do not copy");
  // The manifest would make this folder count as a model if the link were followed.
  write_file(outside / "linked_model/model_manifest.json", "v1");
  ship_model("real", "v1");
  fs::create_directories(shipped(""));
  fs::create_symlink(outside / "secret.txt", shipped("link.txt"));
  fs::create_symlink(outside / "linked_model", shipped("linked_model"));
  fs::create_symlink(outside / "secret.txt", shipped("real/link-inside.txt"));

  ASSERT_TRUE(install().ok());
  EXPECT_TRUE(fs::exists(installed("real/model_manifest.json")));
  // symlink_status looks at the entry itself; a plain exists(path) follows links and would miss a
  // copied link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(installed("link.txt"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(installed("linked_model"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(installed("real/link-inside.txt"))));
}

TEST_F(ShippedModels, EndWithTheSystemErrorWhenATargetFolderCannotBeCreated) {
  // An installed file without a manifest where a model goes is simply replaced ...
  ship_model("replaced", "v1");
  write_file(installed("replaced"), "a file where the model directory should go");
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(read_file(installed("replaced/model_manifest.json")), "v1");

  // ... but a file where a plain folder goes ends the installation.
  write_file(shipped("family/nested_model/model_manifest.json"), "v1");
  // No manifest lies in family itself, so it is a plain folder on the way to nested_model and the
  // file in its place is not replaced.
  write_file(installed("family"), "in the way");
  Status nested = install();
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error(), std::make_error_code(std::errc::not_a_directory).message());

  const fs::path file_models = models_ / "not-a-folder";
  write_file(file_models, "x");
  Status failed = install_shipped_models(resources_.path(), file_models);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), std::make_error_code(std::errc::not_a_directory).message());
}

}  // namespace
}  // namespace qv::model_files
