// The six argument records decoded from both forms, with the exact failure
// texts the page sees inside the dispatcher's invalid-args text.
#include "app/argument_records.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_reader.h"

namespace qv::app {
namespace {

// Runs JSON texts through the parser and then a record decoder, and checks either the exact
// failure text or the decoded value. read() turns a text into a JsonValue; error_of() hands that
// to one decoder and flattens the outcome into a single string, so the failure cases can sit in
// tables of input and expected message. The success cases compare whole records instead, decoded
// from keyed objects and from positional arrays.
JsonValue read(const std::string& text) {
  auto parsed = parse_json(text, JsonReadOptions{.positions = JsonPositions::kOmit});
  EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error();
  return parsed.ok() ? std::move(parsed).value() : JsonValue();
}

// The decoder is a template parameter because the decoders return different record types. A text
// that decodes yields a fixed word that matches no expected message, so a case that wrongly
// succeeds shows up as a plain mismatch.
template <typename Parse>
std::string error_of(Parse parse, const std::string& text) {
  auto decoded = parse(read(text));
  return decoded.ok() ? "decoded" : decoded.error();
}

TEST(ArgumentRecordsTest, EveryRecordNamesItselfAndItsLengthInFailures) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Short and long arrays fail with different texts: one element gives the record's name and the
  // count it needs, three give just the length found. An empty list satisfies a required key, but
  // an absent key does not.
  const Case filters[] = {
      {"null", "invalid type: unit value, expected struct SearchFilters"},
      {"\"kinds\"", "invalid type: string \"kinds\", expected struct SearchFilters"},
      {"[[]]", "invalid length 1, expected struct SearchFilters with 2 elements"},
      {"[[],[],[]]", "invalid length 3, expected fewer elements in array"},
      {"{\"kinds\":[]}", "missing field `tags`"},
      {"{\"tags\":[],\"kinds\":{}}", "invalid type: map, expected a sequence"},
      {"{\"tags\":[1],\"kinds\":[]}", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : filters) EXPECT_EQ(error_of(parse_search_filters, c.text), c.expected) << c.text;

  // 18446744073709551616 is one past the largest u64, so it arrives as a floating point number and
  // fails on its type, while -3 stays an integer and fails on its value. Array forms need all five
  // positions: four elements fail even though the fifth may be null.
  const Case options[] = {
      {"{}", "missing field `allowCloudRerank`"},
      {"{\"AllowCloudRerank\":false}", "missing field `allowCloudRerank`"},
      {"{\"allowCloudRerank\":false,\"requestId\":-3}", "invalid value: integer `-3`, expected u64"},
      {"{\"allowCloudRerank\":false,\"requestId\":1.0}", "invalid type: floating point `1.0`, expected u64"},
      {"{\"allowCloudRerank\":false,\"requestId\":18446744073709551616}",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"{\"allowCloudRerank\":0}", "invalid type: integer `0`, expected a boolean"},
      {"[null,null,false,7]", "invalid length 4, expected struct SearchOptions with 5 elements"},
      {"[null,null,false,7,null,null]", "invalid length 6, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct SearchOptions"},
  };
  for (const Case& c : options) EXPECT_EQ(error_of(parse_search_options, c.text), c.expected) << c.text;

  // In the priorityStrategy case lowPowerMode and ignoreTinyImages are absent as well, yet the
  // wrong type is what gets reported: a bad value under a present key wins over absent keys.
  const Case library[] = {
      // Keys are visited in ascending byte order: ignoreTinyImages before lowPowerMode.
      {"{\"lowPowerMode\":1,\"ignoreTinyImages\":\"x\",\"skipDuplicates\":true}",
       "invalid type: string \"x\", expected a boolean"},
      // Missing fields are named in position order.
      {"{\"ignoreTinyImages\":true}", "missing field `skipDuplicates`"},
      {"{\"priorityStrategy\":5,\"skipDuplicates\":true}", "invalid type: integer `5`, expected a string"},
      {"[null,true,false]", "invalid length 3, expected struct AddLibraryOptions with 4 elements"},
      // The array form stops at its first failing element, before the length check.
      {"[null,\"yes\"]", "invalid type: string \"yes\", expected a boolean"},
      {"[null,true,false,true,1]", "invalid length 5, expected fewer elements in array"},
  };
  for (const Case& c : library) EXPECT_EQ(error_of(parse_add_library_options, c.text), c.expected) << c.text;

  // Null does not stand for false here: a required boolean that is null fails on its type, while
  // an absent one fails as a missing field.
  const Case reset[] = {
      {"{}", "missing field `includeModels`"},
      {"[]", "invalid length 0, expected struct FactoryResetOptions with 1 element"},
      {"[true,false]", "invalid length 2, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct FactoryResetOptions"},
      {"{\"includeModels\":null}", "invalid type: unit value, expected a boolean"},
  };
  for (const Case& c : reset) EXPECT_EQ(error_of(parse_factory_reset_options, c.text), c.expected) << c.text;

  // Both fields may be left out of the object form, but the array form still counts positions, so
  // a single null is one element short.
  const Case runtime[] = {
      {"[null]", "invalid length 1, expected struct ModelRuntimeSettingsUpdate with 2 elements"},
      {"{\"selectedDefaultProfileId\":[]}", "invalid type: sequence, expected a string"},
      {"false", "invalid type: boolean `false`, expected struct ModelRuntimeSettingsUpdate"},
  };
  for (const Case& c : runtime) {
    EXPECT_EQ(error_of(parse_model_runtime_settings_update, c.text), c.expected) << c.text;
  }

  // A bad element fails the whole list with that element's own message and no index: in the fourth
  // case the first route is complete and the 5 after it decides the answer.
  const Case routes[] = {
      {"{}", "invalid type: map, expected a sequence"},
      {"[{\"scenario\":\"s\",\"primaryProfileId\":\"p\",\"fallbackProfileId\":null}]", "missing field `enabled`"},
      {"[[\"s\",\"p\",null]]", "invalid length 3, expected struct ModelRouteUpdate with 4 elements"},
      {"[[\"s\",\"p\",null,true],5]", "invalid type: integer `5`, expected struct ModelRouteUpdate"},
      {"[{\"enabled\":true,\"primaryProfileId\":\"p\"}]", "missing field `scenario`"},
  };
  for (const Case& c : routes) EXPECT_EQ(error_of(parse_model_route_updates, c.text), c.expected) << c.text;
}

TEST(ArgumentRecordsTest, ObjectAndArrayFormsDecodeTheSameRecord) {
  // The keys come in neither position nor byte order, foo is unknown and skipped, and the request
  // id is the largest u64, which must survive without rounding through a floating point value.
  auto by_key = parse_search_options(read(
      "{\"semanticMode\":\"auto\",\"requestId\":18446744073709551615,\"allowCloudRerank\":true,"
      "\"profileIdOverride\":null,\"scenario\":\"s\",\"foo\":{\"bar\":[1,2]}}"));
  auto by_position = parse_search_options(read("[\"s\",null,true,18446744073709551615,\"auto\"]"));
  // Asserted rather than expected, because value() is read below and a failed decode has none.
  ASSERT_TRUE(by_key.ok()) << by_key.error();
  ASSERT_TRUE(by_position.ok()) << by_position.error();
  SearchOptions expected{.scenario = "s",
                         .profile_id_override = std::nullopt,
                         .allow_cloud_rerank = true,
                         .request_id = 18446744073709551615ULL,
                         .semantic_mode = "auto"};
  EXPECT_EQ(by_key.value(), expected);
  EXPECT_EQ(by_position.value(), expected);

  // One list may mix the two forms, since each element is decoded on its own; the routes keep the
  // order of the input.
  auto routes = parse_model_route_updates(
      read("[[\"search\",\"p1\",null,true],{\"scenario\":\"s2\",\"primaryProfileId\":\"p2\","
           "\"fallbackProfileId\":\"p3\",\"enabled\":false}]"));
  ASSERT_TRUE(routes.ok()) << routes.error();
  EXPECT_EQ(routes.value(), (std::vector<ModelRouteUpdate>{{"search", "p1", std::nullopt, true},
                                                          {"s2", "p2", "p3", false}}));
  auto empty_routes = parse_model_route_updates(read("[]"));
  ASSERT_TRUE(empty_routes.ok());
  EXPECT_TRUE(empty_routes.value().empty());

  // Texts are taken as they are: the empty tag and the repeated one both stay, in order.
  auto filters = parse_search_filters(read("{\"tags\":[\"\",\"a\",\"a\"],\"kinds\":[]}"));
  ASSERT_TRUE(filters.ok()) << filters.error();
  EXPECT_EQ(filters.value(), (SearchFilters{{}, {"", "a", "a"}}));

  auto library = parse_add_library_options(read("[\"newest\",true,false,true]"));
  ASSERT_TRUE(library.ok()) << library.error();
  EXPECT_EQ(library.value(), (AddLibraryOptions{"newest", true, false, true}));

  auto reset = parse_factory_reset_options(read("[true]"));
  ASSERT_TRUE(reset.ok()) << reset.error();
  EXPECT_TRUE(reset.value().include_models);

  // Both fields may be none: a valid, empty update.
  auto runtime = parse_model_runtime_settings_update(read("{}"));
  ASSERT_TRUE(runtime.ok()) << runtime.error();
  EXPECT_EQ(runtime.value(), ModelRuntimeSettingsUpdate{});
}

}  // namespace
}  // namespace qv::app
