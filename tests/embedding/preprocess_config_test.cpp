// Reading the image preprocessing settings: every entry falls back to its own
// default when missing or of another form, and numbers are rounded to f32.
#include "embedding/preprocess_config.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/json_reader.h"

namespace qv::embedding {
namespace {

// Each case sends JSON text through parse_json and preprocess_config_from_json, then compares the
// resulting settings as one object with an expected one. A table row therefore also checks the
// entries its JSON leaves out. The last test goes one level lower and calls read_color_triple on a
// parsed value. The helper records a parse failure but does not stop there, so its callers must
// pass well-formed JSON.
PreprocessConfig read(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.ok()) << text;
  return preprocess_config_from_json(value.value());
}

PreprocessConfig with(std::uint32_t w, std::uint32_t h) {
  PreprocessConfig c;
  c.width = w;
  c.height = h;
  return c;
}

TEST(PreprocessConfigTest, EachEntryTakesItsValueOrItsOwnDefault) {
  const PreprocessConfig defaults;
  PreprocessConfig clip = defaults;
  clip.image_mean = {0.48145466F, 0.4578275F, 0.40821073F};
  PreprocessConfig integers = defaults;
  integers.image_std = {1.0F, 2.0F, 3.0F};
  PreprocessConfig no_rescale = defaults;
  no_rescale.do_rescale = false;
  PreprocessConfig unit_factor = defaults;
  unit_factor.rescale_factor = 1.0F;
  PreprocessConfig later_key = defaults;
  later_key.do_normalize = false;

  struct Case {
    std::string json;
    PreprocessConfig expected;
  };
  // Width and height fall back separately: -1 beside 4294967295 gives 224 x 4294967295, and
  // 4294967296, one past the 32-bit range, gives 224 while the 0 beside it is kept. A colour
  // triple is taken whole or not at all, so one string among three numbers restores all three
  // defaults. Of two equal keys the later one counts.
  const std::vector<Case> cases = {
      {R"({})", defaults},
      {R"([1, 2, 3])", defaults},
      {R"(null)", defaults},
      {R"({"size": {"shortest_edge": 384}})", defaults},
      {R"({"size": {"width": 384, "height": 256}})", with(384, 256)},
      {R"({"size": {"width": 224.0, "height": 300}})", with(224, 300)},
      {R"({"size": {"width": -1, "height": 4294967295}})", with(224, 4294967295u)},
      {R"({"size": {"width": 4294967296, "height": 0}})", with(224, 0)},
      {R"({"size": {"width": "384"}})", defaults},
      {R"({"image_mean": [0.48145466, 0.4578275, 0.40821073]})", clip},
      {R"({"image_mean": [0.1, 0.2]})", defaults},
      {R"({"image_mean": [0.1, 0.2, 0.3, 0.4]})", defaults},
      {R"({"image_mean": [0.1, "0.2", 0.3]})", defaults},
      {R"({"image_std": [1, 2, 3]})", integers},
      {R"({"rescale_factor": 1})", unit_factor},
      {R"({"rescale_factor": "0.5"})", defaults},
      {R"({"do_rescale": false})", no_rescale},
      {R"({"do_normalize": 0})", defaults},
      {R"({"do_normalize": true, "do_normalize": false})", later_key},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.json), c.expected) << c.json;
}

TEST(PreprocessConfigTest, DefaultsAreSquare224WithHalfMeanAndDeviationAndScaleOneOver255) {
  const PreprocessConfig c;
  EXPECT_EQ(c.width, 224u);
  EXPECT_EQ(c.height, 224u);
  EXPECT_EQ(c.image_mean, (std::array<float, 3>{0.5F, 0.5F, 0.5F}));
  EXPECT_EQ(c.image_std, (std::array<float, 3>{0.5F, 0.5F, 0.5F}));
  // The quotient is formed in double and rounded to float once; the comparison is exact, with no
  // tolerance.
  EXPECT_EQ(c.rescale_factor, static_cast<float>(1.0 / 255.0));
  EXPECT_TRUE(c.do_rescale);
  EXPECT_TRUE(c.do_normalize);
}

TEST(PreprocessConfigTest, ColourTriplesRoundTheWrittenDecimalOnceToF32) {
  // Tiny magnitudes round to zero and huge ones to infinity, as an f32 must;
  // neither is refused here (the encoder's output checks catch what matters).
  auto value = parse_json(R"({"m": [0.48145466, 1e-50, 1e50]})");
  ASSERT_TRUE(value.ok());
  const auto triple = read_color_triple(value.value(), "m");
  ASSERT_TRUE(triple.has_value());
  EXPECT_EQ((*triple)[0], 0.48145466F);
  // The smallest positive f32 is about 1.4e-45 and the largest finite one about 3.4e38, so 1e-50
  // and 1e50 fall outside at either end.
  EXPECT_EQ((*triple)[1], 0.0F);
  EXPECT_TRUE(std::isinf((*triple)[2]));
  // An absent key gives an empty optional, which stays distinct from a triple of zeros.
  EXPECT_FALSE(read_color_triple(value.value(), "absent").has_value());
}

}  // namespace
}  // namespace qv::embedding
