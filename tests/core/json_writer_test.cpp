/*
 * Checks the JSON writer at two levels: a whole document built by chained calls, and the append
 * functions for strings and floats, which add to a string that the caller owns. Each case
 * therefore starts from an empty string.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

TEST(JsonWriter, WritesCompactObjectsInDeclarationOrder) {
  JsonWriter w;
  w.begin_object()
      .field("b", std::uint64_t{18446744073709551615ULL})
      .field("a", "x")
      .field("none", std::optional<std::string>{})
      .key("list")
      .begin_array()
      .value(true)
      .value(std::int64_t{-3})
      .begin_object()
      .end_object()
      .end_array()
      .end_object();
  EXPECT_EQ(w.str(), R"({"b":18446744073709551615,"a":"x","none":null,"list":[true,-3,{}]})");
}

TEST(JsonWriter, EscapesQuotesBackslashesAndControlCharactersOnly) {
  std::string out;
  append_json_string(out, "q\"b\\n\n\t\x01/\xC3\xA9");
  EXPECT_EQ(out, "\"q\\\"b\\\\n\\n\\t\\u0001/\xC3\xA9\"");
}

TEST(JsonWriter, WritesFloatsInShortestRoundTripForm) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.0f, "0.0"},         {1.0f, "1.0"},       {-2.5f, "-2.5"},     {0.1f, "0.1"},
      {0.001234f, "0.001234"}, {1e-7f, "1e-7"},   {1.5e20f, "1.5e20"}, {123456.0f, "123456.0"},
      {3.4028235e38f, "3.4028235e38"},             {0.33333334f, "0.33333334"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_float(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
    // The short text must still read back as the same float; one digit too few would land on a
    // neighbour.
    EXPECT_EQ(std::strtof(out.c_str(), nullptr), c.value) << out;
  }
  std::string nan_out;
  append_json_float(nan_out, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan_out, "null");
  std::string inf_out;
  append_json_float(inf_out, std::numeric_limits<float>::infinity());
  EXPECT_EQ(inf_out, "null");
}

}  // namespace
}  // namespace qv
