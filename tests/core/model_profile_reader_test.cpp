// The strict reader of model profiles.
#include "core/records/model_profile_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_reader.h"
#include "core/model_catalogue.h"
#include "core/records/json_text.h"

namespace qv {
namespace {

// Reads `text` as JSON (positions off, so texts are bare) and then as a profile.
Result<ModelProfile> read_profile(const std::string& text) {
  QV_TRY(JsonValue value, parse_json(text, {.positions = JsonPositions::kOmit}));
  return deserialize_model_profile(value);
}

// Not valid JSON as it stands: %DIM% marks a place between two members and has to be replaced
// through bge_with() before parsing.
const std::string kBge =
    R"({"id":"bge_vl_base","providerType":"local_onnx_or_local_torch_spike","modelName":"BAAI/BGE-VL-base",)"
    R"("modelVersion":"base","displayName":"Advanced Composed Retrieval","role":"Image plus text composed search",)"
    R"("modalities":["text","image","image_text"],"enabledByDefault":false,%DIM%"licenseSummary":"MIT",)"
    R"("status":"research"})";

// Puts `dim_member` in place of the five characters of the marker, working on a copy. The text
// must be empty or end with a comma, because another member follows. It need not be the dimension:
// the cases below also slip in unknown keys and a second "id".
std::string bge_with(const std::string& dim_member) {
  std::string text = kBge;
  text.replace(text.find("%DIM%"), 5, dim_member);
  return text;
}

TEST(ModelProfileReaderTest, EveryBuiltInProfileReadsBackFromItsOwnJson) {
  for (const auto& profile : builtin_model_profiles()) {
    auto read = read_profile(to_json_text(profile));
    // Fatal, so the first profile that fails to read ends the test before *read is used.
    ASSERT_TRUE(read.ok()) << profile.id << ": " << read.error();
    EXPECT_EQ(*read, profile);
  }
  // Positions stay on here, which does no harm, as only the profiles and no error texts are
  // compared.
  JsonValue list = parse_json(to_json_text(builtin_model_profiles())).value();
  auto all = deserialize_model_profiles(list);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, builtin_model_profiles());
}

// Members are checked as they are met, and missing fields only afterwards: {"id":7} reports the
// wrong type although nearly all other fields are absent, while {} reports the missing id. Unknown
// keys are passed over whatever their value. For the dimension, an integer outside 0 to 4294967295
// is an invalid value, whereas 768.0 is an invalid type even though it is whole.
TEST(ModelProfileReaderTest, ObjectRulesForAbsentDuplicateUnknownAndMistypedKeys) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"dimension absent", bge_with(""), ""},
      {"dimension null", bge_with(R"("embeddingDim":null,)"), ""},
      {"dimension at the u32 limit", bge_with(R"("embeddingDim":4294967295,)"), ""},
      {"unknown key with an array value", bge_with(R"("extra":[1,{"a":[]}],)"), ""},
      {"key in another letter case is unknown", bge_with(R"("EmbeddingDim":"x",)"), ""},
      {"dimension too large", bge_with(R"("embeddingDim":4294967296,)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"dimension negative", bge_with(R"("embeddingDim":-1,)"), "invalid value: integer `-1`, expected u32"},
      {"dimension as float", bge_with(R"("embeddingDim":768.0,)"),
       "invalid type: floating point `768.0`, expected u32"},
      {"dimension as text", bge_with(R"("embeddingDim":"10",)"), "invalid type: string \"10\", expected u32"},
      {"id twice", bge_with(R"("id":"again",)"), "duplicate field `id`"},
      {"flag as text", R"({"enabledByDefault":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"modalities not strings", R"({"modalities":["text",1]})", "invalid type: integer `1`, expected a string"},
      {"id as number", R"({"id":7})", "invalid type: integer `7`, expected a string"},
      {"empty object", "{}", "missing field `id`"},
      {"not an object", "\"profile\"", "invalid type: string \"profile\", expected struct ModelProfile"},
  };
  for (const Case& c : cases) {
    auto read = read_profile(c.json);
    // An empty string stands for success, so one comparison serves the cases that read and those
    // that fail.
    EXPECT_EQ(read.ok() ? "" : read.error(), c.error) << c.name;
  }
  // Absent and null both pass in the table; here the absent dimension is shown to leave the
  // optional empty, and the largest u32 to arrive unchanged.
  EXPECT_EQ(read_profile(bge_with("")).value().embedding_dim, std::nullopt);
  EXPECT_EQ(read_profile(bge_with(R"("embeddingDim":4294967295,)")).value().embedding_dim, 4294967295u);
}

TEST(ModelProfileReaderTest, TheFirstMissingFieldInDeclarationOrderIsNamed) {
  // Ten of the eleven fields; embeddingDim is left out because a profile may lack it.
  const char* const required[] = {"id", "providerType", "modelName", "modelVersion", "displayName", "role",
                                  "modalities", "enabledByDefault", "licenseSummary", "status"};
  for (const char* key : required) {
    JsonValue value = parse_json(bge_with(""), {.positions = JsonPositions::kOmit}).value();
    auto& members = value.members();
    // Removing the member from the parsed tree gives a profile that lacks exactly one key, without
    // cutting up JSON text. The document is parsed anew in each turn, so removals do not add up.
    std::erase_if(members, [key](const JsonMember& m) { return m.key == key; });
    auto read = deserialize_model_profile(value);
    ASSERT_FALSE(read.ok()) << key;
    EXPECT_EQ(read.error(), std::string("missing field `") + key + "`");
  }
  // With several missing, the earliest in declaration order wins.
  auto read = read_profile(R"({"status":"x","role":"r"})");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "missing field `id`");
}

// In the array form the place alone decides the field, in declaration order. The optional
// dimension, ninth, must then be given as null: ten values are refused. An extra value is refused
// as well, unlike an unknown key in an object.
TEST(ModelProfileReaderTest, AnArrayOfElevenValuesIsAProfileAndOtherLengthsNameTheEleven) {
  const std::string eleven =
      R"(["p","local_onnx","m","v","d","r",["text"],true,null,"l","active"])";
  auto read = read_profile(eleven);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, (ModelProfile{"p", "local_onnx", "m", "v", "d", "r", {"text"}, true, std::nullopt, "l", "active"}));

  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"(["p","local_onnx","m","v","d","r",["text"],true,null,"l"])",
       "invalid length 10, expected struct ModelProfile with 11 elements"},
      {R"(["p","local_onnx","m","v","d","r",["text"],true,null,"l","active","extra"])",
       "invalid length 12, expected struct ModelProfile with 11 elements"},
      {"[]", "invalid length 0, expected struct ModelProfile with 11 elements"},
  };
  for (const Case& c : cases) {
    auto bad = read_profile(c.json);
    EXPECT_EQ(bad.ok() ? "" : bad.error(), c.error) << c.json;
  }
}

TEST(ModelProfileReaderTest, AListStopsAtItsFirstFailingElement) {
  // The first element is good, the second has an id of the wrong type, and the third lacks fields.
  // The message of the second shows that the third did not decide the result.
  JsonValue list = parse_json("[" + bge_with("") + R"(,{"id":1},{"id":"x"}])", {.positions = JsonPositions::kOmit}).value();
  auto read = deserialize_model_profiles(list);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "invalid type: integer `1`, expected a string");
}

TEST(ModelProfileReaderTest, KeysMatchFieldsExactlyAndCaseSensitively) {
  EXPECT_EQ(match_model_profile_field("id"), ModelProfileField::kId);
  EXPECT_EQ(match_model_profile_field("embeddingDim"), ModelProfileField::kEmbeddingDim);
  EXPECT_EQ(match_model_profile_field("status"), ModelProfileField::kStatus);
  EXPECT_EQ(match_model_profile_field("Status"), std::nullopt);
  // The name of the C++ member is not accepted, only the JSON key; a key without a match gives an
  // empty optional, not an error.
  EXPECT_EQ(match_model_profile_field("embedding_dim"), std::nullopt);
  EXPECT_EQ(match_model_profile_field(""), std::nullopt);
}

}  // namespace
}  // namespace qv
