/*
 * Checks three small functions that work on their arguments alone, without a catalogue: the kind
 * inferred from a file name, the default tags, and the score made from a bm25 rank.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "catalogue/asset_rows.h"

namespace qv::catalogue {
namespace {

TEST(InferAssetKind, TakesTheFirstMatchingRowOfTheLowerCasedName) {
  struct Case {
    const char* file_name;
    const char* kind;
  };
  // The order of the kinds decides, not the position in the name: "rug by the sofa" is a chair,
  // and "stone rug" is marble.
  const Case cases[] = {
      {"armchair.jpg", "chair"},        {"SOFA_grey.PNG", "chair"},
      {"desk LAMP.heic", "lamp"},       {"Skylight.webp", "lamp"},
      {"Marble-top.tif", "marble"},     {"stone wall.jpg", "marble"},
      {"walnut wood.jpg", "wood"},      {"OAK floor.png", "wood"},
      {"jute rug.jpg", "rug"},          {"Carpet.JPG", "rug"},
      {"kitchen.jpg", "room"},          {"", "room"},
      {"oak chair.jpg", "chair"},       {"stone rug.jpg", "marble"},
      {"lamp on oak table.jpg", "lamp"}, {"rug by the sofa.png", "chair"},
      // Only Unicode lower-casing turns U+212A KELVIN SIGN into "k": "oak".
      {"OA\xE2\x84\xAA.png", "wood"},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_asset_kind(c.file_name), c.kind) << c.file_name;
}

TEST(DefaultAssetTags, AddsTheLowerCasedExtensionWhenPresent) {
  EXPECT_EQ(default_asset_tags("JPG"), (std::vector<std::string>{"discovered", "jpg"}));
  EXPECT_EQ(default_asset_tags("heic"), (std::vector<std::string>{"discovered", "heic"}));
  EXPECT_EQ(default_asset_tags(""), (std::vector<std::string>{"discovered"}));
  EXPECT_EQ(default_asset_tags("\xC3\x89PS"), (std::vector<std::string>{"discovered", "\xC3\xA9ps"}));  // ÉPS
}

TEST(KeywordMatchScore, MapsBm25IntoTheUnitIntervalGrowingWithTheMatch) {
  struct Case {
    double bm25;
    float score;
  };
  // With s = -bm25 the finite matches expect s / (1 + s): 3 / 4 for -3, and 0.25 / 1.25 = 0.2 for
  // -0.25. For minus infinity that quotient would be NaN, yet 1 is expected.
  const Case cases[] = {
      {0.0, 0.0f},
      {2.5, 0.0f},  // a positive bm25 is no match strength
      {-1.0, 0.5f},
      {-3.0, 0.75f},
      {-0.25, 0.2f},
      {std::numeric_limits<double>::quiet_NaN(), 0.0f},
      {-std::numeric_limits<double>::infinity(), 1.0f},
      {std::numeric_limits<double>::infinity(), 0.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(keyword_match_score(c.bm25), c.score) << c.bm25;
  EXPECT_LT(keyword_match_score(-1.0), keyword_match_score(-1.5));
  // 20 / 21 is about 0.95, so a strong finite match stays below 1.
  EXPECT_LT(keyword_match_score(-20.0), 1.0f);
}

}  // namespace
}  // namespace qv::catalogue
