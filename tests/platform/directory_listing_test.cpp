// Folder listings with entry kinds, on real folders.
#include "platform/directory_listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using qv::testing::TempDir;
using qv::testing::write_file;

TEST(DirectoryListingTest, ReportsKindsWithoutFollowingLinks) {
  TempDir dir;
  write_file(dir / "file.jpg", "12345");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "folder", dir / "folder-link");
  fs::create_symlink(dir / "file.jpg", dir / "file-link.jpg");
  // A FIFO is neither file, folder nor link, so its .jpg name must not make it a regular file.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0644), 0);

  auto opened = open_directory(dir.path().string(), false);
  ASSERT_TRUE(opened.ok()) << opened.error();
  // Listing takes over the opened folder, hence the move; opened is not used again.
  auto listed = list_directory(std::move(opened).value());
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::pair<std::string, EntryKind>> kinds;
  for (const DirectoryEntry& entry : *listed) kinds.emplace_back(entry.name, entry.kind);
  // The order of a folder's entries is not defined, so sort by name: "file-link.jpg" comes before
  // "file.jpg" because '-' sorts before '.'. The full comparison also shows that "." and ".." are
  // left out.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::pair<std::string, EntryKind>>{
                       {"file-link.jpg", EntryKind::kSymlink},
                       {"file.jpg", EntryKind::kRegularFile},
                       {"folder", EntryKind::kDirectory},
                       {"folder-link", EntryKind::kSymlink},
                       {"pipe.jpg", EntryKind::kOther},
                   }));
  const auto file = std::find_if(listed->begin(), listed->end(), [](const auto& e) { return e.name == "file.jpg"; });
  EXPECT_EQ(file->size, 5u);
  // A separate stat call gives the expected time, compared in whole seconds.
  struct stat info;
  ASSERT_EQ(::stat((dir / "file.jpg").c_str(), &info), 0);
  EXPECT_EQ(file->modified.tv_sec, info.st_mtim.tv_sec);
}

TEST(DirectoryListingTest, OpeningFollowsALinkOnlyWhenAsked) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(open_directory((dir / "link").string(), true).ok());
  auto refused = open_directory((dir / "link").string(), false);
  ASSERT_FALSE(refused.ok());
  // rfind from position 0 tests for a prefix: the error must begin with the path and a colon,
  // while the text after it is left open.
  EXPECT_EQ(refused.error().rfind((dir / "link").string() + ": ", 0), 0u) << refused.error();

  write_file(dir / "plain", "x");
  // Asking to follow links does not help when the path is a plain file or is absent.
  EXPECT_FALSE(open_directory((dir / "plain").string(), true).ok());
  EXPECT_FALSE(open_directory((dir / "absent").string(), true).ok());
}

}  // namespace
}  // namespace qv::platform
