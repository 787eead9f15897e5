// Tests of typed JSON decoding: value descriptions, the typed getters and
// their failure texts, 32-bit float rounding, and the record reader's object
// and array forms.
#include "core/json_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace qv {
namespace {

// Values read without positions give the bare failure texts.
JsonValue bare(std::string_view text) {
  // With positions kept, the failure texts would end in " at line L column C" and each expected
  // string in the tables would need one.
  JsonReadOptions options;
  options.positions = JsonPositions::kOmit;
  auto parsed = parse_json(text, options);
  EXPECT_TRUE(parsed.ok()) << text;
  // A text that doesn't parse is reported above and replaced by a default value, so the remaining
  // rows of a table still run.
  return parsed.ok() ? std::move(parsed).value() : JsonValue();
}

// Flattens a result to one string, "ok " plus the value or the bare error text, so that getters of
// different types can share one table of expected strings.
template <typename T>
std::string outcome(const Result<T>& result) {
  if (!result.ok()) return result.error();
  std::ostringstream out;
  if constexpr (std::is_same_v<T, bool>) {
    out << (*result ? "true" : "false");
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // The brackets keep element borders and empty strings visible: ["a","a",""] becomes
    // "[a][a][]", where plain joining would give "aa".
    for (const std::string& s : *result) out << "[" << s << "]";
  } else {
    // A stream prints floating point with six significant digits by default, so f64 and f32 rows
    // need values that short, such as 0.5 or -0.25.
    out << *result;
  }
  return "ok " + out.str();
}

TEST(JsonDecodeTest, DescribesReceivedValues) {
  struct Case {
    std::string text;
    std::string description;
  };
  // A number counts as an integer only if it is written without fraction or exponent and fits 64
  // bits. So 1e3 is described as the float 1000.0, and 18446744073709551616, one above the
  // unsigned maximum, turns into a float with the shortest digits that identify it. Floats are
  // written out without an exponent, and whole ones keep ".0".
  const std::vector<Case> cases = {
      {"null", "unit value"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"2.5", "floating point `2.5`"},
      {"768.0", "floating point `768.0`"},
      {"1e3", "floating point `1000.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"1.5e-7", "floating point `0.00000015`"},
      {"0.1", "floating point `0.1`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {R"("10")", R"(string "10")"},
      {R"("")", R"(string "")"},
      {R"("say \"hi\"\\\n")", R"(string "say \"hi\"\\\n")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::describe(bare(c.text)), c.description) << c.text;
  }
}

TEST(JsonDecodeTest, TypedGettersAcceptTheirKindAndNameWhatTheyGot) {
  using Getter = std::function<std::string(const JsonValue&)>;
  // The getters are named variables because the table stores pointers to them, so they must
  // outlive it.
  const Getter u64 = [](const JsonValue& v) { return outcome(json::as_u64(v)); };
  const Getter u32 = [](const JsonValue& v) { return outcome(json::as_u32(v)); };
  const Getter i64 = [](const JsonValue& v) { return outcome(json::as_i64(v)); };
  const Getter f64 = [](const JsonValue& v) { return outcome(json::as_f64(v)); };
  const Getter f32 = [](const JsonValue& v) { return outcome(json::as_f32(v)); };
  const Getter boolean = [](const JsonValue& v) { return outcome(json::as_bool(v)); };
  const Getter text = [](const JsonValue& v) { return outcome(json::as_string(v)); };
  const Getter texts = [](const JsonValue& v) { return outcome(json::as_string_list(v)); };
  struct Case {
    const Getter* getter;
    std::string input;
    std::string expected;
  };
  // "invalid type" means the wrong kind of value, "invalid value" an integer outside the target's
  // range. Thus -1 as u64 is an invalid value, but 768.0 is an invalid type although it is whole.
  // For i64, 9223372036854775808 still fits an unsigned integer and is out of range, while
  // -9223372036854775809 fits no 64-bit integer, has become a float and fails by type. The float
  // getters accept integers. A list fails with the text of its first bad element.
  const std::vector<Case> cases = {
      {&u64, "0", "ok 0"},
      {&u64, "18446744073709551615", "ok 18446744073709551615"},
      {&u64, "18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {&u64, "-1", "invalid value: integer `-1`, expected u64"},
      {&u64, "-3", "invalid value: integer `-3`, expected u64"},
      {&u64, "1.5", "invalid type: floating point `1.5`, expected u64"},
      {&u64, "2.5", "invalid type: floating point `2.5`, expected u64"},
      {&u64, "768.0", "invalid type: floating point `768.0`, expected u64"},
      {&u64, "1e2", "invalid type: floating point `100.0`, expected u64"},
      {&u64, R"("10")", R"(invalid type: string "10", expected u64)"},
      {&u64, "null", "invalid type: unit value, expected u64"},
      {&u32, "4294967295", "ok 4294967295"},
      {&u32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {&u32, "-1", "invalid value: integer `-1`, expected u32"},
      {&u32, "true", "invalid type: boolean `true`, expected u32"},
      {&i64, "9223372036854775807", "ok 9223372036854775807"},
      {&i64, "-9223372036854775808", "ok -9223372036854775808"},
      {&i64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {&i64, "-9223372036854775809", "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {&i64, "[]", "invalid type: sequence, expected i64"},
      {&f64, "-2", "ok -2"},
      {&f64, "0.5", "ok 0.5"},
      {&f64, "{}", "invalid type: map, expected f64"},
      {&f32, "7", "ok 7"},
      {&f32, "-0.25", "ok -0.25"},
      {&f32, R"("1")", R"(invalid type: string "1", expected f32)"},
      {&f32, "null", "invalid type: unit value, expected f32"},
      {&boolean, "true", "ok true"},
      {&boolean, "false", "ok false"},
      {&boolean, "1", "invalid type: integer `1`, expected a boolean"},
      {&boolean, R"("true")", R"(invalid type: string "true", expected a boolean)"},
      {&text, R"("caf\u00e9")", "ok caf\xC3\xA9"},
      {&text, "null", "invalid type: unit value, expected a string"},
      {&text, "{\"a\":1}", "invalid type: map, expected a string"},
      {&text, "3", "invalid type: integer `3`, expected a string"},
      {&texts, "[]", "ok "},
      {&texts, R"(["a","a",""])", "ok [a][a][]"},
      {&texts, "{}", "invalid type: map, expected a sequence"},
      {&texts, R"("a")", R"(invalid type: string "a", expected a sequence)"},
      {&texts, R"(["a",1,null])", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((*c.getter)(bare(c.input)), c.expected) << c.input;
  }
}

TEST(JsonDecodeTest, OptionalValuesTakeNullAsNone) {
  // as_optional takes the getter for the inner value as an argument. Null gives a successful
  // result holding an empty optional, so success and presence are checked separately.
  auto none = json::as_optional(bare("null"), json::as_string);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto some = json::as_optional(bare(R"("x")"), json::as_string);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->value(), "x");
  // Anything other than null goes to the inner getter, whose failure text comes back unchanged and
  // doesn't mention that null was allowed.
  auto wrong = json::as_optional(bare("-3"), json::as_u64);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "invalid value: integer `-3`, expected u64");
}

TEST(JsonDecodeTest, FailureTextsNameThePositionOfValuesReadWithPositions) {
  // Lines and columns count from 1 and point at the value, not its key: in the second line the 5
  // stands after two spaces, "id" in quotes, a colon and a space, so at column 9. A missing field
  // has no value to point at, so it is given the position of the object.
  auto v = parse_json("{\n  \"id\": 5,\n  \"dim\": -1\n}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::as_string(*v->find("id")).error(), "invalid type: integer `5`, expected a string at line 2 column 9");
  EXPECT_EQ(json::as_u32(*v->find("dim")).error(), "invalid value: integer `-1`, expected u32 at line 3 column 10");
  EXPECT_EQ(json::missing_field("x", v->position()).message, "missing field `x` at line 1 column 1");
}

TEST(JsonDecodeTest, Float32RoundsTheWrittenTextOnce) {
  // 1.0000000596046448 lies just above the midpoint between 1 and the next
  // float, but its nearest double is that midpoint exactly; rounding through
  // double would give 1.
  auto once = json::as_f32(bare("1.0000000596046448"));
  ASSERT_TRUE(once.ok());
  // nextafter gives the float directly above 1, the correct result when the text is rounded in one
  // step.
  EXPECT_EQ(*once, std::nextafter(1.0f, 2.0f));

  struct Case {
    std::string text;
    float expected;
  };
  const float kInf = std::numeric_limits<float>::infinity();
  // Values too large for a float become infinity and tiny ones become zero; neither is an error.
  // Above 2^24 floats are 2 apart, so 16777217 lies halfway between 16777216 and 16777218, and
  // 16777219 halfway between 16777218 and 16777220. Ties go to the even mantissa, which rounds the
  // first down and the second up.
  const std::vector<Case> cases = {
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"1e39", kInf},
      {"-1e39", -kInf},
      {"1e300", kInf},
      {"1e-50", 0.0f},
      {"1.4e-45", std::numeric_limits<float>::denorm_min()},
      {"16777217", 16777216.0f},
      {"16777219", 16777220.0f},
  };
  for (const Case& c : cases) {
    auto value = json::as_f32(bare(c.text));
    ASSERT_TRUE(value.ok()) << c.text;
    EXPECT_EQ(*value, c.expected) << c.text;
  }
  // Underflow has to keep the sign. EXPECT_EQ could not show this, because -0.0f == 0.0f is true.
  auto negative_zero = json::as_f32(bare("-1e-50"));
  ASSERT_TRUE(negative_zero.ok());
  EXPECT_TRUE(std::signbit(*negative_zero));
  // Floats built in code have no text; narrowing still saturates.
  EXPECT_EQ(*json::as_f32(JsonValue::floating(1e300)), kInf);
  EXPECT_EQ(*json::as_f32(JsonValue::floating(-1e300)), -kInf);
}

TEST(JsonDecodeTest, EveryFloatTheWriterWritesReadsBackBitForBit) {
  // The fixed seed makes each run draw the same samples, so a failing index can be reproduced.
  std::mt19937 random(12345);
  // The listed values make sure of the edges, which random bits would rarely hit: both zeros, the
  // largest values, the smallest normal and the smallest subnormal.
  std::vector<float> samples = {0.0f, -0.0f, 1.0f, 0.1f, -3.5f, std::numeric_limits<float>::max(),
                                std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
                                -std::numeric_limits<float>::max()};
  while (samples.size() < 20000) {
    // Random bit patterns spread over all exponents, where evenly drawn values would nearly all be
    // large. Patterns for infinity and NaN are skipped because JSON has no number for them.
    std::uint32_t bits = random();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (std::isfinite(f)) samples.push_back(f);
  }
  JsonWriter writer;
  writer.begin_array();
  for (float f : samples) writer.value(f);
  writer.end_array();
  auto parsed = parse_json(writer.str());
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  auto floats = json::as_f32_list(*parsed);
  ASSERT_TRUE(floats.ok()) << floats.error();
  // The loop below indexes both lists with the same i, so a difference in length has to stop the
  // test first.
  ASSERT_EQ(floats->size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Comparing the bits tells -0.0 from 0.0, which == would treat as equal. Copying with memcpy
    // is the defined way to read a float's bits as an integer.
    std::uint32_t want, got;
    std::memcpy(&want, &samples[i], sizeof want);
    std::memcpy(&got, &(*floats)[i], sizeof got);
    // A fatal assertion stops at the first mismatch instead of reporting up to 20000 of them.
    ASSERT_EQ(got, want) << "sample " << i << " written as " << to_json_text(parsed->elements()[i]);
  }
}

TEST(JsonDecodeTest, ErrorFactoriesFormTheSharedTexts) {
  // The caller passes the whole phrase after "expected", including the count and the choice of
  // "element" or "elements".
  EXPECT_EQ(json::invalid_length(0, "struct FactoryResetOptions with 1 element").message,
            "invalid length 0, expected struct FactoryResetOptions with 1 element");
  EXPECT_EQ(json::duplicate_field("id").message, "duplicate field `id`");
  EXPECT_EQ(json::missing_field("status").message, "missing field `status`");
  // The wording depends on the number of known variants: one is named alone, two are joined by
  // "or", three or more follow "one of", and an empty list gets its own sentence. A position, as
  // in {1, 9}, is added at the end, and without one the text stops after the names.
  EXPECT_EQ(json::unknown_variant("Init", {"init"}).message, "unknown variant `Init`, expected `init`");
  EXPECT_EQ(json::unknown_variant("x", {"ok", "err"}).message, "unknown variant `x`, expected `ok` or `err`");
  EXPECT_EQ(json::unknown_variant("encode", {"init", "encode_image", "shutdown"}, {1, 9}).message,
            "unknown variant `encode`, expected one of `init`, `encode_image`, `shutdown` at line 1 column 9");
  EXPECT_EQ(json::unknown_variant("x", {}).message, "unknown variant `x`, there are no variants");
}

TEST(JsonDecodeTest, FindSingleMemberRefusesRepeatedKeys) {
  // The object is a named variable because the result is a pointer that is used after the call.
  // The later lookups pass temporaries, but they only test for null or an error and read nothing
  // through the pointer.
  const JsonValue message = bare(R"({"a":1,"type":"x"})");
  auto found = json::find_single_member(message, "type", "a message");
  ASSERT_TRUE(found.ok());
  ASSERT_NE(*found, nullptr);
  EXPECT_EQ((*found)->string_value(), "x");
  // An absent key is a success holding a null pointer, so callers must test both the result and
  // the pointer. Keys match by exact case, hence "Type" doesn't count as "type".
  auto absent = json::find_single_member(bare(R"({"Type":"x"})"), "type", "a message");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, nullptr);
  // Two members of the same name are refused rather than settled in favour of the first or last.
  auto twice = json::find_single_member(bare(R"({"type":"x","type":"y"})"), "type", "a message");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "duplicate field `type`");
  // The third argument is only used to say what was expected when the value isn't an object.
  auto not_object = json::find_single_member(bare("[1]"), "type", "a message");
  ASSERT_FALSE(not_object.ok());
  EXPECT_EQ(not_object.error(), "invalid type: sequence, expected a message");
}

// A record shaped like the folder-choice options: one optional text, then
// three required booleans.
struct FolderOptions {
  // Stays empty both when the key is absent and when its value is null; the two can't be told
  // apart afterwards.
  std::optional<std::string> strategy;
  bool skip = false;
  bool ignore_tiny = false;
  bool low_power = false;
};

// Decodes one value with a four-field reader and flattens the outcome to a string for the tables.
// Each handler writes into the local record by reference, so the record must live until read
// returns.
std::string read_folder_options(const JsonValue& value, json::RecordReadOptions options = {}) {
  FolderOptions out;
  json::RecordReader reader("AddLibraryOptions", options);
  // The order of these calls carries meaning: it decides which missing field is named first, and
  // it gives the fields their positions in the array form, where priorityStrategy is element 0 and
  // lowPowerMode element 3. Each handler hands its decoded result to assign, which passes on
  // either the value or the error.
  reader
      .optional("priorityStrategy",
                [&](const JsonValue& v) { return json::assign(out.strategy, json::as_optional(v, json::as_string)); })
      .required("skipDuplicates", [&](const JsonValue& v) { return json::assign(out.skip, json::as_bool(v)); })
      .required("ignoreTinyImages", [&](const JsonValue& v) { return json::assign(out.ignore_tiny, json::as_bool(v)); })
      .required("lowPowerMode", [&](const JsonValue& v) { return json::assign(out.low_power, json::as_bool(v)); });
  Status status = reader.read(value);
  // A failure may come after some handlers have already stored their values, so the record is
  // shown only when the whole read succeeded.
  if (!status.ok()) return status.error();
  // "-" stands for no strategy, and each bool prints as 1 or 0 in declaration order. "ok - 101"
  // therefore means skip on, ignore_tiny off and low_power on.
  return "ok " + out.strategy.value_or("-") + " " + std::to_string(out.skip) + std::to_string(out.ignore_tiny) +
         std::to_string(out.low_power);
}

TEST(JsonDecodeTest, RecordReaderDecodesObjectsByKey) {
  // Ascending key order makes the first reported error independent of how the text was written.
  // The default options, used further down, visit members as written.
  const json::RecordReadOptions sorted{json::MemberOrder::kAscendingKey, json::RecordForms::kObjectOrArray};
  struct Case {
    std::string input;
    std::string expected;
  };
  // Errors in members that are present come before missing fields: with priorityStrategy set to 5
  // and two required booleans absent, the wrong type is what gets reported. Only then are the
  // declared fields checked for absence, and an absent optional one is accepted.
  const std::vector<Case> cases = {
      {R"({"skipDuplicates":true,"ignoreTinyImages":false,"lowPowerMode":true})", "ok - 101"},
      {R"({"priorityStrategy":"recent","skipDuplicates":false,"ignoreTinyImages":true,"lowPowerMode":false})",
       "ok recent 010"},
      {R"({"priorityStrategy":null,"skipDuplicates":true,"ignoreTinyImages":true,"lowPowerMode":true})", "ok - 111"},
      // Unknown keys are skipped whatever their values, also nested garbage.
      {R"({"foo":[{"x":null}],"skipDuplicates":true,"ignoreTinyImages":true,"lowPowerMode":true,"bar":1.5})",
       "ok - 111"},
      {"{}", "missing field `skipDuplicates`"},
      // The first missing field in declaration order, not in key order.
      {R"({"ignoreTinyImages":true})", "missing field `skipDuplicates`"},
      {R"({"skipDuplicates":true,"ignoreTinyImages":true})", "missing field `lowPowerMode`"},
      // Keys match case-sensitively; a differently spelt key is skipped.
      {R"({"SkipDuplicates":true,"ignoreTinyImages":true,"lowPowerMode":true})", "missing field `skipDuplicates`"},
      // Visited in ascending key order: ignoreTinyImages < lowPowerMode.
      {R"({"lowPowerMode":1,"ignoreTinyImages":"x","skipDuplicates":true})",
       R"(invalid type: string "x", expected a boolean)"},
      {R"({"skipDuplicates":true,"ignoreTinyImages":true,"lowPowerMode":true,"skipDuplicates":false})",
       "duplicate field `skipDuplicates`"},
      // A repeated unknown key is no error.
      {R"({"x":1,"x":2,"skipDuplicates":true,"ignoreTinyImages":true,"lowPowerMode":true})", "ok - 111"},
      {R"({"priorityStrategy":5,"skipDuplicates":true})", "invalid type: integer `5`, expected a string"},
      {"true", "invalid type: boolean `true`, expected struct AddLibraryOptions"},
      {"null", "invalid type: unit value, expected struct AddLibraryOptions"},
      {R"("x")", R"(invalid type: string "x", expected struct AddLibraryOptions)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_folder_options(bare(c.input), sorted), c.expected) << c.input;
  }
  // In written order the member that comes first in the text fails first.
  EXPECT_EQ(read_folder_options(bare(R"({"lowPowerMode":1,"ignoreTinyImages":"x"})")),
            "invalid type: integer `1`, expected a boolean");
  // A duplicate is named before its value is looked at.
  EXPECT_EQ(read_folder_options(bare(R"({"lowPowerMode":true,"lowPowerMode":"x"})")),
            "duplicate field `lowPowerMode`");
}

TEST(JsonDecodeTest, RecordReaderDecodesArraysByPosition) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Array elements are matched to fields purely by position, so an optional field still takes a
  // slot, filled with null, and counts towards the 4 elements expected. Too many elements are
  // refused after the four fields have been decoded: in [null,true,false,"x",1] the "x" is
  // reported, not the length. The length given is that of the whole array, so two extra elements
  // give 6.
  const std::vector<Case> cases = {
      {R"([null,true,false,true])", "ok - 101"},
      {R"(["deep",false,false,false])", "ok deep 000"},
      {"[]", "invalid length 0, expected struct AddLibraryOptions with 4 elements"},
      {"[null,true]", "invalid length 2, expected struct AddLibraryOptions with 4 elements"},
      // Elements present are decoded before the length is judged.
      {R"([null,"x"])", R"(invalid type: string "x", expected a boolean)"},
      {"[null,true,false,true,1]", "invalid length 5, expected fewer elements in array"},
      {R"([null,true,false,true,"junk",{}])", "invalid length 6, expected fewer elements in array"},
      {R"([null,true,false,"x",1])", R"(invalid type: string "x", expected a boolean)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_folder_options(bare(c.input)), c.expected) << c.input;
  }
  // A one-field record says "element", not "elements".
  json::RecordReader single("FactoryResetOptions");
  // The handler keeps a reference to this variable, so it has to outlive every read through the
  // reader.
  bool include = false;
  single.required("includeModels", [&](const JsonValue& v) { return json::assign(include, json::as_bool(v)); });
  // One reader is used for three reads here. A failed read leaves nothing behind that would spoil
  // the next, so the valid array still succeeds.
  EXPECT_EQ(single.read(bare("[]")).error(), "invalid length 0, expected struct FactoryResetOptions with 1 element");
  EXPECT_EQ(single.read(bare("[true,false]")).error(), "invalid length 2, expected fewer elements in array");
  ASSERT_TRUE(single.read(bare("[true]")).ok());
  EXPECT_TRUE(include);
  // Records that accept only objects name the array as a sequence.
  json::RecordReader object_only("RemoteModelManifest", {json::MemberOrder::kWritten, json::RecordForms::kObjectOnly});
  std::string profile_id;
  object_only.required("profileId", [&](const JsonValue& v) { return json::assign(profile_id, json::as_string(v)); });
  // The array would have the right length and type for the one field, so only the object-only
  // setting can cause this failure, which is worded like any other wrong kind of value.
  EXPECT_EQ(object_only.read(bare(R"(["x"])")).error(), "invalid type: sequence, expected struct RemoteModelManifest");
}

TEST(JsonDecodeTest, RecordReaderNamesPositionsWhenTheValueHasThem) {
  // The record is nested and split over lines so that its members' positions differ from the start
  // of the text.
  auto value = parse_json("[1,\n {\"skipDuplicates\": true,\n  \"skipDuplicates\": false}]");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(read_folder_options(value->elements()[1]), "duplicate field `skipDuplicates` at line 3 column 21");
  auto missing = parse_json("  {\"skipDuplicates\": true}");
  ASSERT_TRUE(missing.ok());
  // A missing field is placed at the start of its object, here column 3 after two leading spaces.
  // Because skipDuplicates is present, the next required field in declaration order is named.
  EXPECT_EQ(read_folder_options(*missing), "missing field `ignoreTinyImages` at line 1 column 3");
  auto short_array = parse_json("[null]");
  ASSERT_TRUE(short_array.ok());
  // A wrong length belongs to the array as a whole, so its opening bracket gives the position, not
  // the last element read.
  EXPECT_EQ(read_folder_options(*short_array),
            "invalid length 1, expected struct AddLibraryOptions with 4 elements at line 1 column 1");
}

}  // namespace
}  // namespace qv
