#include "shell/image_scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using qv::testing::TempDir;
using qv::testing::write_file;

TEST(ImageUrlPath, DecodesSegmentsAndRefusesTricks) {
  EXPECT_EQ(*decode_image_url_path("/home/u/thumbnails/a%20b%23c%3F.jpg"), "/home/u/thumbnails/a b#c?.jpg");
  EXPECT_EQ(*decode_image_url_path("/t/%E6%A4%85%E5%AD%90.jpg"), "/t/\xE6\xA4\x85\xE5\xAD\x90.jpg");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"", "image path is not absolute"},
      {"relative/x.jpg", "image path is not absolute"},
      {"/a/../etc/passwd", "image path has a relative segment"},
      {"/a/%2E%2E/etc/passwd", "image path has a relative segment"},
      {"/a/./b.jpg", "image path has a relative segment"},
      {"/a/..", "image path has a relative segment"},
      {"/a%2Fb.jpg", "image path has an encoded separator"},
      {"/a%2fb.jpg", "image path has an encoded separator"},
      {"/a%5Cb.jpg", "image path has an encoded separator"},
      {"/a\\b.jpg", "image path has a backslash"},
      {"/a%00.jpg", "image path has a control character"},
      {"/a%0A.jpg", "image path has a control character"},
      {"/a%ZZ.jpg", "image path has a malformed escape"},
      {"/a%4", "image path has a malformed escape"},
      {"/a%FF%FE.jpg", "image path is not valid UTF-8"},
      {"/" + std::string(4100, 'a'), "image path too long"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_image_url_path(c.path);
    ASSERT_FALSE(decoded.ok()) << c.path;
    EXPECT_EQ(decoded.error(), c.error) << c.path;
  }
  const std::string odd = "/t/a b#c?d%e\xE6\xA4\x85.jpg";
  EXPECT_EQ(*decode_image_url_path(encode_image_url_path(odd)), odd);
}

class ImageScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thumbnails = dir.path() / "data" / "thumbnails";
    write_file(thumbnails / "a1.jpg", "thumb-a1");
    write_file(thumbnails / "sub" / "a2.jpg", "thumb-a2");
    write_file(dir.path() / "data" / "quorvel.sqlite3", "catalogue");
    write_file(dir.path() / "home" / "secret.txt", "secret");
    write_file(dir.path() / "home" / "picked.png", "picked");
  }
  TempDir dir;
  fs::path thumbnails;
};

TEST_F(ImageScopeTest, ServesThumbnailsOnly) {
  ImageScope scope({thumbnails});
  auto thumb = scope.read((thumbnails / "a1.jpg").string());
  ASSERT_TRUE(thumb.ok()) << thumb.error();
  EXPECT_EQ(thumb->bytes, "thumb-a1");
  EXPECT_EQ(scope.read((thumbnails / "sub" / "a2.jpg").string())->bytes, "thumb-a2");

  // Beside the thumbnails (the catalogue), the home folder, the system.
  for (const fs::path& outside : {dir.path() / "data" / "quorvel.sqlite3", dir.path() / "home" / "secret.txt",
                                  fs::path("/etc/passwd")}) {
    auto read = scope.read(outside.string());
    ASSERT_FALSE(read.ok()) << outside;
    EXPECT_EQ(read.error(), "image outside the allowed folders: " + outside.string());
  }
  // A folder whose name only starts like the root.
  write_file(dir.path() / "data" / "thumbnails-evil" / "x.jpg", "x");
  EXPECT_FALSE(scope.read((dir.path() / "data" / "thumbnails-evil" / "x.jpg").string()).ok());
}

TEST_F(ImageScopeTest, BelowTheRootsOnlyPicturesAreServed) {
  ImageScope scope({thumbnails});
  for (const char* name : {"notes.txt", "catalogue.sqlite3", "page.html", "drawing.svg", "noextension", "a1.jpg.txt"}) {
    write_file(thumbnails / name, "not a picture");
    auto read = scope.read((thumbnails / name).string());
    ASSERT_FALSE(read.ok()) << name;
    EXPECT_EQ(read.error(), "image is not a picture: " + (thumbnails / name).string());
  }
  for (const char* name : {"b.JPG", "c.jpeg", "d.png", "e.WebP", "f.gif"}) {
    write_file(thumbnails / name, "picture");
    EXPECT_TRUE(scope.read((thumbnails / name).string()).ok()) << name;
  }
  // A link named like a picture is judged by the file it resolves to.
  fs::create_symlink(thumbnails / "notes.txt", thumbnails / "notes.jpg");
  EXPECT_FALSE(scope.read((thumbnails / "notes.jpg").string()).ok());
  // A reference image the user picked is served whatever its name.
  write_file(dir.path() / "home" / "picked.heic", "heic");
  ASSERT_TRUE(scope.allow_file(dir.path() / "home" / "picked.heic").ok());
  EXPECT_TRUE(scope.read((dir.path() / "home" / "picked.heic").string()).ok());
}

TEST_F(ImageScopeTest, FollowsLinksToTheirRealTarget) {
  ImageScope scope({thumbnails});
  fs::create_symlink(dir.path() / "home" / "secret.txt", thumbnails / "link.jpg");
  fs::create_directory_symlink(dir.path() / "home", thumbnails / "homelink");
  auto via_file_link = scope.read((thumbnails / "link.jpg").string());
  ASSERT_FALSE(via_file_link.ok());
  EXPECT_EQ(via_file_link.error(), "image outside the allowed folders: " + (thumbnails / "link.jpg").string());
  EXPECT_FALSE(scope.read((thumbnails / "homelink" / "secret.txt").string()).ok());
  // A lexical ".." out of the root is resolved before the check.
  EXPECT_FALSE(scope.read((thumbnails / ".." / "quorvel.sqlite3").string()).ok());
  // A link inside the root to a file inside the root is fine.
  fs::create_symlink(thumbnails / "a1.jpg", thumbnails / "alias.jpg");
  EXPECT_EQ(scope.read((thumbnails / "alias.jpg").string())->bytes, "thumb-a1");
}

TEST_F(ImageScopeTest, MissingDirectoriesAndOddFiles) {
  ImageScope scope({thumbnails});
  auto missing = scope.read((thumbnails / "nope.jpg").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "image not found: " + (thumbnails / "nope.jpg").string());
  auto folder = scope.read((thumbnails / "sub").string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "image is not a regular file: " + (thumbnails / "sub").string());
  ASSERT_EQ(::mkfifo((thumbnails / "fifo.jpg").c_str(), 0600), 0);
  EXPECT_EQ(scope.read((thumbnails / "fifo.jpg").string()).error(),
            "image is not a regular file: " + (thumbnails / "fifo.jpg").string());
  write_file(thumbnails / "big.jpg", std::string(100, 'x'));
  EXPECT_EQ(scope.read((thumbnails / "big.jpg").string(), 99).error(),
            "image too large: " + (thumbnails / "big.jpg").string());
  auto long_path = scope.read((thumbnails / std::string(5000, 'a')).string());
  EXPECT_FALSE(long_path.ok());

  // A root that does not exist yet starts serving once it does.
  ImageScope later({dir.path() / "later"});
  EXPECT_FALSE(later.read((dir.path() / "later" / "x.jpg").string()).ok());
  write_file(dir.path() / "later" / "x.jpg", "x");
  EXPECT_TRUE(later.read((dir.path() / "later" / "x.jpg").string()).ok());
}

TEST_F(ImageScopeTest, APickedReferenceImageIsAllowedAlone) {
  ImageScope scope({thumbnails});
  const fs::path picked = dir.path() / "home" / "picked.png";
  EXPECT_FALSE(scope.read(picked.string()).ok());
  ASSERT_TRUE(scope.allow_file(picked).ok());
  EXPECT_EQ(scope.read(picked.string())->bytes, "picked");
  EXPECT_FALSE(scope.read((dir.path() / "home" / "secret.txt").string()).ok());
  EXPECT_FALSE(scope.allow_file(dir.path() / "home" / "missing.png").ok());
}

}  // namespace
}  // namespace qv::shell
