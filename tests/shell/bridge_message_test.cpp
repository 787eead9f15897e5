/*
 * Checks the text that crosses between the page and the native side in both directions. An
 * incoming message is split into a command name and its arguments, which stay JSON text for the
 * dispatcher to read. Answers go back in an envelope with either a value or an error, and events
 * are sent as a script that calls the page's bridge object. The expected strings are compared
 * exactly, so a change of wording or key order shows up here.
 */
#include "shell/bridge_message.h"

#include <gtest/gtest.h>

namespace qv::shell {
namespace {

// Missing arguments and a null both become "{}", so a command without arguments looks the same to
// the dispatcher in either form.
TEST(BridgeMessage, ReadsCommandAndArguments) {
  auto message = parse_bridge_message(R"({"cmd":"search_text","args":{"query":"chair","limit":5}})");
  ASSERT_TRUE(message.ok()) << message.error();
  EXPECT_EQ(message->command, "search_text");
  EXPECT_EQ(message->args_json, R"({"query":"chair","limit":5})");
  auto without_args = parse_bridge_message(R"({"cmd":"app_get_initial_state"})");
  ASSERT_TRUE(without_args.ok());
  EXPECT_EQ(without_args->args_json, "{}");
  auto null_args = parse_bridge_message(R"({"cmd":"x","args":null})");
  EXPECT_EQ(null_args->args_json, "{}");
  // Arguments that are not an object go on to the dispatcher, which owns that rule.
  EXPECT_EQ(parse_bridge_message(R"({"cmd":"x","args":[1,2]})")->args_json, "[1,2]");
}

TEST(BridgeMessage, RefusesMalformedMessages) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Parse errors carry the parser's own position. The cut-off message {"cmd":"x", is 11 characters
  // long, hence column 11.
  const Case cases[] = {
      {"[1,2]", "invalid bridge message: not an object"},
      {"\"search_text\"", "invalid bridge message: not an object"},
      {"{}", "invalid bridge message: no command name"},
      {R"({"cmd":5})", "invalid bridge message: no command name"},
      {R"({"cmd":"x",)", "invalid bridge message: EOF while parsing a value at line 1 column 11"},
      {"", "invalid bridge message: EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto message = parse_bridge_message(c.text);
    ASSERT_FALSE(message.ok()) << c.text;
    EXPECT_EQ(message.error(), c.error) << c.text;
  }
}

TEST(BridgeMessage, RefusesHugeMessagesBeforeParsing) {
  // The filler alone is as long as the limit, and the text around it takes the message over. The
  // message is otherwise well-formed JSON, so only its size can be the reason for the refusal.
  std::string huge = R"({"cmd":"x","args":")" + std::string(kMaxBridgeMessageBytes, 'a') + "\"}";
  auto message = parse_bridge_message(huge);
  ASSERT_FALSE(message.ok());
  EXPECT_EQ(message.error(), "invalid bridge message: larger than 16 MiB");
}

TEST(BridgeMessage, Envelopes) {
  // The value is already JSON and is inserted as it is, whereas the error is plain text and has to
  // be quoted and escaped.
  EXPECT_EQ(success_envelope(R"([1,{"a":null}])"), R"({"ok":true,"value":[1,{"a":null}]})");
  EXPECT_EQ(failure_envelope("Command x\"y not found"), R"({"ok":false,"error":"Command x\"y not found"})");
}

TEST(EventScript, QuotesChannelAndPayloadAsLiterals) {
  auto script = event_script("indexing://progress", R"({"phase":"scan","n":3})");
  ASSERT_TRUE(script.ok());
  // The && makes the script do nothing in a page where the bridge object is not defined. The
  // payload is inserted as an expression, so the page receives an object and not a string.
  EXPECT_EQ(*script,
            R"(window.__QUORVEL_BRIDGE__&&window.__QUORVEL_BRIDGE__.__emit("indexing://progress",{"phase":"scan","n":3}))");

  // Quotes, backslashes and "</script>" stay inside the string literals.
  auto tricky = event_script("a\"b\\c", R"({"t":"\");alert(1);//</script>"})");
  ASSERT_TRUE(tricky.ok());
  EXPECT_EQ(*tricky,
            R"(window.__QUORVEL_BRIDGE__&&window.__QUORVEL_BRIDGE__.__emit("a\"b\\c",{"t":"\");alert(1);//</script>"}))");

  // Line and paragraph separators are escaped wherever they appear.
  auto separators = event_script("c\u2028", "[\"x\u2028y\u2029z\"]");
  ASSERT_TRUE(separators.ok());
  EXPECT_EQ(*separators,
            R"(window.__QUORVEL_BRIDGE__&&window.__QUORVEL_BRIDGE__.__emit("c\u2028",["x\u2028y\u2029z"]))");
}

TEST(EventScript, RefusesPayloadsThatAreNotOneJsonValue) {
  // The payload becomes part of a script, so it has to be exactly one complete JSON value. The
  // third one starts with a valid object, and "1 2" with a valid number, so parsing must not stop
  // after the first value.
  for (std::string_view payload : {"", "alert(1)", "{\"a\":1});alert(1);({", "1 2", "{\"a\":}"}) {
    auto script = event_script("c", payload);
    ASSERT_FALSE(script.ok()) << payload;
    EXPECT_TRUE(script.error().starts_with("invalid event payload: ")) << script.error();
  }
}

}  // namespace
}  // namespace qv::shell
