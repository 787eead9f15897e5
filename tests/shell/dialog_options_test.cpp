/*
 * Checks the way from the page's dialog options to the chooser and back. The options arrive as
 * JSON, and their file extensions become glob patterns that match in any letter case. The chosen
 * paths return as JSON whose form depends on whether several could be chosen.
 */
#include "shell/dialog_options.h"

#include <gtest/gtest.h>
#include <fnmatch.h>

namespace qv::shell {
namespace {

TEST(DialogOptions, ExtensionPatternsIgnoreCase) {
  EXPECT_EQ(case_insensitive_pattern("jpg"), "*.[jJ][pP][gG]");
  EXPECT_EQ(case_insensitive_pattern(".TIFF"), "*.[tT][iI][fF][fF]");
  // A digit has no case and stays bare, while the * below is put in brackets so that it matches
  // only a literal asterisk.
  EXPECT_EQ(case_insensitive_pattern("mp4"), "*.[mM][pP]4");
  EXPECT_EQ(case_insensitive_pattern("a*b"), "*.[aA][*][bB]");
  // The patterns as the chooser's glob matching sees them.
  const std::string pattern = case_insensitive_pattern("heic");
  for (const char* name : {"IMG_1.HEIC", "img_1.heic", "x.HeIc"}) {
    EXPECT_EQ(fnmatch(pattern.c_str(), name, 0), 0) << name;
  }
  // The pattern must cover the whole name and needs the dot, so neither "x.heic.txt" nor a bare
  // "heic" matches.
  for (const char* name : {"x.heif", "heic", "x.heic.txt"}) {
    EXPECT_NE(fnmatch(pattern.c_str(), name, 0), 0) << name;
  }
}

TEST(DialogOptions, ReadsThePagesOptions) {
  auto options = parse_dialog_options(
      R"({"title":"Choose a reference image","directory":false,"multiple":false,"canCreateDirectories":false,)"
      R"("filters":[{"name":"Images","extensions":["png","jpg","jpeg","webp","gif","bmp","tif","tiff","heic","heif"]}]})");
  ASSERT_TRUE(options.ok()) << options.error();
  EXPECT_EQ(options->title, "Choose a reference image");
  EXPECT_FALSE(options->directory);
  ASSERT_EQ(options->filters.size(), 1u);
  EXPECT_EQ(options->filters[0].name, "Images");
  EXPECT_EQ(options->filters[0].patterns.size(), 10u);
  EXPECT_EQ(options->filters[0].patterns[1], "*.[jJ][pP][gG]");

  auto folders = parse_dialog_options(R"({"title":"Folders","directory":true,"multiple":true})");
  ASSERT_TRUE(folders.ok());
  EXPECT_TRUE(folders->directory);
  EXPECT_TRUE(folders->multiple);

  // A wrong type is refused, not converted or ignored, and a filter without extensions is an error
  // too.
  for (std::string_view bad : {"[]", R"({"directory":"yes"})", R"({"title":3})", R"({"filters":{}})",
                               R"({"filters":[{"name":"x"}]})", R"({"filters":[{"name":"x","extensions":[1]}]})"}) {
    auto parsed = parse_dialog_options(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_TRUE(parsed.error().starts_with("invalid dialog options: ")) << parsed.error();
  }
}

TEST(DialogOptions, Answers) {
  DialogOptions one;
  DialogOptions several;
  several.multiple = true;
  EXPECT_EQ(dialog_answer_json(one, {}), "null");
  // No choice is null even where several were allowed, so the page never gets an empty list.
  EXPECT_EQ(dialog_answer_json(several, {}), "null");
  EXPECT_EQ(dialog_answer_json(one, {"/a \"b\""}), R"("/a \"b\"")");
  EXPECT_EQ(dialog_answer_json(several, {"/a", "/b"}), R"(["/a","/b"])");
}

}  // namespace
}  // namespace qv::shell
