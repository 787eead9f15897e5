// max_length from the local model manifest: clamping, defaults and the
// values that make the manifest unreadable.
#include "embedding/local_model_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::embedding {
namespace {

// A number that is present is clamped to 1..512, while an absent or null one, at either level,
// yields 64. An explicit 0 therefore becomes 1, not the default. The largest u64 must still parse
// before it is clamped to 512, and unrelated keys around the field are ignored.
TEST(LocalModelManifestTest, MaxLengthIsClampedAndDefaultsTo64) {
  struct Case {
    std::string json;
    std::size_t max_length;
  };
  const std::vector<Case> cases = {
      {R"({"text_encoder": {"max_length": 0}})", 1},
      {R"({"text_encoder": {"max_length": 513}})", 512},
      {R"({"text_encoder": {"max_length": 512}})", 512},
      {R"({"text_encoder": {"max_length": 77}})", 77},
      {R"({"text_encoder": {"max_length": 18446744073709551615}})", 512},
      {R"({})", 64},
      {R"({"text_encoder": null})", 64},
      {R"({"text_encoder": {}})", 64},
      {R"({"text_encoder": {"max_length": null}})", 64},
      {R"({"name": "x", "text_encoder": {"input": "ids", "max_length": 16}, "other": [1]})", 16},
  };
  for (const Case& c : cases) {
    auto got = read_manifest_max_length(c.json);
    // The assertion ends the test at the first failing case, so value() is reached only on
    // success.
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.error();
    EXPECT_EQ(got.value(), c.max_length) << c.json;
  }
}

// Negative, fractional and quoted numbers are errors rather than being clamped or defaulted, and a
// repeated key is refused even when both objects are empty.
TEST(LocalModelManifestTest, RefusesValuesThatAreNotNonNegativeIntegers) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Columns count from 1 and point at the first character of the offending value: the outer key,
  // colon and blank fill 17 columns, so 5 sits at 18, and the inner key takes 15 more, so -1
  // starts at 33.
  const std::vector<Case> cases = {
      {R"({"text_encoder": {"max_length": -1}})", "invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {R"({"text_encoder": {"max_length": 77.5}})",
       "invalid type: floating point `77.5`, expected u64 at line 1 column 33"},
      {R"({"text_encoder": {"max_length": "77"}})",
       "invalid type: string \"77\", expected u64 at line 1 column 33"},
      {R"({"text_encoder": 5})", "invalid type: integer `5`, expected struct TextEncoderManifest at line 1 column 18"},
      {R"({"text_encoder": {}, "text_encoder": {}})", "duplicate field `text_encoder` at line 1 column 38"},
      {R"({"text_encoder": })", "expected value at line 1 column 18"},
  };
  for (const Case& c : cases) {
    auto got = read_manifest_max_length(c.json);
    ASSERT_FALSE(got.ok()) << c.json;
    EXPECT_EQ(got.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace qv::embedding
