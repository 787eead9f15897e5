// The definition scanner against the JSON library's strict parser as the
// oracle: on every text the scanner accepts, the library must accept it too
// and report the same events; what the scanner rejects, the library must
// reject as well, except for the few forms the scanner leaves to it.
#include "tokenizer/json_scanner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::tokenizer {
namespace {

using Json = nlohmann::json;
using Events = std::vector<std::string>;

// Both recorders write floats through this one function, so the doubles can be compared as text.
// Hexadecimal notation also keeps the sign of zero: 0.0 gives "0x0p+0" and -0.0 gives "-0x0p+0".
// The longest finite value takes 24 characters, so with the prefix it fits well within the buffer.
std::string float_text(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "float %a", value);  // exact, so rounding differences show
  return text;
}

// Writes each scanner event as one string with its kind in front, so the number 1, the text "1"
// and the key "1" stay different when the lists are compared. LibraryRecorder must use exactly the
// same wording for the same event.
class ScannerRecorder final : public JsonEvents {
 public:
  bool null() override { return add("null"); }
  bool boolean(bool value) override { return add(value ? "true" : "false"); }
  bool number_integer(std::int64_t value) override { return add("integer " + std::to_string(value)); }
  bool number_unsigned(std::uint64_t value) override { return add("unsigned " + std::to_string(value)); }
  bool number_float(double value) override { return add(float_text(value)); }
  // The view is copied because the list is read after the scan has ended, when the scanner's
  // buffers need no longer hold the text.
  bool string(std::string_view value) override { return add("string " + std::string(value)); }
  bool key(std::string_view value) override { return add("key " + std::string(value)); }
  bool start_object() override { return add("{"); }
  bool end_object() override { return add("}"); }
  bool start_array() override { return add("["); }
  bool end_array() override { return add("]"); }

  Events events;

 private:
  // Answering true keeps the scan going, so an accepted text is recorded to its end. A refusal
  // therefore comes from the text and not from the recorder.
  bool add(std::string event) {
    events.push_back(std::move(event));
    return true;
  }
};

// The library's counterpart to ScannerRecorder. It needs no base class, because sax_parse is a
// template that takes any type with these members. Arguments that JsonEvents has no place for are
// dropped, so that both lists can be equal.
class LibraryRecorder {
 public:
  bool null() { return add("null"); }
  bool boolean(bool value) { return add(value ? "true" : "false"); }
  bool number_integer(Json::number_integer_t value) { return add("integer " + std::to_string(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add("unsigned " + std::to_string(value)); }
  // The second argument is the number as written in the text. Leaving it out makes 1e2 and 1E+2
  // the same event.
  bool number_float(Json::number_float_t value, const Json::string_t&) { return add(float_text(value)); }
  bool string(Json::string_t& value) { return add("string " + value); }
  // Required by the library's interface, but produced by its binary formats; JSON text has no such
  // value.
  bool binary(Json::binary_t&) { return add("binary"); }
  // The argument is an element count, which is not known in advance when reading text, so it is
  // not recorded.
  bool start_object(std::size_t) { return add("{"); }
  bool key(Json::string_t& value) { return add("key " + value); }
  bool end_object() { return add("}"); }
  bool start_array(std::size_t) { return add("["); }
  bool end_array() { return add("]"); }
  // The library returns this answer from sax_parse, so false is how a refused text shows up as
  // library_accepts being false. Numbers beyond the double range arrive here too. Nothing is
  // thrown.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Events events;

 private:
  bool add(std::string event) {
    events.push_back(std::move(event));
    return true;
  }
};

// The fourth combination, where the scanner accepts what the library refuses, has no name here, so
// no case can declare it as expected.
enum class Expect {
  accepted,        // both accept, with the same events
  rejected,        // both refuse
  left_to_library  // the scanner refuses, the library accepts
};

// The text is a std::string and not a C string because some cases hold NUL bytes in the middle and
// need their length kept.
struct Case {
  const char* name;
  std::string text;
  Expect expect;
};

// A depth of 2 gives "[[]]". For the unclosed case, depth 10 gives 20 characters, and the first 15
// hold ten opening and five closing brackets, leaving five arrays open.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A depth of 2 gives {"k":{"k":null}}. The innermost null is needed because a key without a value
// would be a syntax error.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"k\":";
  text += "null";
  return text + std::string(depth, '}');
}

// Runs each text through both parsers and compares their verdicts. Events are compared just for
// accepted texts; what a parser reported before refusing does not matter.
TEST(JsonScanner, AcceptsWhatTheLibraryAcceptsWithTheSameEventsAndRejectsWhatItRejects) {
  using enum Expect;
  // Raw literals pass backslash escapes on to the parsers, while plain literals with \x put the
  // bytes themselves into the text. Texts with a NUL give their length, or the string would end
  // there: "[1]\0x" is five bytes. Some literals are split in two because a hex escape takes in
  // all hex digits that follow, so \xA9 directly before "abc" would swallow those letters.
  const std::vector<Case> cases = {
      // Structure
      {"members of every kind", R"({"a": [1, -2, 3.5, true, false, null, "x"], "b": {}, "c": []})", accepted},
      {"blanks everywhere", " \t\r\n{ \"a\" \n:\t[ 1 ,2 ] } \r\n", accepted},
      {"top-level scalar", "\"x\"", accepted},
      {"duplicate keys are both reported", R"({"a": 1, "a": 2})", accepted},
      {"empty key and value", R"({"": ""})", accepted},
      {"arrays nested 30000 deep", nested_arrays(30000), accepted},
      {"objects nested 20000 deep", nested_objects(20000), accepted},
      {"nothing", "", rejected},
      {"only blanks", " \n ", rejected},
      {"unclosed object", "{\"a\": 1", rejected},
      {"unclosed nesting", nested_arrays(10).substr(0, 15), rejected},
      {"trailing comma in array", "[1,]", rejected},
      {"trailing comma in object", R"({"a": 1,})", rejected},
      {"missing colon", R"({"a" 1})", rejected},
      {"key not a string", "{1: 2}", rejected},
      {"missing comma", "[1 2]", rejected},
      {"mismatched close", "[1}", rejected},
      {"second value", "{} {}", rejected},
      {"text after the value", "{} x", rejected},
      {"NUL after the value (the library's end of text)", std::string("[1]\0x", 5), left_to_library},
      {"NUL where a value must be", std::string("[1,\0]", 5), rejected},
      {"comment", "/* c */ {}", rejected},
      {"byte order mark", "\xEF\xBB\xBF{}", left_to_library},
      // Literals
      {"misspelt true", "[tru]", rejected},
      {"capitalised", "[True]", rejected},
      {"cut-off null", "nul", rejected},
      // Numbers
      {"zero and minus zero", "[0, -0, 0.0, -0.0]", accepted},
      {"largest unsigned", "18446744073709551615", accepted},
      {"one past the largest unsigned reads as a float", "18446744073709551616", accepted},
      {"smallest integer", "-9223372036854775808", accepted},
      {"one below the smallest integer reads as a float", "-9223372036854775809", accepted},
      {"exponents", "[1e2, 1E+2, -1.5e-3, 2e0, 0.1]", accepted},
      {"largest double", "1.7976931348623157e308", accepted},
      {"subnormal", "[4.9e-324, 1e-310]", accepted},
      {"beyond the double range", "1e400", rejected},
      {"beyond the double range, negative", "-1.7976931348623159e308", rejected},
      {"below the smallest subnormal", "1e-400", left_to_library},
      {"leading zero", "01", rejected},
      {"sign alone", "-", rejected},
      {"no fraction digits", "1.", rejected},
      {"no integer digits", ".5", rejected},
      {"plus sign", "+1", rejected},
      {"empty exponent", "[1e]", rejected},
      {"signed empty exponent", "[1e+]", rejected},
      {"hexadecimal", "0x10", rejected},
      {"NaN", "NaN", rejected},
      {"infinity", "-Infinity", rejected},
      // Strings: escapes
      {"every short escape", R"(["\" \\ \/ \b \f \n \r \t"])", accepted},
      {"hex escapes in either case", R"(["\u00e9\u4E2D\u00C9"])", accepted},
      {"surrogate pairs", R"(["\ud83d\ude00", "\uD83D\uDE00", "\ud800\udc00", "\udbff\udfff"])", accepted},
      {"escaped NUL", R"(["a\u0000b"])", accepted},
      {"escape after a long plain run", R"(["abcdefghijklmnopqrstuvwxyz\nabc"])", accepted},
      {"escaped key and escaped value", R"({"k\u00e9y": "v\u00e4lue", "k\u00e9y2": ["\u00e4", "\u00f6"]})", accepted},
      {"unknown escape", R"(["\x41"])", rejected},
      {"short hex escape", R"(["\u12"])", rejected},
      {"bad hex digit", R"(["\u12G4"])", rejected},
      {"lone high surrogate", R"(["\ud800"])", rejected},
      {"high surrogate then plain text", R"(["\ud800abc"])", rejected},
      {"high surrogate then a non-surrogate", R"(["\ud800\u0041"])", rejected},
      {"two high surrogates", R"(["\ud800\ud800"])", rejected},
      {"lone low surrogate", R"(["\udc00"])", rejected},
      {"lone low surrogate, highest", R"(["a\udfff"])", rejected},
      {"highest non-surrogate escapes", R"(["\ud7ff\ue000\uffff"])", accepted},
      // Strings: bytes
      {"two, three and four byte characters", "[\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\", \"\xE2\x96\x81\"]", accepted},
      {"DEL is not a control character", "[\"a\x7F\"]", accepted},
      {"quote at every offset of an 8-byte word",
       R"(["", "a", "ab", "abc", "abcd", "abcde", "abcdef", "abcdefg", "abcdefgh", "abcdefghi"])", accepted},
      {"long mixed run", "[\"abcdefgh\xC3\xA9" "abcdefgh\xE4\xB8\xAD" "abcdefghijklmnop\"]", accepted},
      {"unterminated", "[\"abc", rejected},
      {"unterminated after a long run", "[\"abcdefghijklmnopqrstuvwxyz", rejected},
      {"raw tab", "[\"a\tb\"]", rejected},
      {"raw line feed after a long run", "[\"abcdefghijklmnop\nq\"]", rejected},
      {"raw NUL", std::string("[\"a\0b\"]", 7), rejected},
      {"overlong two bytes", "[\"\xC0\x80\"]", rejected},
      {"overlong two bytes, highest", "[\"\xC1\xBF\"]", rejected},
      {"overlong three bytes", "[\"\xE0\x80\x80\"]", rejected},
      {"overlong four bytes", "[\"\xF0\x80\x80\x80\"]", rejected},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]", rejected},
      {"past U+10FFFF", "[\"\xF4\x90\x80\x80\"]", rejected},
      {"lead byte F5", "[\"\xF5\x80\x80\x80\"]", rejected},
      {"lone continuation byte", "[\"a\x80\"]", rejected},
      {"cut-off sequence before the quote", "[\"\xE4\xB8\"]", rejected},
      {"invalid byte after a long plain run", "[\"abcdefghijklmnop\xFF\"]", rejected},
      {"invalid byte after an escape", "[\"\\n\xFF\"]", rejected},
      {"invalid byte in a key", "{\"\xC0\x80\": 1}", rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New recorders for each case, since their lists only grow and would otherwise carry over
    // events from the case before.
    ScannerRecorder scanned;
    const JsonScan outcome = scan_json(c.text, scanned);
    LibraryRecorder library;
    // The first flag makes the library demand that the whole text is one value, without which "{}
    // {}" would pass after the first object. The second keeps comments an error.
    const bool library_accepts =
        Json::sax_parse(c.text.begin(), c.text.end(), &library, Json::input_format_t::json, true, false);
    switch (c.expect) {
      case Expect::accepted:
        // Stops the test on a mismatch, because comparing the events of a refused text would only
        // add noise.
        ASSERT_EQ(outcome, JsonScan::complete);
        ASSERT_TRUE(library_accepts);
        // Blanks leave no trace in the events: { "a" : [ 1 ,2 ] } gives "{", "key a", "[",
        // "unsigned 1", "unsigned 2", "]", "}" however it is spaced.
        EXPECT_EQ(scanned.events, library.events);
        break;
      case Expect::rejected:
        // The recorder never answers false, so a refusal has to be reported as rejected and not as
        // stopped.
        EXPECT_EQ(outcome, JsonScan::rejected);
        EXPECT_FALSE(library_accepts);
        break;
      case Expect::left_to_library:
        // Pins the known differences: the NUL after a value, the byte order mark and 1e-400. If
        // either side changes its verdict on one of them, that case fails and has to be sorted
        // anew.
        EXPECT_EQ(outcome, JsonScan::rejected);
        EXPECT_TRUE(library_accepts);
        break;
    }
  }
}

// Answers false at the event with the given index.
class StoppingRecorder final : public JsonEvents {
 public:
  // Indexes count from 0, so -1 matches no event and lets the scan run to its end.
  explicit StoppingRecorder(int stop_at) : stop_at_(stop_at) {}
  bool null() override { return next(); }
  bool boolean(bool) override { return next(); }
  bool number_integer(std::int64_t) override { return next(); }
  bool number_unsigned(std::uint64_t) override { return next(); }
  bool number_float(double) override { return next(); }
  bool string(std::string_view) override { return next(); }
  bool key(std::string_view) override { return next(); }
  bool start_object() override { return next(); }
  bool end_object() override { return next(); }
  bool start_array() override { return next(); }
  bool end_array() override { return next(); }

  // Counts the event that was answered with false as well, so a scan stopped at index 3 leaves 4
  // here.
  int seen = 0;

 private:
  // Compares the index before raising it. With a stop at 0, the first call compares 0 with 0,
  // answers false and leaves the count at 1.
  bool next() { return seen++ != stop_at_; }
  int stop_at_;
};

// The text triggers all eleven callbacks at least once, so a scanner that ignored the answer of a
// single kind of event would be caught.
TEST(JsonScanner, AnEventAnsweringFalseStopsTheScanThere) {
  // 14 events: { key [ true null 1 -1 1.5 "s" ] key { } }
  const std::string text = R"({"a": [true, null, 1, -1, 1.5, "s"], "b": {}})";
  for (int stop_at = 0; stop_at < 14; ++stop_at) {
    SCOPED_TRACE(stop_at);
    StoppingRecorder events(stop_at);
    // This holds for index 13 as well, the closing brace of the whole text: a refusal there must
    // still be reported as stopped, although nothing is left to read.
    EXPECT_EQ(scan_json(text, events), JsonScan::stopped);
    // A higher count would mean that the scanner went on sending events after being told to stop.
    EXPECT_EQ(events.seen, stop_at + 1);
  }
  // Confirms that the text has 14 events, so the loop above has tried each of them as the stopping
  // point.
  StoppingRecorder all(-1);
  EXPECT_EQ(scan_json(text, all), JsonScan::complete);
  EXPECT_EQ(all.seen, 14);
}

// The definition reader keeps views instead of copies: a vocabulary key
// while its value is read, the last token of a merge pair until the pair's
// end. Both must hold when the strings have escapes (decoded into the
// scanner's buffers, not views of the text).
class ViewKeeper final : public JsonEvents {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(std::int64_t) override { return true; }
  bool number_unsigned(std::uint64_t) override { return true; }
  bool number_float(double) override { return true; }
  // Reads the stored key at the moment a value arrives. Had decoding the value overwritten the
  // key's buffer, the line recorded here would show the wrong key.
  bool string(std::string_view value) override {
    seen.push_back(std::string(key_) + ": " + std::string(value));
    last_ = value;
    return true;
  }
  bool key(std::string_view value) override {
    // Keeps the view on purpose; a copy would stay right even if the scanner reused the buffer too
    // early, and would hide the error.
    key_ = value;
    return true;
  }
  bool start_object() override { return true; }
  bool end_object() override { return true; }
  bool start_array() override { return true; }
  // Reads both views again after the array's last string, which checks that the closing bracket
  // has not disturbed them.
  bool end_array() override {
    seen.push_back(std::string(key_) + " ends with " + std::string(last_));
    return true;
  }

  std::vector<std::string> seen;

 private:
  // These point into the text or the scanner's buffers, so they are read during the scan alone.
  // The test looks at the copies in seen.
  std::string_view key_;
  std::string_view last_;
};

TEST(JsonScanner, AKeyOutlivesItsValuesAndAStringLastsUntilTheNextString) {
  ViewKeeper events;
  // The first array has an escaped key with escaped values, the second a plain key with one plain
  // and one escaped value, so decoded and undecoded views are mixed. The first key and its values
  // are three bytes each once decoded, so a shared buffer would replace the key completely.
  ASSERT_EQ(scan_json(R"({"k\u00e9": ["\u00e41", "\u00e42"], "plain": ["x", "\ty"]})", events), JsonScan::complete);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"k\xC3\xA9: \xC3\xA4" "1", "k\xC3\xA9: \xC3\xA4" "2",
                                                   "k\xC3\xA9 ends with \xC3\xA4" "2", "plain: x", "plain: \ty",
                                                   "plain ends with \ty"}));
}

}  // namespace
}  // namespace qv::tokenizer
