// Deleting the files of purged assets: whatever thumbnail paths the catalogue
// holds, only entries directly in the real thumbnails folder are removed, and
// a link there goes as a link.
#include "app/data_folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using qv::testing::TempDir;
using qv::testing::write_file;

TEST(PurgeAssetFiles, DeletesOnlyEntriesDirectlyInsideTheThumbnailsFolder) {
  TempDir dir;
  const fs::path thumbs = dir / "thumbnails";
  write_file(thumbs / "asset-1.jpg", "t");
  write_file(thumbs / "sub" / "asset-2.jpg", "t");
  write_file(dir / "precious.jpg", "p");
  fs::create_symlink(dir / "precious.jpg", thumbs / "link.jpg");
  fs::create_directories(thumbs / "folder.jpg");

  DatabaseStatus status;
  status.app_data_dir = dir.path().string();
  status.thumbnails_dir = thumbs.string();
  status.vector_store_dir = (dir / "vectors").string();
  vectors::VectorStore store(dir / "vectors");

  catalogue::LibraryFiles files;
  files.asset_ids = {"asset-1"};
  files.thumbnail_paths = {
      "",
      thumbs.string(),
      thumbs.string() + "/",
      (dir / "precious.jpg").string(),
      thumbs.string() + "/../precious.jpg",
      "thumbnails/asset-1.jpg",  // relative: names nothing we own
      (thumbs / "sub" / "asset-2.jpg").string(),
      (thumbs / "folder.jpg").string(),
      (thumbs / "link.jpg").string(),
      (thumbs / "asset-1.jpg").string(),
      (thumbs / "gone.jpg").string(),
  };
  purge_asset_files(status, store, files);

  EXPECT_FALSE(fs::exists(thumbs / "asset-1.jpg"));
  EXPECT_FALSE(fs::is_symlink(thumbs / "link.jpg"));
  EXPECT_TRUE(fs::exists(dir / "precious.jpg"));
  EXPECT_TRUE(fs::exists(thumbs / "sub" / "asset-2.jpg"));
  EXPECT_TRUE(fs::is_directory(thumbs / "folder.jpg"));
  EXPECT_TRUE(fs::is_directory(thumbs));
}

}  // namespace
}  // namespace qv::app
