/*
 * Pins the exact text of the ids, because a changed id would no longer match one made earlier from
 * the same input. Hashed ids join their key parts with ":", run 64-bit FNV-1a over the bytes and
 * write the prefix, "-" and 16 lowercase hex digits. The tests take such an id apart with hex_part
 * and compare its number with the hash of a key spelt out by hand. Composite ids are joined as
 * plain text with no hash, and the sanitizers replace characters one for one.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

namespace qv {
namespace {

// The 17 is the dash plus 16 digits. The expectations don't stop the caller, so a malformed id is
// reported and its tail is still returned; an id shorter than its prefix would make substr throw.
std::string hex_part(const std::string& id, std::string_view prefix) {
  EXPECT_EQ(id.size(), prefix.size() + 17) << id;
  EXPECT_EQ(id.substr(0, prefix.size() + 1), std::string(prefix) + "-") << id;
  return id.substr(prefix.size() + 1);
}

bool is_lower_hex(const std::string& text) {
  for (char c : text) {
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold. Uppercase A to F is refused; an empty text passes, so the length has to be checked by
    // hex_part.
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

TEST(Ids, HashesWithPublishedFnv1aVectors) {
  // Reference values of 64-bit FNV-1a from its authors' test suite.
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
  // A single empty part adds no separator, so the id carries the hash of the empty string.
  EXPECT_EQ(make_prefixed_id("x", {""}), "x-cbf29ce484222325");
  EXPECT_EQ(make_prefixed_id("x", {"foo", "bar"}), make_prefixed_id("x", {"foo:bar"}));
}

TEST(Ids, JoinsKeyPartsWithoutEscaping) {
  // Both sides hash "a::b": "a:" + ":" + "b" and "a" + ":" + ":b". Keys made of different parts
  // can therefore share an id when a part holds a colon.
  EXPECT_EQ(make_prefixed_id("p", {"a:", "b"}), make_prefixed_id("p", {"a", ":b"}));
  EXPECT_EQ(make_prefixed_id("p", {"a", "", "b"}), make_prefixed_id("p", {"a::b"}));
  EXPECT_NE(make_prefixed_id("p", {"a", "b"}), make_prefixed_id("p", {"ab"}));
  // Bytes are hashed as they are: no normalisation, no case folding.
  EXPECT_NE(make_prefixed_id("p", {"\xC3\xA9"}), make_prefixed_id("p", {"e\xCC\x81"}));
  EXPECT_NE(make_prefixed_id("p", {"A"}), make_prefixed_id("p", {"a"}));
}

TEST(Ids, KeepsLeadingZerosOfSmallHashes) {
  // Find a key whose hash is below 2^60 (one in sixteen are) and check that
  // its id still carries 16 digits, the first being "0".
  std::string key;
  // The keys are fixed, so the same one is found on each run. Should the loop run out, the
  // assertion after it fails instead of the digit checks.
  for (int i = 0; i < 1000; ++i) {
    key = "k" + std::to_string(i);
    if (fnv1a_64(key) < (std::uint64_t{1} << 60)) break;
  }
  ASSERT_LT(fnv1a_64(key), std::uint64_t{1} << 60);
  const std::string digits = hex_part(make_prefixed_id("asset", {key}), "asset");
  EXPECT_EQ(digits.size(), 16u);
  EXPECT_EQ(digits.front(), '0');
  EXPECT_EQ(std::stoull(digits, nullptr, 16), fnv1a_64(key));
}

TEST(Ids, MakesEveryFamilyWithItsPrefixAndKey) {
  const std::string library = make_library_id("D:\\Photos");
  struct Case {
    std::string id;
    std::string prefix;
    std::string key;
  };
  // Each key is the exact text that gets hashed. Asset paths turn "\\" into "/", while location,
  // error and watch paths stay as given. An empty part still leaves its colon, hence "::" in the
  // error key and the trailing ":" when a search has no image. The wide space U+3000 is trimmed
  // like an ASCII one.
  const Case cases[] = {
      {library, "library", "d:/photos"},
      {make_asset_id(library, "Sub\\Room.JPG"), "asset", library + ":Sub/Room.JPG"},
      {make_location_id(library, "D:\\Photos\\Sub\\Room.JPG"), "location", library + ":D:\\Photos\\Sub\\Room.JPG"},
      {make_scan_error_id(library, "D:\\Photos\\locked", "folder_unreadable"), "error",
       library + "::D:\\Photos\\locked:scan:folder_unreadable"},
      {make_watch_event_id(library, "D:\\Photos\\new.png", "modified"), "watch",
       library + ":D:\\Photos\\new.png:modified"},
      {make_recent_search_id("text", std::string("  oak floor\xE3\x80\x80"), std::nullopt), "recent-search",
       "text:oak floor:"},
      {make_recent_search_id("image", std::nullopt, std::string(" /ref/a.jpg ")), "recent-search", "image::/ref/a.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string digits = hex_part(c.id, c.prefix);
    EXPECT_TRUE(is_lower_hex(digits)) << c.id;
    EXPECT_EQ(std::stoull(digits, nullptr, 16), fnv1a_64(c.key));
  }
  // The table computes its expected values with fnv1a_64 itself; this literal also catches a
  // change in the hash.
  EXPECT_EQ(make_library_id("d:/photos"), "library-31202526087689a9");
}

TEST(Ids, LibraryIdsFoldSpellingAndCaseButAssetIdsKeepCase) {
  // Surrounding blanks, the "\\\\?\\" prefix, the slash direction, trailing slashes and case all
  // fold away, leaving "d:/photos" to be hashed.
  const std::string spellings[] = {"d:/photos", "D:\\Photos\\", "  D:\\PHOTOS  ", "\\\\?\\D:\\Photos", "d:/photos///"};
  for (const auto& spelling : spellings) {
    EXPECT_EQ(make_library_id(spelling), "library-31202526087689a9") << spelling;
  }
  // Full Unicode case mapping, not ASCII only.
  EXPECT_EQ(make_library_id("/srv/\xC3\x89T\xC3\x89"), make_library_id("/srv/\xC3\xA9t\xC3\xA9"));
  // The long UNC prefix becomes "//", not nothing, so the key still names a network share.
  EXPECT_EQ(library_folder_key("  \\\\?\\UNC\\NAS\\Share\\"), "//nas/share");
  EXPECT_EQ(library_folder_key(" \t "), "");

  const std::string library = make_library_id("/srv/photos");
  EXPECT_NE(make_asset_id(library, "Room.jpg"), make_asset_id(library, "room.jpg"));
  EXPECT_EQ(make_asset_id(library, "sub\\a.jpg"), make_asset_id(library, "sub/a.jpg"));
  EXPECT_NE(make_location_id(library, "/srv/photos/A.jpg"), make_location_id(library, "/srv/photos/a.jpg"));
  // The library id is part of the key, so equal relative paths in two libraries stay apart.
  EXPECT_NE(make_asset_id(library, "a.jpg"), make_asset_id(make_library_id("/srv/other"), "a.jpg"));
}

TEST(Ids, RecentSearchIdsTreatBlankAndAbsentTextsAlike) {
  const std::string absent = make_recent_search_id("text", std::nullopt, std::nullopt);
  EXPECT_EQ(make_recent_search_id("text", std::string(""), std::string(" \t")), absent);
  // U+00A0, the no-break space, counts as blank too, so trimming covers more than ASCII
  // whitespace.
  EXPECT_EQ(make_recent_search_id("text", std::string("\xC2\xA0"), std::nullopt), absent);
  EXPECT_EQ(make_recent_search_id("text", std::string(" Oak "), std::nullopt),
            make_recent_search_id("text", std::string("Oak"), std::nullopt));
  EXPECT_NE(make_recent_search_id("text", std::string("Oak"), std::nullopt),
            make_recent_search_id("text", std::string("oak"), std::nullopt));
  EXPECT_NE(make_recent_search_id("text", std::nullopt, std::nullopt),
            make_recent_search_id(" text", std::nullopt, std::nullopt));  // the type is used unchanged
}

TEST(Ids, FormsCompositeIdsWithoutAHash) {
  // The library id goes in whole, with its own prefix, so the job id can be formed from it without
  // hashing again.
  EXPECT_EQ(make_scan_job_id("library-31202526087689a9"), "scan-library-31202526087689a9");
  EXPECT_EQ(make_embedding_record_id("asset-1", "siglip2_base", "v1", "image"), "asset-1:siglip2_base:v1:image");
  EXPECT_EQ(make_embedding_job_id("asset-1", "siglip2_base", "v1", "image"), "embedding:asset-1:siglip2_base:v1:image");
  EXPECT_EQ(make_job_error_entry_id("embedding:asset-1:p:v:image"), "job:embedding:asset-1:p:v:image");
  EXPECT_EQ(make_thumbnail_error_entry_id("asset-1"), "thumbnail:asset-1");
}

TEST(Ids, SanitizesOneReplacementPerCharacter) {
  struct Case {
    std::string input;
    std::string storage_id;
    std::string slug;
  };
  // Letters, digits, "_" and "-" pass through both functions; they differ only in the replacement,
  // "_" or "-". In "a/..\\b:" four characters between a and b give four replacements, so runs are
  // not merged. The literal "a\xFF" "b" is split because a hex escape would otherwise swallow the
  // b.
  const Case cases[] = {
      {"a.b c", "a_b_c", "a-b-c"},
      {"siglip2_base", "siglip2_base", "siglip2_base"},
      {"Model-V2", "Model-V2", "Model-V2"},
      {"\xC3\xA9", "_", "-"},                          // one two-byte character
      {"\xE6\x97\xA5\xE6\x9C\xAC", "__", "--"},        // two three-byte characters
      {"x\xF0\x9F\x98\x80y", "x_y", "x-y"},            // one four-byte character
      {"a/..\\b:", "a____b_", "a----b-"},
      {"", "", ""},
      // ill-formed bytes: one replacement per byte
      {"a\xFF" "b", "a_b", "a-b"},
      {"\xE2\x82", "__", "--"},
      {"\xE2\x82" "A", "__A", "--A"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes bytes that are not printable, so the ill-formed inputs stay readable
    // in a failure message.
    EXPECT_EQ(sanitize_storage_id(c.input), c.storage_id) << ::testing::PrintToString(c.input);
    EXPECT_EQ(sanitize_slug(c.input), c.slug) << ::testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace qv
