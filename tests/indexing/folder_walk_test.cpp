// The walk of one library root over real folder trees.
#include "indexing/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/ids.h"
#include "support/temp_dir.h"
#include "support/unreadable.h"

namespace qv::indexing {
namespace {

namespace fs = std::filesystem;
using qv::testing::TempDir;
using qv::testing::set_mtime;
using qv::testing::write_file;

// Keeps the order in which the walk recorded the files, so a test may check that order on the
// result directly.
std::vector<std::string> relative_paths(const WalkOutcome& outcome) {
  std::vector<std::string> paths;
  for (const FoundFile& file : outcome.files) paths.push_back(file.relative_path);
  return paths;
}

// The file system decides the order in which a folder is listed, so tests that care only about
// which files were found compare through this. It works on its own copy and leaves the caller's
// list as it was.
std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

TEST(FolderWalkTest, RecordsSupportedRegularFilesWithTheirTexts) {
  TempDir dir;
  const fs::path root = dir / "Library";
  // The size and the upper-case ending both matter below: 1234 bytes become the first half of the
  // signature, and the extension is expected as "jpg" while the file name keeps "JPG".
  write_file(root / "Oak Chair.JPG", std::string(1234, 'x'));
  write_file(root / "rooms" / "lamp.png", "png");
  write_file(root / "rooms" / "notes.txt", "not a picture");
  // An empty file is still expected among the results, as is the lamp whose content is just the
  // text "png": the walk goes by the name's ending and not by the content.
  write_file(root / "rooms" / "deep" / "rug.webp", "");
  set_mtime(root / "Oak Chair.JPG", 1'700'000'000);

  auto walked = walk_library(root.string(), {});
  ASSERT_TRUE(walked.ok()) << walked.error();
  // Sorting is by byte value, so the capital O comes before the small r, and "rooms/deep" before
  // "rooms/lamp".
  EXPECT_EQ(sorted(relative_paths(*walked)), (std::vector<std::string>{"Oak Chair.JPG", "rooms/deep/rug.webp",
                                                                         "rooms/lamp.png"}));
  EXPECT_EQ(walked->read_errors, 0u);
  EXPECT_FALSE(walked->truncated);
  const auto chair = std::find_if(walked->files.begin(), walked->files.end(),
                                  [](const FoundFile& f) { return f.file_name == "Oak Chair.JPG"; });
  // Must end the test when the file is absent, since the lines below dereference the iterator.
  ASSERT_NE(chair, walked->files.end());
  EXPECT_EQ(chair->path, (root / "Oak Chair.JPG").string());
  EXPECT_EQ(chair->extension, "jpg");
  EXPECT_EQ(chair->file_size, 1234);
  EXPECT_EQ(chair->signature, "1234:1700000000");
  EXPECT_EQ(chair->modified_at_fs, std::optional<std::string>("1700000000"));
}

TEST(FolderWalkTest, RootWithTrailingSlashGivesTheSameRelativePaths) {
  TempDir dir;
  write_file(dir / "lib" / "a" / "b.jpg", "x");
  // The extra slash must neither cost the relative path its first letter nor leave a slash in
  // front of it, and the full path must not contain a double slash.
  auto walked = walk_library((dir / "lib").string() + "/", {});
  ASSERT_TRUE(walked.ok());
  ASSERT_EQ(walked->files.size(), 1u);
  EXPECT_EQ(walked->files[0].relative_path, "a/b.jpg");
  EXPECT_EQ(walked->files[0].path, (dir / "lib").string() + "/a/b.jpg");
}

TEST(FolderWalkTest, SkipsHiddenNamesLinksAndSpecialFiles) {
  TempDir dir;
  const fs::path root = dir / "lib";
  const fs::path outside = dir / "outside";
  write_file(root / "kept.jpg", "x");
  write_file(root / ".hidden.jpg", "x");
  write_file(root / ".cache" / "inside.jpg", "x");
  write_file(outside / "elsewhere.jpg", "x");
  // Following this link would record elsewhere.jpg from outside the root, and following the next
  // one would record kept.jpg a second time.
  fs::create_symlink(outside, root / "linked-folder");
  fs::create_symlink(root / "kept.jpg", root / "linked-file.jpg");
  fs::create_symlink(root / "nowhere.jpg", root / "dangling.jpg");
  // The pipe has a picture's ending, so only its file type can keep it out.
  ASSERT_EQ(::mkfifo((root / "pipe.jpg").c_str(), 0644), 0);

  auto walked = walk_library(root.string(), {});
  ASSERT_TRUE(walked.ok());
  EXPECT_EQ(relative_paths(*walked), std::vector<std::string>{"kept.jpg"});
  // Passing over an entry is not a failure to read, and that holds for the link whose target does
  // not exist too.
  EXPECT_EQ(walked->read_errors, 0u);
}

TEST(FolderWalkTest, RootThatIsALinkIsWalked) {
  TempDir dir;
  write_file(dir / "real" / "a.jpg", "x");
  fs::create_symlink(dir / "real", dir / "alias");
  auto walked = walk_library((dir / "alias").string(), {});
  ASSERT_TRUE(walked.ok());
  ASSERT_EQ(walked->files.size(), 1u);
  // A link is followed when it is the root itself, unlike links found below a root. The recorded
  // path keeps the spelling the caller gave and is not resolved to "real".
  EXPECT_EQ(walked->files[0].path, (dir / "alias" / "a.jpg").string());
}

TEST(FolderWalkTest, ExcludedFoldersAreNotWalkedWhateverTheirSpelling) {
  TempDir dir;
  const fs::path root = dir / "Library";
  write_file(root / "chair.jpg", "jpg");
  write_file(root / "App Data" / "thumbnails" / "asset-1.jpg", "jpg");
  write_file(root / "App Data" / "catalogue.png", "png");
  write_file(root / "rooms" / "lamp.png", "png");
  // The link lies beside the root, so the walk never meets it as an entry. It only serves as a
  // second spelling of the excluded folder.
  fs::create_directory_symlink(root / "App Data", dir / "data link");
  struct Case {
    const char* what;
    std::vector<std::string> excluded;
    // Written in sorted order, because it is compared with the sorted result.
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"nothing excluded", {}, {"App Data/catalogue.png", "App Data/thumbnails/asset-1.jpg", "chair.jpg", "rooms/lamp.png"}},
      {"the data folder by its own path", {(root / "App Data").string()}, {"chair.jpg", "rooms/lamp.png"}},
      {"the data folder through a link, and a folder that is gone",
       {(dir / "data link").string() + "/", (dir / "gone").string()},
       {"chair.jpg", "rooms/lamp.png"}},
      {"a folder below the root and the root itself", {(root / "rooms").string(), root.string()}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WalkOptions options;
    options.excluded_folders = c.excluded;
    auto walked = walk_library(root.string(), options);
    ASSERT_TRUE(walked.ok()) << walked.error();
    EXPECT_EQ(sorted(relative_paths(*walked)), c.found);
    // An excluded folder that does not exist, and a root that is itself excluded, are no read
    // errors either.
    EXPECT_EQ(walked->read_errors, 0u);
  }
}

TEST(FolderWalkTest, DepthFirstWithOwnEntriesBeforeSubfolders) {
  TempDir dir;
  const fs::path root = dir / "lib";
  write_file(root / "top.jpg", "x");
  write_file(root / "a" / "a1.jpg", "x");
  write_file(root / "a" / "inner" / "a2.jpg", "x");
  write_file(root / "b" / "b1.jpg", "x");
  auto walked = walk_library(root.string(), {});
  ASSERT_TRUE(walked.ok());
  const auto paths = relative_paths(*walked);
  // Two orders are allowed: top, a1, a2, b1 or top, b1, a1, a2. A walk level by level could put b1
  // between a1 and a2.
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], "top.jpg");  // the root's own files come before any subfolder's
  // Whichever of a and b was listed last is walked first and whole: a's inner
  // folder directly follows a's own file.
  const auto a1 = std::find(paths.begin(), paths.end(), "a/a1.jpg") - paths.begin();
  EXPECT_EQ(paths[static_cast<std::size_t>(a1) + 1], "a/inner/a2.jpg");
}

// A lossy text of such a name would be a path that cannot be opened, and two
// names differing only in their invalid bytes would share it.
TEST(FolderWalkTest, NamesThatAreNotUtf8AreSkippedAndTheirFolderNotedOnce) {
  TempDir dir;
  const fs::path root = dir / "lib";
  write_file(root / "caf\xe9.jpg", "x");
  write_file(root / "a\xff.jpg", "x");
  write_file(root / "a\xfe.jpg", "x");
  write_file(root / "note\xff.txt", "x");  // not a picture: not worth a word
  // The folder's own name is invalid, so it counts once against the root and the picture inside it
  // is neither recorded nor counted.
  write_file(root / "\xff" / "in.png", "x");
  write_file(root / "sub" / "b\xfe.png", "x");
  write_file(root / "sub" / "ok.png", "x");
  auto walked = walk_library(root.string(), {});
  ASSERT_TRUE(walked.ok());
  EXPECT_EQ(relative_paths(*walked), std::vector<std::string>{"sub/ok.png"});
  std::vector<InvalidNames> noted = walked->invalid_names;
  // The notes come in walking order, which depends on the listing. The root's path is a prefix of
  // its subfolder's, so it sorts first.
  std::sort(noted.begin(), noted.end(), [](const auto& a, const auto& b) { return a.folder < b.folder; });
  // The root's four are the three pictures and the invalid folder; the text file is left out.
  EXPECT_EQ(noted, (std::vector<InvalidNames>{{root.string(), 4}, {(root / "sub").string(), 1}}));
  EXPECT_EQ(walked->read_errors, 0u);
}

TEST(FolderWalkTest, FileDatedBefore1970HasNoModifiedTime) {
  TempDir dir;
  write_file(dir / "lib" / "old.jpg", "12345");
  // One day before the epoch. The signature then keeps its colon with nothing after it: five bytes
  // give "5:".
  set_mtime(dir / "lib" / "old.jpg", -86'400);
  auto walked = walk_library((dir / "lib").string(), {});
  ASSERT_TRUE(walked.ok());
  ASSERT_EQ(walked->files.size(), 1u);
  EXPECT_EQ(walked->files[0].signature, "5:");
  EXPECT_EQ(walked->files[0].modified_at_fs, std::nullopt);
}

TEST(FolderWalkTest, StopsAtTheLimitAndReportsEachRecordedFile) {
  TempDir dir;
  for (int i = 0; i < 5; ++i) write_file(dir / "lib" / (std::to_string(i) + ".jpg"), "x");
  write_file(dir / "lib" / "skip.txt", "x");

  // There are exactly five pictures, so a limit of 5 is reached without anything being cut off,
  // while 4 leaves one out. The text file must not make the first case look truncated.
  for (const std::uint64_t limit : {5u, 4u}) {
    std::vector<std::uint64_t> reported;
    WalkOptions options;
    options.file_limit = limit;
    // The callback gets the running total including the file just recorded, so a limit of 4
    // reports 1, 2, 3, 4.
    options.on_recorded = [&](std::uint64_t count) { reported.push_back(count); };
    auto walked = walk_library((dir / "lib").string(), options);
    ASSERT_TRUE(walked.ok());
    EXPECT_EQ(walked->files.size(), limit);
    EXPECT_EQ(walked->truncated, limit < 5) << limit;
    std::vector<std::uint64_t> expected;
    for (std::uint64_t i = 1; i <= limit; ++i) expected.push_back(i);
    EXPECT_EQ(reported, expected);
  }
}

TEST(FolderWalkTest, CheckpointRunsPerFolderAndEntryAndItsFailureEndsTheWalk) {
  TempDir dir;
  write_file(dir / "lib" / "a.jpg", "x");
  write_file(dir / "lib" / "sub" / "b.jpg", "x");
  int calls = 0;
  WalkOptions options;
  options.checkpoint = [&]() -> Status {
    ++calls;
    return {};
  };
  ASSERT_TRUE(walk_library((dir / "lib").string(), options).ok());
  // The folders are lib and sub, the entries a.jpg, sub and b.jpg; sub counts in both roles.
  EXPECT_EQ(calls, 5);  // two folders, three entries

  // Unlike a folder that cannot be read, which is only counted, a failing checkpoint makes the
  // whole walk fail, with its message passed on unchanged.
  options.checkpoint = []() -> Status { return fail("indexing control lock poisoned"); };
  auto walked = walk_library((dir / "lib").string(), options);
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error(), "indexing control lock poisoned");
}

TEST(FolderWalkTest, MissingRootIsOneReadError) {
  TempDir dir;
  auto walked = walk_library((dir / "absent").string(), {});
  // The walk still succeeds, so a caller has to look at read_errors to tell a missing root from an
  // empty one.
  ASSERT_TRUE(walked.ok());
  EXPECT_EQ(walked->read_errors, 1u);
  EXPECT_TRUE(walked->files.empty());
}

// The walk runs in a child process for which the locked folder is really
// unreadable (as root, permissions alone would not stop it).
TEST(FolderWalkTest, UnreadableFolderCountsAsOneReadErrorAndTheRestIsRecorded) {
  TempDir dir;
  const fs::path root = dir / "lib";
  write_file(root / "a.jpg", "x");
  write_file(root / "locked" / "hidden.jpg", "x");
  write_file(root / "open" / "b.jpg", "x");
  fs::permissions(dir.path(), fs::perms::all);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    fs::permissions(entry.path(), fs::perms::all);
  }
  // Has to follow the loop, which would otherwise open this folder again or be unable to enter it.
  fs::permissions(root / "locked", fs::perms::none);
  const int result = qv::testing::run_where_unreadable(root / "locked", [&] {
    auto walked = walk_library(root.string(), {});
    if (!walked.ok()) return 100;
    // Packs both counts into the one number the child hands back: 10 * 1 + 2 = 12. Had the locked
    // folder been readable, three files and no error would give 3.
    return static_cast<int>(10 * walked->read_errors + walked->files.size());
  });
  if (result == qv::testing::kPermissionNotEnforced) GTEST_SKIP() << "a folder's read permission cannot be taken away here";
  EXPECT_EQ(result, 12);  // one read error, two files
}

}  // namespace
}  // namespace qv::indexing
