// Making and deleting thumbnail files, on real pictures.
#include "indexing/thumbnail_files.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "indexing/thumbnail_test_images.h"
#include "media/image_file.h"
#include "media/test_images.h"
#include "support/temp_dir.h"

namespace qv::indexing {
namespace {

namespace fs = std::filesystem;
using qv::testing::TempDir;
using qv::testing::write_file;
using qv::testing::write_test_jpeg;

// Compares the extension exactly, case included, and does not look into subfolders. An empty
// folder gives true, so callers must know that something was written there.
bool only_final_files_in(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".jpg") return false;
  }
  return true;
}

// The longer side becomes 320 in both directions, so small pictures are enlarged: 200x100 is
// scaled by 1.6 to 320x160, and 4000x3000 by 0.08 to 320x240. For 1x5000 the width would come to
// 0.064 and is held at 1 pixel.
TEST(ThumbnailFilesTest, FitsWithin320KeepingTheAspectRatio) {
  TempDir dir;
  struct Case {
    std::uint32_t w, h, thumb_w, thumb_h;
  };
  const Case cases[] = {{200, 100, 320, 160}, {4000, 3000, 320, 240}, {1, 5000, 1, 320},
                        {3000, 4000, 240, 320}, {1, 1, 320, 320},       {320, 320, 320, 320}};
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h);
    // The upper-case extension makes each case also check that the source's extension is matched
    // without regard to case.
    const fs::path source = dir / "src" / (name + ".JPG");
    write_test_jpeg(source, c.w, c.h);
    const fs::path thumb = dir / "thumbs" / (name + ".jpg");
    fs::create_directories(thumb.parent_path());
    auto made = generate_thumbnail(source, thumb);
    ASSERT_TRUE(made.ok()) << name << ": " << made.error();
    EXPECT_EQ(*made, (media::ImageSize{c.thumb_w, c.thumb_h})) << name;
    // The returned size is only a report; decoding the file again checks what was really written.
    auto reread = media::open_image_file(thumb);
    ASSERT_TRUE(reread.ok()) << reread.error();
    EXPECT_EQ(reread->size, (media::ImageSize{c.thumb_w, c.thumb_h})) << name;
    EXPECT_EQ(reread->layout, media::ChannelLayout::kRgb);
  }
  EXPECT_TRUE(only_final_files_in(dir / "thumbs"));
}

// Every pixel has alpha 0 over a stored colour of 200, 30, 30. Blending with a background would
// replace that colour entirely, so finding it in the thumbnail shows that alpha is dropped and not
// applied.
TEST(ThumbnailFilesTest, TransparentPixelsKeepTheirStoredColours) {
  TempDir dir;
  media::testing::PngSpec spec;
  spec.width = 4;
  spec.height = 4;
  spec.colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
  for (int i = 0; i < 16; ++i) spec.rows.insert(spec.rows.end(), {200, 30, 30, 0});
  media::testing::write_png(dir / "clear.png", spec);
  auto made = generate_thumbnail(dir / "clear.png", dir / "clear.jpg");
  ASSERT_TRUE(made.ok()) << made.error();
  auto reread = media::open_image_file(dir / "clear.jpg");
  ASSERT_TRUE(reread.ok());
  // The 4x4 source becomes 320x320, so this is row 160, column 160 at three bytes a pixel: (160 *
  // 320 + 160) * 3 = 154080.
  const std::size_t centre = (std::size_t{160} * reread->size.width + 160) * 3;
  // JPEG is lossy, hence a tolerance instead of an exact match.
  EXPECT_NEAR(reread->pixels[centre], 200, 6);
  EXPECT_NEAR(reread->pixels[centre + 1], 30, 6);
  EXPECT_NEAR(reread->pixels[centre + 2], 30, 6);
}

TEST(ThumbnailFilesTest, RefusalsAndDecoderFailures) {
  TempDir dir;
  // This file and "noext" hold a valid JPEG, so their refusal can only come from the name.
  write_test_jpeg(dir / "photo.avif", 8, 8);
  write_test_jpeg(dir / "noext", 8, 8);
  write_file(dir / "empty.jpg", "");
  write_test_jpeg(dir / "whole.jpg", 64, 64);
  std::string cut = qv::testing::read_file(dir / "whole.jpg");
  // Keeps the first third of a valid JPEG, so the decoder starts on real data and runs out of it.
  write_file(dir / "cut.jpg", cut.substr(0, cut.size() / 3));
  media::testing::write_bytes(dir / "huge.png", media::testing::png_header_only(60'000, 60'000));

  struct Case {
    std::string name;
    std::string error_start;
  };
  const Case cases[] = {
      {"photo.avif", kUnsupportedThumbnailFormat},
      {"noext", kUnsupportedThumbnailFormat},
      {"absent.jpg", "No such file or directory"},
      {"empty.jpg", "failed to"},
      {"cut.jpg", "failed to decode image"},
      // Declares 3.6 billion pixels in a few dozen bytes: refused by the
      // decoder's pixel cap before anything of that size is allocated.
      {"huge.png", "failed to decode image"},
  };
  for (const Case& c : cases) {
    auto made = generate_thumbnail(dir / c.name, dir / "out" / (c.name + ".jpg"));
    ASSERT_FALSE(made.ok()) << c.name;
    // rfind at position 0 is a prefix test, which leaves room for details after the fixed start of
    // the message.
    EXPECT_EQ(made.error().rfind(c.error_start, 0), 0u) << c.name << ": " << made.error();
    EXPECT_FALSE(fs::exists(dir / "out" / (c.name + ".jpg"))) << c.name;
  }
  // The table checks only the general start of the message; this looks further in for the cause,
  // so that another decoding failure cannot pass for the pixel cap.
  auto huge = generate_thumbnail(dir / "huge.png", dir / "huge.jpg");
  EXPECT_NE(huge.error().find("too large"), std::string::npos) << huge.error();
}

TEST(ThumbnailFilesTest, WrongExtensionIsDecodedByItsContent) {
  TempDir dir;
  media::testing::PngSpec spec;
  spec.width = 2;
  spec.height = 1;
  // One row of two RGB pixels; the 2x1 picture is scaled by 160 to 320x160.
  spec.rows = {10, 20, 30, 40, 50, 60};
  media::testing::write_png(dir / "really-a-png.jpg", spec);
  auto made = generate_thumbnail(dir / "really-a-png.jpg", dir / "t.jpg");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, (media::ImageSize{320, 160}));
}

TEST(ThumbnailFilesTest, SourceSizeLimitIs100MiB) {
  TempDir dir;
  write_test_jpeg(dir / "at-limit.jpg", 16, 16);
  // Bytes after the end-of-image marker are ignored by the decoder; the file
  // is sparse, so this costs no disk.
  fs::resize_file(dir / "at-limit.jpg", kThumbnailSourceMaxBytes);
  // A source of exactly the limit is still accepted.
  auto made = generate_thumbnail(dir / "at-limit.jpg", dir / "a.jpg");
  ASSERT_TRUE(made.ok()) << made.error();

  fs::copy_file(dir / "at-limit.jpg", dir / "over.jpg");
  // The picture data is the same as in the accepted file, so the one added byte is the only reason
  // for the refusal.
  fs::resize_file(dir / "over.jpg", kThumbnailSourceMaxBytes + 1);
  auto refused = generate_thumbnail(dir / "over.jpg", dir / "o.jpg");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kThumbnailSourceTooLarge);
}

// The two sources have swapped sides, giving 320x160 and then 160x320, so the size read back tells
// which of the two thumbnails is in the file.
TEST(ThumbnailFilesTest, ALaterThumbnailReplacesTheFile) {
  TempDir dir;
  write_test_jpeg(dir / "wide.jpg", 200, 100);
  write_test_jpeg(dir / "tall.jpg", 100, 200);
  ASSERT_TRUE(generate_thumbnail(dir / "wide.jpg", dir / "asset-1.jpg").ok());
  ASSERT_TRUE(generate_thumbnail(dir / "tall.jpg", dir / "asset-1.jpg").ok());
  auto reread = media::open_image_file(dir / "asset-1.jpg");
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->size, (media::ImageSize{160, 320}));
}

}  // namespace
}  // namespace qv::indexing
