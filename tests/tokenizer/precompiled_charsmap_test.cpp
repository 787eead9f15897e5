// The SentencePiece character map on its own: base64, the checks made when a
// map is loaded, and lookups in a trie built by hand (including damaged ones
// that must not read out of bounds). The map inside whole definitions is
// checked against the reference by the golden tests.
#include "tokenizer/precompiled_charsmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace qv::tokenizer {
namespace {

void put_le32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string map_bytes(const std::vector<std::uint32_t>& units, const std::string& strings) {
  std::string out;
  put_le32(out, static_cast<std::uint32_t>(units.size() * 4));
  for (std::uint32_t unit : units) put_le32(out, unit);
  return out + strings;
}

// A trie with the single key "a" whose value is `value`: the root's offset is
// 0, so "a" sits at position 0x61; its unit carries the label, the leaf bit
// and offset 1, so the value sits at 0x61 ^ 1 = 0x60.
std::vector<std::uint32_t> one_key_trie(std::uint32_t value) {
  std::vector<std::uint32_t> units(0x62, 0);
  units[0x61] = (1U << 10) | (1U << 8) | 0x61U;
  units[0x60] = value;
  return units;
}

TEST(Base64, DecodesPaddedTextAndRejectsEverythingElse) {
  struct Case {
    const char* encoded;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"", std::string()},         {"Zg==", std::string("f")},   {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")}, {"Zm9vYg==", std::string("foob")},
      {"Zg", std::nullopt},         {"Zg=", std::nullopt},         {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt},   {"Zm9!", std::nullopt},        {"Zm 9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.encoded), c.expected) << c.encoded;
}

TEST(PrecompiledCharsmap, RefusesMapsItCannotReadSafely) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  std::string oversized;
  put_le32(oversized, 64);
  put_le32(oversized, 0);
  const Case cases[] = {
      {"empty", "", "shorter than its header"},
      {"three bytes", "AAA", "shorter than its header"},
      {"no trie", std::string(4, '\0'), "empty trie"},
      {"no trie but strings", std::string(4, '\0') + std::string(1, '\0'), "empty trie"},
      {"trie beyond the data", oversized, "trie size exceeds the data"},
      {"strings not UTF-8", map_bytes({0}, "\xff\xfe"), "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto map = PrecompiledCharsmap::from_bytes(c.bytes);
    ASSERT_FALSE(map.ok()) << c.name;
    EXPECT_NE(map.error().find(c.error), std::string::npos) << c.name << ": " << map.error();
  }
  EXPECT_FALSE(PrecompiledCharsmap::from_base64("not base64!").ok());
}

TEST(PrecompiledCharsmap, ReplacesWholeChunksWhoseShortestPrefixIsAKey) {
  auto map = PrecompiledCharsmap::from_bytes(map_bytes(one_key_trie(2), std::string("\0\0xy\0", 5)));
  ASSERT_TRUE(map.ok()) << map.error();
  struct Case {
    const char* chunk;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"a", "xy"}, {"ab", "xy"}, {"b", std::nullopt}, {"ba", std::nullopt}, {"", std::nullopt},
      // Past the last unit of the trie: no key, no out-of-bounds read.
      {"\x7f", std::nullopt}, {"\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = map->transform(c.chunk);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.expected) << c.chunk;
  }
}

TEST(PrecompiledCharsmap, DamagedValuesLeaveTheTextUnchanged) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> units;
    std::string strings;
  };
  std::vector<std::uint32_t> far_offset = one_key_trie(0);
  far_offset[0x61] = (0x3FFFFFU << 10) | (1U << 8) | 0x61U;  // the value's position lies outside the trie
  const Case cases[] = {
      {"value beyond the strings", one_key_trie(1000), std::string("x\0", 2)},
      {"value inside a character", one_key_trie(1), "\xc3\xa9"},
      {"value position outside the trie", far_offset, std::string("x\0", 2)},
      {"root offset outside the trie", {0xFFFFFC00U}, std::string("x\0", 2)},
  };
  for (const auto& c : cases) {
    auto map = PrecompiledCharsmap::from_bytes(map_bytes(c.units, c.strings));
    ASSERT_TRUE(map.ok()) << c.name << ": " << map.error();
    EXPECT_EQ(map->transform("a"), std::nullopt) << c.name;
  }
}

TEST(PrecompiledNormalizer, LoadsFromADefinitionAndReportsABadMapAsALoadError) {
  auto encode = [](const std::string& normalizer) {
    const std::string text = R"({"version": "1.0", "added_tokens": [], "normalizer": )" + normalizer +
                             R"(, "pre_tokenizer": {"type": "WhitespaceSplit"}, "model": {"type": "WordLevel",)"
                             R"( "vocab": {"<unk>": 0, "a": 1, "xy": 2, "xyb": 3}, "unk_token": "<unk>"}})";
    return Tokenizer::from_json_text(text);
  };
  // "a" -> "xy", built by hand as above, in base64.
  std::string bytes = map_bytes(one_key_trie(0), std::string("xy\0", 3));
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    for (std::size_t j = 0; j < 3; ++j) group = (group << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0U);
    for (std::size_t j = 0; j < 4; ++j) encoded += j <= n ? alphabet[(group >> (18 - 6 * j)) & 0x3F] : '=';
  }
  auto tokenizer = encode(R"({"type": "Precompiled", "precompiled_charsmap": ")" + encoded + "\"}");
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error();
  auto ids = tokenizer->encode("a b ab", {.add_special_tokens = false});
  ASSERT_TRUE(ids.ok()) << ids.error();
  // Each grapheme is looked up alone: "ab" becomes "xy" + "b".
  EXPECT_EQ(ids->ids, (std::vector<std::uint32_t>{2, 0, 3}));

  struct Case {
    const char* definition;
    const char* error;
  };
  const Case cases[] = {
      {R"({"type": "Precompiled", "precompiled_charsmap": "!!"})", "not valid base64"},
      {R"({"type": "Precompiled", "precompiled_charsmap": ""})", "shorter than its header"},
      {R"({"type": "Precompiled", "precompiled_charsmap": null})", "precompiled_charsmap"},
      {R"({"type": "Precompiled"})", "precompiled_charsmap"},
  };
  for (const auto& c : cases) {
    auto bad = encode(c.definition);
    ASSERT_FALSE(bad.ok()) << c.definition;
    EXPECT_NE(bad.error().find(c.error), std::string::npos) << bad.error();
  }
}

}  // namespace
}  // namespace qv::tokenizer
