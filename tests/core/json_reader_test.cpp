// Tests of the strict JSON reader: accepted documents, every parse failure
// text with its position, numbers at the edges of their ranges, strings,
// nesting limits and round trips through the JSON writer.
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/json_writer.h"

namespace qv {
namespace {

// EXPECT_TRUE is not fatal, so after a failed parse the calling test goes on with a default-built
// JsonValue. Tests that then call an accessor tied to one kind check the kind first where a wrong
// one would matter.
JsonValue parse_ok(std::string_view text, const JsonReadOptions& options = {}) {
  auto parsed = parse_json(text, options);
  EXPECT_TRUE(parsed.ok()) << "input: " << text << "\nerror: " << (parsed.ok() ? "" : parsed.error());
  // value() is reached on success only; the other branch gives the caller something to hold once
  // the failure has been recorded.
  return parsed.ok() ? std::move(parsed).value() : JsonValue();
}

// Returns the failure text, or the value written back as JSON after "parsed: " when the input was
// accepted. A wrongly accepted input therefore shows up as a readable mismatch in EXPECT_EQ, and
// error() is not called on a good result. It reads with the default options, so the default depth
// limit applies to its callers.
std::string parse_error(std::string_view text) {
  auto parsed = parse_json(text);
  if (parsed.ok()) return "parsed: " + to_json_text(*parsed);
  return parsed.error();
}

TEST(JsonReaderTest, ReadsEveryKindOfValue) {
  struct Case {
    std::string text;
    JsonValue expected;
  };
  // Expected floats are built from doubles, so "-2.5E+2" has to equal floating(-250.0): equality
  // goes by the number and not by the spelling that the reader keeps. "-0" has neither fraction
  // nor exponent and reads as the integer 0, without its sign.
  const std::vector<Case> cases = {
      {" \t\r\n null \r\n", JsonValue::null()},
      {"true", JsonValue::boolean(true)},
      {"false", JsonValue::boolean(false)},
      {"0", JsonValue::integer(0)},
      {"-0", JsonValue::integer(0)},
      {"42", JsonValue::integer(42)},
      {"-17", JsonValue::integer(-17)},
      {"1.5", JsonValue::floating(1.5)},
      {"-2.5E+2", JsonValue::floating(-250.0)},
      {"1e2", JsonValue::floating(100.0)},
      {"768.0", JsonValue::floating(768.0)},
      {"\"\"", JsonValue::string("")},
      {"[]", JsonValue::array()},
      {"{}", JsonValue::object()},
      {"[1,[true,null],{\"k\":\"v\"}]",
       JsonValue::array({JsonValue::integer(1),
                         JsonValue::array({JsonValue::boolean(true), JsonValue::null()}),
                         JsonValue::object({{"k", JsonValue::string("v")}})})},
      {"{ \"a\" : [ ] , \"b\" : { } }",
       JsonValue::object({{"a", JsonValue::array()}, {"b", JsonValue::object()}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ok(c.text), c.expected) << c.text;
  }
}

// A fraction or an exponent makes a number a float even when its value is whole, as in 5.0 or 5e0.
// Without them the sign and the range decide: up to 2^64-1 is kUnsigned, down to -2^63 is
// kNegative, and integers beyond either end become floats and do not fail.
TEST(JsonReaderTest, TellsIntegersFromFloatsByHowTheyAreWritten) {
  struct Case {
    std::string text;
    JsonKind kind;
  };
  const std::vector<Case> cases = {
      {"5", JsonKind::kUnsigned},           {"-5", JsonKind::kNegative},
      {"5.0", JsonKind::kFloat},            {"5e0", JsonKind::kFloat},
      {"5E0", JsonKind::kFloat},            {"-0.0", JsonKind::kFloat},
      {"18446744073709551615", JsonKind::kUnsigned},
      {"18446744073709551616", JsonKind::kFloat},  // beyond u64: no wrap-around
      {"-9223372036854775808", JsonKind::kNegative},
      {"-9223372036854775809", JsonKind::kFloat},  // beyond i64
      {"100000000000000000000000000000", JsonKind::kFloat},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ok(c.text).kind(), c.kind) << c.text;
  }
  // Each integer kind has its own accessor and width: unsigned_value() gives the full 64 unsigned
  // bits, negative_value() a signed 64-bit number. The two limits are checked exactly, since a
  // detour through double would round 2^64-1 up to 2^64.
  EXPECT_EQ(parse_ok("18446744073709551615").unsigned_value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_ok("9223372036854775807").unsigned_value(),
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(parse_ok("-9223372036854775808").negative_value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_ok("-1").negative_value(), -1);
  EXPECT_EQ(parse_ok("18446744073709551616").float_value(), 18446744073709551616.0);
  // The text is one below -2^63, which a double cannot hold. Neighbouring doubles are at least
  // 1024 apart there, so the nearest is -2^63 itself. The 2^64 of the check above is a power of
  // two and converts without rounding.
  EXPECT_EQ(parse_ok("-9223372036854775809").float_value(), -9223372036854775808.0);
}

TEST(JsonReaderTest, RoundsFloatsCorrectlyAndKeepsTheirText) {
  // Each text lies next to a rounding boundary of double.
  struct Case {
    std::string text;
    double expected;
  };
  // 9007199254740993 is 2^53+1, halfway between the doubles 2^53 and 2^53+2. The tie goes to the
  // even neighbour, ...992, but the added 0.0000001 lifts the text above the middle, so ...994 is
  // then the right answer. A reader that dropped late digits would miss this.
  const std::vector<Case> cases = {
      {"0.1", 0.1},
      {"2.2250738585072014e-308", std::numeric_limits<double>::min()},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"9007199254740993.0", 9007199254740992.0},  // halfway: ties to even
      {"9007199254740993.0000001", 9007199254740994.0},
  };
  for (const Case& c : cases) {
    JsonValue v = parse_ok(c.text);
    EXPECT_EQ(v.float_value(), c.expected) << c.text;
    // The source spelling is kept beside the rounded number: "9007199254740993.0" comes back as
    // written although its value is ...992.
    EXPECT_EQ(v.float_text(), c.text);
  }
  // Below the smallest double: zero, keeping the sign.
  JsonValue tiny = parse_ok("1e-400");
  EXPECT_EQ(tiny.float_value(), 0.0);
  // 0.0 and -0.0 compare equal, so the check above cannot tell them apart; signbit can.
  EXPECT_FALSE(std::signbit(tiny.float_value()));
  JsonValue negative_tiny = parse_ok("-1e-400");
  EXPECT_EQ(negative_tiny.float_value(), 0.0);
  EXPECT_TRUE(std::signbit(negative_tiny.float_value()));
}

TEST(JsonReaderTest, DecodesStringEscapesAndUtf8) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The raw literals pass their backslashes on to the reader, which has to decode them; the
  // expected side spells out the UTF-8 bytes. Hex digits are taken in either letter case. A
  // surrogate pair joins as 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00): for D83D DE00 that
  // is 0x10000 + 0xF400 + 0x200 = 0x1F600, four bytes in UTF-8.
  const std::vector<Case> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},  // surrogate pair: U+1F600
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\"\xEF\xBF\xBF\"", "\xEF\xBF\xBF"},  // U+FFFF, a noncharacter but valid UTF-8
      {"\"\x7F\"", "\x7F"},
  };
  for (const Case& c : cases) {
    JsonValue v = parse_ok(c.text);
    // Fatal, because the next line asks for the string value, and parse_ok hands back a default
    // value after a failed parse.
    ASSERT_TRUE(v.is_string()) << c.text;
    EXPECT_EQ(v.string_value(), c.expected) << c.text;
  }
  // An escaped NUL is a real character of the text, not its end.
  JsonValue nul = parse_ok(R"("a\u0000b")");
  // The length 3 is needed: built from the literal alone, the std::string would end at the NUL and
  // hold just "a".
  EXPECT_EQ(nul.string_value(), std::string("a\0b", 3));
}

TEST(JsonReaderTest, KeepsObjectMembersInWrittenOrderWithDuplicates) {
  JsonValue v = parse_ok(R"({"b":1,"a":2,"b":3,"":4})");
  ASSERT_TRUE(v.is_object());
  const JsonMembers& members = v.members();
  // Fatal, since the lines below index up to members[3]. The repeated "b" counts as a member of
  // its own, and the empty key is an ordinary key.
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(members[2].value.unsigned_value(), 3u);
  EXPECT_EQ(members[3].key, "");
  // find() gives the first of repeated keys, matched byte for byte.
  EXPECT_EQ(v.find("b")->unsigned_value(), 1u);
  // A key that is not there gives a null pointer and no error; letter case counts.
  EXPECT_EQ(v.find("B"), nullptr);
  // Escaped keys are compared in their decoded form.
  EXPECT_NE(parse_ok(R"({"\u0074ype":1})").find("type"), nullptr);
}

// Positions follow a few rules. An early end names the last character read, so "[1,2" gives column
// 4, and column 0 when a newline came last. An unexpected character is named itself: the x of
// "trux" is column 4. Faults of a whole unit name its start: the first digit or minus sign of a
// number out of range, the backslash of the first unpaired surrogate, the first byte of a
// malformed UTF-8 sequence.
TEST(JsonReaderTest, ReportsEachParseFailureWithItsPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The texts also depend on what was due next. After "[1" an array is unfinished, but after "[1,"
  // a value is owed, and so the message speaks of a value. "tru" could still become a literal and
  // counts as an early end, "trux" no longer can, and "True" does not even begin one. Too large an
  // exponent is an error, while 1e-400 in the float test quietly becomes zero.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"[1,2", "EOF while parsing an array at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},  // a value must follow a comma
      {"[1, ", "EOF while parsing a value at line 1 column 4"},
      {"[", "EOF while parsing an array at line 1 column 1"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},  // ... and a colon
      {"{\"a\": \n", "EOF while parsing a value at line 2 column 0"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[[1],[", "EOF while parsing an array at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"({"ab)", "EOF while parsing a string at line 1 column 4"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "invalid literal at line 1 column 4"},
      {"nul1", "invalid literal at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+", "invalid number at line 1 column 3"},
      {"[1e400]", "number out of range at line 1 column 2"},
      {"-1e400", "number out of range at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\uDC00")", "unpaired surrogate in hex escape at line 1 column 2"},
      {R"("\uD800")", "unpaired surrogate in hex escape at line 1 column 2"},
      {R"("x\uD800\u0041")", "unpaired surrogate in hex escape at line 1 column 3"},
      {R"("\uD800\uD800")", "unpaired surrogate in hex escape at line 1 column 2"},
      {"\"a\tb\"", "control character found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character found while parsing a string at line 1 column 3"},
      {"\"\xC3\x28\"", "invalid UTF-8 in string at line 1 column 2"},       // bad continuation
      {"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},       // overlong "/"
      {"\"\xE0\x80\xAF\"", "invalid UTF-8 in string at line 1 column 2"},   // overlong, 3 bytes
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},   // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // beyond U+10FFFF
      {"\"ab\xE2\x82\"", "invalid UTF-8 in string at line 1 column 4"},     // cut short
      {"\"\x80\"", "invalid UTF-8 in string at line 1 column 2"},           // lone continuation
      {"\"\xFF\"", "invalid UTF-8 in string at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a byte-order mark is not blank
      {"{}\f", "trailing characters at line 1 column 3"},        // form feed is not JSON white space
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"[1,2,\n", "EOF while parsing a value at line 2 column 0"},
      {"[\r\n  tru", "EOF while parsing a value at line 2 column 5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
  }
}

TEST(JsonReaderTest, LimitsNestingDepthWithoutExhaustingTheStack) {
  // Builds a well-formed document of `depth` arrays inside one another, so that depth alone can
  // make it fail.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(128)).ok());
  // 128 levels are allowed by default; the error names the bracket that opens level 129, which is
  // also column 129.
  EXPECT_EQ(parse_error(nested(129)), "recursion limit exceeded at line 1 column 129");
  // Objects count as levels too.
  std::string objects;
  // Each `{"a":` is five characters long, so the brace that opens level 129 stands at column 128 *
  // 5 + 1 = 641.
  for (int i = 0; i < 129; ++i) objects += R"({"a":)";
  // The inner value and the closing braces complete the document, which leaves the depth as its
  // one fault.
  objects += "1" + std::string(129, '}');
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 641");
  // Hostile input far beyond the limit fails cleanly.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 129");
  // The limit is configurable.
  JsonReadOptions shallow;
  // Only arrays and objects use up levels: the 1 inside [[1]] does not count as a third, while the
  // third bracket of the next text, at column 3, does.
  shallow.max_depth = 2;
  EXPECT_TRUE(parse_json("[[1]]", shallow).ok());
  auto deep = parse_json("[[[1]]]", shallow);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 3");
}

TEST(JsonReaderTest, RecordsWhereEachValueStarts) {
  const std::string text = "{\n  \"a\": [1, \"x\"],\n  \"b\": null\n}";
  JsonValue v = parse_ok(text);
  EXPECT_EQ(v.position(), (JsonPosition{1, 1}));
  const JsonValue& a = *v.find("a");
  EXPECT_EQ(a.position(), (JsonPosition{2, 8}));
  EXPECT_EQ(a.elements()[0].position(), (JsonPosition{2, 9}));
  EXPECT_EQ(a.elements()[1].position(), (JsonPosition{2, 12}));
  EXPECT_EQ(v.find("b")->position(), (JsonPosition{3, 8}));

  JsonReadOptions omit;
  // Leaving positions out applies to the whole tree, hence the checks on the root, on a nested
  // element and on a member.
  omit.positions = JsonPositions::kOmit;
  JsonValue bare = parse_ok(text, omit);
  EXPECT_FALSE(bare.position().known());
  EXPECT_FALSE(bare.find("a")->elements()[1].position().known());
  EXPECT_FALSE(bare.find("b")->position().known());
  // Positions do not take part in equality.
  EXPECT_EQ(v, bare);
}

TEST(JsonReaderTest, RoundTripsWhatTheWriterWrites) {
  JsonWriter writer;
  // The text mixes characters with short escapes, a control character without one (0x07) and
  // multi-byte UTF-8, so that writer and reader have to agree on each form.
  writer.begin_object()
      .field("text", std::string("quote \" backslash \\ tab \t newline \n bell \x07 caf\xC3\xA9 \xF0\x9F\x98\x80"))
      .field("empty", std::string())
      .field("max", std::numeric_limits<std::uint64_t>::max())
      .field("min", std::numeric_limits<std::int64_t>::min())
      .field("flag", false)
      .field("score", 0.1f)
      .field("missing", std::optional<std::string>())
      .key("list")
      .begin_array()
      .value(std::uint32_t{1})
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .end_array()
      .end_object();
  const std::string written = writer.str();
  JsonValue v = parse_ok(written);
  // Comparing the text is stricter than comparing values: it holds only if the member order and
  // the spelling of the float 0.1 survive the reading too.
  EXPECT_EQ(to_json_text(v), written);
  EXPECT_EQ(v.find("text")->string_value(),
            "quote \" backslash \\ tab \t newline \n bell \x07 caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(v.find("max")->unsigned_value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(v.find("min")->negative_value(), std::numeric_limits<std::int64_t>::min());
  // The empty optional is written as an explicit null, so its key is present and find() gives a
  // value.
  EXPECT_TRUE(v.find("missing")->is_null());
  // The number, the empty object and the empty array: empty containers count as elements.
  EXPECT_EQ(v.find("list")->elements().size(), 3u);
}

// A float made in code has no source text, so the writer has to choose one that still looks like a
// float. If 2.0 were written as "2", it would read back as kUnsigned and fail the is_float()
// check.
TEST(JsonReaderTest, WritesFloatsBuiltInCodeSoTheyReadBackAsFloats) {
  for (double number : {2.0, 0.1, -1e300, 5e-324, 123456789.125}) {
    JsonValue original = JsonValue::floating(number);
    JsonValue back = parse_ok(to_json_text(original));
    ASSERT_TRUE(back.is_float()) << to_json_text(original);
    // Exact comparison is intended: the text must carry enough digits to give the same double
    // again, down to 5e-324, the smallest one above zero.
    EXPECT_EQ(back.float_value(), number) << to_json_text(original);
  }
  // JSON has no spelling for infinity; it is written as null and so does not come back as a float.
  EXPECT_EQ(to_json_text(JsonValue::floating(std::numeric_limits<double>::infinity())), "null");
}

}  // namespace
}  // namespace qv
