/*
 * Checks the UTF-8 and Unicode property functions against tables of literal bytes and code points.
 * Decoding comes first, since its rule for ill-formed input shows up again in the functions that
 * repair text: a bad stretch becomes one U+FFFD (EF BF BD) and decoding resumes right after it.
 * Appending, lower-casing, trimming, classification and normalisation follow. Byte strings are
 * spelled as hex escapes, and a failed row is identified by its printed input or code point.
 */
#include "core/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

TEST(Unicode, DecodesWellFormedSequencesAndReportsMaximalIllFormedSubparts) {
  struct Case {
    std::string bytes;
    char32_t code_point;
    std::size_t length;
    bool valid;
  };
  // For ill-formed input, length is the number of bytes to skip before decoding goes on. E0 must
  // be followed by A0..BF, ED by 80..9F and F4 by 80..8F, so in those rows the second byte is
  // already wrong and the length is 1. E2 82 is a good start of a three-byte form, so its two
  // bytes are skipped together. The literal before "A" is split because A is a hex digit and would
  // join the escape.
  const Case cases[] = {
      {"A", U'A', 1, true},
      {"\xC3\xA9", U'\u00E9', 2, true},
      {"\xE2\x82\xAC", U'\u20AC', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
      {"\x80", kReplacementCharacter, 1, false},              // stray continuation byte
      {"\xC0\xAF", kReplacementCharacter, 1, false},          // overlong lead
      {"\xE0\x80\x80", kReplacementCharacter, 1, false},      // overlong three-byte form
      {"\xED\xA0\x80", kReplacementCharacter, 1, false},      // surrogate D800
      {"\xF4\x90\x80\x80", kReplacementCharacter, 1, false},  // above U+10FFFF
      {"\xF5\x80", kReplacementCharacter, 1, false},
      {"\xE2\x82", kReplacementCharacter, 2, false},          // truncated at the end
      {"\xE2\x82" "A", kReplacementCharacter, 2, false},      // truncated by an ASCII byte
      {"\xF0\x9F\x98", kReplacementCharacter, 3, false},
  };
  for (const Case& c : cases) {
    const DecodedCodePoint d = decode_utf8(c.bytes, 0);
    EXPECT_EQ(d.code_point, c.code_point) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(d.length, c.length) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(d.valid, c.valid) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Unicode, IteratesCharactersWithTheirByteOffsets) {
  // The characters take 1, 2, 1 and 3 bytes, so they start at 0, 1, 3 and 4; the lone FF still
  // takes up one byte and one entry.
  const std::string text = "a\xC3\xA9\xFF\xE2\x82\xAC";
  std::vector<std::size_t> offsets;
  std::u32string code_points;
  std::vector<bool> valid;
  for (const Utf8Char& c : Utf8Chars(text)) {
    offsets.push_back(c.offset);
    code_points.push_back(c.code_point);
    valid.push_back(c.valid);
  }
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 3, 4}));
  EXPECT_EQ(code_points, (std::u32string{U'a', U'\u00E9', kReplacementCharacter, U'\u20AC'}));
  EXPECT_EQ(valid, (std::vector<bool>{true, true, false, true}));
  // Lossy decoding must agree with the iterator, replacement character included.
  EXPECT_EQ(decode_utf8_lossy(text), code_points);
}

TEST(Unicode, RepairsIllFormedTextWithOneReplacementPerSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A cut-off sequence such as E2 82 gives one replacement, but ED A0 80 gives three: ED does not
  // accept A0 after it, and A0 and 80 are then stray continuation bytes.
  const Case cases[] = {
      {"plain \xC3\xA9t\xC3\xA9", "plain \xC3\xA9t\xC3\xA9"},
      {"a\xE2\x82", "a\xEF\xBF\xBD"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xE2\x82" "A", "a\xEF\xBF\xBD" "A"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.input), c.expected) << ::testing::PrintToString(c.input);
    // Repair leaves valid text as it is and changes ill-formed text, so an expected value equal to
    // the input marks the valid rows.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << ::testing::PrintToString(c.input);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.input)));
  }
}

TEST(Unicode, AppendsUtf8AndRefusesSurrogatesAndOutOfRangeValues) {
  std::string out;
  // The first four values sit at the edges of the encoded lengths: U+07FF is the last two-byte
  // code point, U+FFFF the last of three bytes and U+10000 the first of four. The last two are
  // built from numbers because a character literal cannot name a surrogate or a value above
  // U+10FFFF. Both are appended as U+FFFD.
  for (char32_t cp : {U'\u0041', U'\u07FF', U'\uFFFF', U'\U00010000', char32_t{0xD800}, char32_t{0x110000}}) {
    append_utf8(out, cp);
  }
  EXPECT_EQ(out, "A\xDF\xBF\xEF\xBF\xBF\xF0\x90\x80\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Unicode, LowerCasesWithFullLocaleIndependentMappings) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The result can differ in length from the input: C4 B0 grows from two bytes to three, and E1 BA
  // 9E shrinks from three to two. Sigma depends on its neighbours, giving CF 82 at the end of a
  // word instead of the usual CF 83.
  const Case cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},             // ÀÉÎ
      {"\xC4\xB0", "i\xCC\x87"},                                                // İ -> i + combining dot above
      {"I", "i"},                                                               // no Turkish dotless i
      {"\xC3\x9F", "\xC3\x9F"},                                                 // ß stays
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                             // ẞ -> ß
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος (final sigma)
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},                 // ПРИ -> при
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                 // Deseret, outside the BMP
      {"A\xFF", "a\xEF\xBF\xBD"},                                               // ill-formed byte repaired
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_lower_full(c.input), c.expected) << ::testing::PrintToString(c.input);
  }
}

TEST(Unicode, TrimsWhiteSpaceByTheUnicodeProperty) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Trimming stops at the first character that is not White_Space, so the space after the
  // zero-width space stays. Unlike lower-casing, trimming hands back an ill-formed byte unchanged
  // instead of a replacement.
  const Case cases[] = {
      {"  x y  ", "x y"},
      {"\t\n\v\f\r x \xC2\x85", "x"},                       // ASCII controls and NEL
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA9\xE2\x80\x83", "x"},  // NBSP, ideographic space, PS, em space
      {"\xE2\x80\x8B x", "\xE2\x80\x8B x"},                  // zero-width space is not White_Space
      {" \xFF ", "\xFF"},                                    // ill-formed bytes are kept, not trimmed
      {" \t\xE3\x80\x80 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.expected) << ::testing::PrintToString(c.input);
  }
}

TEST(Unicode, ClassifiesCodePointsByUnicodeProperties) {
  struct Case {
    char32_t cp;
    bool white_space;
    bool alphabetic;
    bool numeric;
    std::string_view category;
  };
  // The columns are not derivable from one another: U+0085 is a control (Cc) and still white
  // space, U+200B is a format character that is not, and U+216B is both alphabetic and numeric.
  const Case cases[] = {
      {U'a', false, true, false, "Ll"},
      {U'\u00C9', false, true, false, "Lu"},
      {U'\u6F22', false, true, false, "Lo"},      // 漢
      {U'7', false, false, true, "Nd"},
      {U'\u0663', false, false, true, "Nd"},      // Arabic-Indic three
      {U'\u216B', false, true, true, "Nl"},       // Roman numeral twelve: a letter number
      {U'\u00BD', false, false, true, "No"},      // one half
      {U'_', false, false, false, "Pc"},
      {U'-', false, false, false, "Pd"},
      {U'\u0301', false, false, false, "Mn"},     // combining acute
      {U' ', true, false, false, "Zs"},
      {U'\u3000', true, false, false, "Zs"},
      {U'\u0085', true, false, false, "Cc"},
      {U'\u2028', true, false, false, "Zl"},
      {U'\u200B', false, false, false, "Cf"},
      {U'\U0001F600', false, false, false, "So"},
      {char32_t{0x0378}, false, false, false, "Cn"},  // unassigned
  };
  for (const Case& c : cases) {
    // The cast makes the trace show the code point as a number.
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    EXPECT_EQ(is_white_space(c.cp), c.white_space);
    EXPECT_EQ(is_alphabetic(c.cp), c.alphabetic);
    EXPECT_EQ(is_numeric_nd_nl_no(c.cp), c.numeric);
    EXPECT_EQ(general_category(c.cp), c.category);
  }
}

TEST(Unicode, NormalisesToTheFourForms) {
  struct Case {
    std::string input;
    std::string nfc;
    std::string nfd;
    std::string nfkc;
    std::string nfkd;
  };
  // Columns are input, NFC, NFD, NFKC, NFKD. The Hangul row follows the standard arithmetic:
  // U+D55C - U+AC00 = 10588, which is 18 * 588 + 0 * 28 + 4, giving the jamo U+1112, U+1161 and
  // U+11AB. In the last row repair does not stop composition, as the e and accent after the
  // replacement still join in NFC.
  const Case cases[] = {
      // é precomposed and decomposed
      {"\xC3\xA9", "\xC3\xA9", "e\xCC\x81", "\xC3\xA9", "e\xCC\x81"},
      {"e\xCC\x81", "\xC3\xA9", "e\xCC\x81", "\xC3\xA9", "e\xCC\x81"},
      // the fi ligature only decomposes under compatibility
      {"\xEF\xAC\x81", "\xEF\xAC\x81", "\xEF\xAC\x81", "fi", "fi"},
      // Angstrom sign is a singleton: even NFC maps it to Å
      {"\xE2\x84\xAB", "\xC3\x85", "A\xCC\x8A", "\xC3\x85", "A\xCC\x8A"},
      // circled digit one
      {"\xE2\x91\xA0", "\xE2\x91\xA0", "\xE2\x91\xA0", "1", "1"},
      // Hangul syllable 한 and its jamo
      {"\xED\x95\x9C", "\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xED\x95\x9C",
       "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"},
      {"plain ascii", "plain ascii", "plain ascii", "plain ascii", "plain ascii"},
      // ill-formed input is repaired, never a crash
      {"\xFF" "e\xCC\x81", "\xEF\xBF\xBD\xC3\xA9", "\xEF\xBF\xBD" "e\xCC\x81", "\xEF\xBF\xBD\xC3\xA9",
       "\xEF\xBF\xBD" "e\xCC\x81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(normalize_nfc(c.input), c.nfc);
    EXPECT_EQ(normalize_nfd(c.input), c.nfd);
    EXPECT_EQ(normalize_nfkc(c.input), c.nfkc);
    EXPECT_EQ(normalize_nfkd(c.input), c.nfkd);
  }
}

}  // namespace
}  // namespace qv
