/*
 * Pins down how a format is chosen from a path and the first bytes of a file, using only strings
 * and byte vectors, with no file on disk. path_extension splits the name, is_heic_path decides on
 * the extension alone, detect_format_from_signature looks at the content alone, and choose_format
 * combines content and extension. Each test walks the accepted forms and the near misses beside
 * them.
 */
#include "media/image_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::media {
namespace {

TEST(IsHeicPath, ChoosesTheHeifDecoderOnlyForHeicAndHeifExtensionsInAnyAsciiCase) {
  struct Case {
    std::string path;
    bool heic;
  };
  // The whole extension must match, so "a.hei" and "a.heics" both fail. A leading dot marks a
  // hidden file, not an extension, and a dot in a folder name does not count. The last case feeds
  // bytes outside ASCII to the case folding.
  const std::vector<Case> cases = {
      {"IMG_0001.HEIC", true},  {"a.heif", true},         {"x.Heif", true},      {"/lib/photo.hEiC", true},
      {"a.heics", false},       {"heic", false},          {"a.heic.png", false}, {".heic", false},
      {"dir.heic/photo", false}, {"a.hei", false},        {"a.", false},         {"a.\xff\xfe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_heic_path(c.path), c.heic) << c.path;
}

TEST(PathExtension, TakesTheTextAfterTheLastDotOfTheFileName) {
  EXPECT_EQ(path_extension("a/b.c/photo.tar.JPG"), "JPG");
  // A trailing dot gives an empty extension, which differs from having none (nullopt). Letter case
  // is kept, as "JPG" above shows, so comparing code must fold it.
  EXPECT_EQ(path_extension("archive."), "");
  EXPECT_EQ(path_extension("noext"), std::nullopt);
  EXPECT_EQ(path_extension(".hidden"), std::nullopt);
  EXPECT_EQ(path_extension("b.c/noext"), std::nullopt);
}

// Copies by the string's length, so zero bytes inside a signature survive.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(DetectFormat, RecognisesEachSignatureAndNothingElse) {
  struct Case {
    std::string head;
    std::optional<ImageFormat> format;
  };
  // Heads with zero bytes pass their length, because a plain literal would end at the first zero:
  // "II*\0" would shrink to three bytes. In RIFF files bytes 4 to 7 hold a length, so the name at
  // byte 8 has to decide.
  const std::vector<Case> cases = {
      {std::string("\xFF\xD8\xFF\xE0", 4), ImageFormat::kJpeg},
      {std::string("\x89PNG\r\n\x1A\n\0\0", 10), ImageFormat::kPng},
      {"GIF87a..", ImageFormat::kGif},
      {"GIF89a..", ImageFormat::kGif},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), ImageFormat::kWebp},
      {std::string("II*\0\x08\0\0\0", 8), ImageFormat::kTiff},
      {std::string("MM\0*\0\0\0\x08", 8), ImageFormat::kTiff},
      {std::string("II+\0\x08\0\0\0", 8), ImageFormat::kTiff},
      {std::string("BM\x36\0\0\0", 6), ImageFormat::kBmp},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},  // RIFF, but not WebP
      {std::string("\xFF\xD8", 2), std::nullopt},  // too short for JPEG
      {std::string("\0\0\0\x18" "ftypheic", 12), std::nullopt},  // HEIF is chosen by extension only
      {"", std::nullopt},
      {"hello world", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto head = bytes(c.head);
    EXPECT_EQ(detect_format_from_signature(head), c.format) << c.head;
  }
}

TEST(ChooseFormat, PrefersTheContentAndFallsBackToTheExtension) {
  const auto png_head = bytes(std::string("\x89PNG\r\n\x1A\n", 8));
  const auto unknown_head = bytes("not a picture");
  EXPECT_EQ(choose_format(png_head, "photo.jpg"), ImageFormat::kPng);
  EXPECT_EQ(choose_format(png_head, "no_extension"), ImageFormat::kPng);
  // Upper case shows that the extension is matched without regard to case.
  EXPECT_EQ(choose_format(unknown_head, "scan.TIFF"), ImageFormat::kTiff);
  EXPECT_EQ(choose_format(unknown_head, "a.jpeg"), ImageFormat::kJpeg);
  EXPECT_EQ(choose_format(unknown_head, "a.webp"), ImageFormat::kWebp);
  EXPECT_EQ(choose_format(unknown_head, "a.bmp"), ImageFormat::kBmp);
  EXPECT_EQ(choose_format(unknown_head, "a.gif"), ImageFormat::kGif);
  // HEIC is not offered here even by extension; is_heic_path has to pick it out separately.
  EXPECT_EQ(choose_format(unknown_head, "a.heic"), std::nullopt);
  EXPECT_EQ(choose_format(unknown_head, "a.avif"), std::nullopt);
  EXPECT_EQ(choose_format(unknown_head, "a"), std::nullopt);
}

}  // namespace
}  // namespace qv::media
