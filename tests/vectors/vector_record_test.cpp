// The JSON form of vector records: what the store writes, what the strict
// reader accepts or refuses, and that the fast parser agrees with it.
#include "vectors/vector_record.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "vectors/fast_batch_parser.h"
#include "vectors/vector_record_reader.h"
#include "vector_test_records.h"

namespace qv::vectors {
namespace {

using testing::batch_line;
using testing::make_vector_record;

// An object left open after a trailing comma. Whoever uses it must add at least one more key and
// the closing brackets.
constexpr const char* kRecordHead =
    R"({"vectorStoreId":"v1","assetId":"a1","modelProfileId":"p","modelVersion":"m","modality":"image",)";

// Floats are written with the fewest digits that read back to the same float, so 0.1f gives 0.1.
// Whole numbers keep a ".0", which matters to the fast parser: it declines components written as
// plain integers.
TEST(VectorRecordJson, AppendedLineIsCompactWithKeysInOrderAndShortestFloats) {
  VectorRecord record = make_vector_record("asset-1", {0.5f, -1.0f, 1e-7f, 0.1f, 0.0f, 16777216.0f, 3.4028235e38f});
  record.vector_store_id = "vec-1";
  EXPECT_EQ(batch_line({record}),
            R"({"records":[{"vectorStoreId":"vec-1","assetId":"asset-1","modelProfileId":"siglip2_base",)"
            R"("modelVersion":"base-patch16-224","modality":"image","embeddingDim":7,)"
            R"("vector":[0.5,-1.0,1e-7,0.1,0.0,16777216.0,3.4028235e38]}]})"
            "\n");
}

TEST(VectorRecordJson, TextsAreEscapedAndNonAsciiIsWrittenAsUtf8) {
  VectorRecord record = make_vector_record("a\"b\\c\n\x01✓", {1.0f}, "p", "v", "image");
  std::string out;
  serialize_vector_record(record, out);
  EXPECT_EQ(out, R"({"vectorStoreId":"vec-a\"b\\c\n\u0001✓","assetId":"a\"b\\c\n\u0001✓","modelProfileId":"p",)"
                 R"("modelVersion":"v","modality":"image","embeddingDim":1,"vector":[1.0]})");
}

TEST(VectorRecordJson, WrittenRecordsReadBackExactly) {
  std::vector<VectorRecord> records = {
      make_vector_record("x", {0.1f, -2.5e-30f, 7.0f, std::nextafter(1.0f, 2.0f), 1.17549435e-38f, 1.4e-45f}),
      make_vector_record("ÿ-ü", {-0.0f}, "prof", "ver", "text"),
  };
  auto batch = read_vector_append_batch(batch_line(records));
  ASSERT_TRUE(batch.ok()) << batch.error();
  ASSERT_EQ(batch->records.size(), 2u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(batch->records[i], records[i]);
    for (std::size_t j = 0; j < records[i].vector.size(); ++j) {
      // Compared as bits because == takes -0.0 and 0.0 as equal, which would hide a lost sign in
      // the second record.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(batch->records[i].vector[j]), std::bit_cast<std::uint32_t>(records[i].vector[j]));
    }
  }
}

TEST(VectorRecordReader, AcceptsEveryValidFormOfARecord) {
  // Keys in any order, unknown keys, spaces, integer components, the array forms.
  const std::string cases[] = {
      R"({"records":[{"vector":[1,2.5],"embeddingDim":2,"modality":"image","modelVersion":"m","modelProfileId":"p","assetId":"a1","vectorStoreId":"v1"}]})",
      std::string("{\"records\":[") + kRecordHead + R"("embeddingDim":2,"vector":[1.0,2.5],"extra":{"x":[null]}}]})",
      std::string(" { \"records\" : [ ") + kRecordHead + R"( "embeddingDim" : 2 , "vector" : [ 1.0 , 2.5 ] } ] } )",
      R"({"records":[["v1","a1","p","m","image",2,[1.0,2.5]]]})",
      R"([[{"vectorStoreId":"v1","assetId":"a1","modelProfileId":"p","modelVersion":"m","modality":"image","embeddingDim":2,"vector":[1.0,25e-1]}]])",
  };
  // The one record that all the spellings must give. An integer 1 and the text 25e-1 are both fine
  // as components. In the array form the values are matched by position, in this same field order,
  // and the batch itself may be an array whose first element is the record list.
  const VectorRecord expected{"v1", "a1", "p", "m", "image", 2, {1.0f, 2.5f}};
  for (const std::string& text : cases) {
    auto batch = read_vector_append_batch(text);
    ASSERT_TRUE(batch.ok()) << text << "\n" << batch.error();
    ASSERT_EQ(batch->records.size(), 1u) << text;
    EXPECT_EQ(batch->records[0], expected) << text;
  }
}

TEST(VectorRecordReader, RefusesMalformedRecordsWithTheReadersText) {
  struct Case {
    std::string text;
    std::string error_starts_with;
  };
  const std::string head = std::string("{\"records\":[") + kRecordHead;
  // Errors describe the parsed value and not its spelling, so 7.68e2 is reported as 768.0. The
  // dimension must be a non-negative integer literal, and even 768.0 is refused. Duplicate known
  // keys are errors, whereas unknown keys are skipped: "Records" with a capital is passed over,
  // and what gets reported is the missing "records".
  const Case cases[] = {
      {head + R"("embeddingDim":2}]})", "missing field `vector`"},
      {R"({"records":[{"assetId":"a1"}]})", "missing field `vectorStoreId`"},
      {head + R"("embeddingDim":768.0,"vector":[]}]})", "invalid type: floating point `768.0`, expected u64"},
      {head + R"("embeddingDim":7.68e2,"vector":[]}]})", "invalid type: floating point `768.0`, expected u64"},
      {head + R"("embeddingDim":-1,"vector":[]}]})", "invalid value: integer `-1`, expected u64"},
      {head + R"("embeddingDim":1,"vector":[null]}]})", "invalid type: unit value, expected f32"},
      {head + R"("embeddingDim":1,"vector":["1"]}]})", "invalid type: string \"1\", expected f32"},
      {head + R"("embeddingDim":1,"vector":[NaN]}]})", "expected value"},
      {head + R"("embeddingDim":1,"vector":[Infinity]}]})", "expected value"},
      {head + R"("embeddingDim":1,"assetId":"a2","vector":[1.0]}]})", "duplicate field `assetId`"},
      {R"({"records":[],"records":[]})", "duplicate field `records`"},
      {R"({"Records":[]})", "missing field `records`"},
      {R"({"records":[]}{"records":[]})", "trailing characters"},
      {head + R"("embeddingDim":1,"vector":[1.0]}]})" + "x", "trailing characters"},
      {head + R"("embeddingDim":1,"vector":[1.)", "invalid number"},
      {head + R"("embeddingDim":1,"vector":[-1e400]}]})", "number out of range"},
      {R"({"records":[["v1","a1","p","m","image",1]]})", "invalid length 6, expected struct VectorRecord with 7 elements"},
  };
  for (const Case& c : cases) {
    auto batch = read_vector_append_batch(c.text);
    ASSERT_FALSE(batch.ok()) << c.text;
    EXPECT_EQ(batch.error().rfind(c.error_starts_with, 0), 0u) << c.text << "\n  got: " << batch.error();
  }
}

// A component is refused only when it is beyond the range of a double, such as -1e400 in the test
// above. 1e39 fits a double but not a float, so it becomes infinity, and 1e-50 is far below the
// smallest subnormal float, so it becomes zero.
TEST(VectorRecordReader, ComponentsBeyondTheFloatRangeBecomeInfinite) {
  auto batch = read_vector_append_batch(std::string("{\"records\":[") + kRecordHead +
                                        R"("embeddingDim":3,"vector":[1e39,-1e39,1e-50]}]})");
  ASSERT_TRUE(batch.ok()) << batch.error();
  const std::vector<float>& v = batch->records[0].vector;
  EXPECT_EQ(v[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(v[1], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(v[2], 0.0f);
}

// A near miss in case or spelling gives no field at all, so the reader would treat such a key as
// unknown.
TEST(VectorRecordReader, RecordKeysMatchExactly) {
  EXPECT_EQ(match_vector_record_field("assetId"), VectorRecordField::kAssetId);
  EXPECT_EQ(match_vector_record_field("embeddingDim"), VectorRecordField::kEmbeddingDim);
  EXPECT_EQ(match_vector_record_field("assetid"), std::nullopt);
  EXPECT_EQ(match_vector_record_field("asset_id"), std::nullopt);
}

// The fast parser must take exactly what the strict reader takes, with the
// same floats bit for bit, or decline so the strict reader decides.
TEST(FastBatchParser, AgreesWithTheStrictReaderOnEveryFixture) {
  const std::string head = std::string("{\"records\":[") + kRecordHead;
  struct Fixture {
    std::string text;
    bool fast_path_expected;  // the compact written form
  };
  // The flag is true for text in the writer's compact shape: keys in written order, no spaces, no
  // escapes, and components with a fraction or an exponent that fit a float. Anything else must be
  // declined, whether it is valid JSON or not.
  std::vector<Fixture> fixtures = {
      {R"({"records":[]})", true},
      {batch_line({make_vector_record("a", {0.1f, 1e-7f, -3.5f}), make_vector_record("b", {2.0f, 0.0f, -0.0f})}), true},
      {head + R"("embeddingDim":3,"vector":[-1e-50,0.30000001192092896,1.00000005960464477539]}]})", true},
      {head + R"("embeddingDim":2,"vector":[1.5E3,2e+2]}]})", true},
      {head + R"("embeddingDim":0,"vector":[]}]})", true},
      {std::string("{\"records\":[{\"vectorStoreId\":\"v✓\",\"assetId\":\"ü\",\"modelProfileId\":\"p\",") +
           R"("modelVersion":"m","modality":"image","embeddingDim":1,"vector":[1.0]}]})",
       true},
      // Declined by the fast path, read by the strict one.
      {head + R"("embeddingDim":2,"vector":[1,2]}]})", false},
      {head + R"("embeddingDim":1,"vector":[-0]}]})", false},
      {head + R"("embeddingDim":2,"vector":[1e39,-3.5e38]}]})", false},
      {head + R"("embeddingDim":1,"vector":[1e400]}]})", false},
      {head + R"("embeddingDim":1,"vector":[1.0],"extra":1}]})", false},
      {std::string(R"({"records":[{"vectorStoreId":"v\"1","assetId":"a\u00e9")") +
           R"(,"modelProfileId":"p","modelVersion":"m","modality":"image","embeddingDim":1,"vector":[1.0]}]})",
       false},
      {R"({"records":[["v1","a1","p","m","image",1,[1.0]]]})", false},
      {std::string("{ \"records\":[") + kRecordHead + R"("embeddingDim":1,"vector":[1.0]}]})", false},
      // Refused by both.
      {head + R"("embeddingDim":1,"vector":[1.0]}]}x)", false},
      {head + R"("embeddingDim":1,"vector":[01.0]}]})", false},
      {head + R"("embeddingDim":1,"vector":[.5]}]})", false},
      {head + R"("embeddingDim":1,"vector":[1.]}]})", false},
      {head + R"("embeddingDim":1,"vector":[1.0,]}]})", false},
      {head + R"("embeddingDim":01,"vector":[1.0]}]})", false},
      {head + R"("embeddingDim":99999999999999999999,"vector":[1.0]}]})", false},
      {head + R"("embeddingDim":1,"vector":[1.0]})", false},
      {std::string("{\"records\":[{\"vectorStoreId\":\"\xff\",") + R"("assetId":"a","modelProfileId":"p",)" +
           R"("modelVersion":"m","modality":"image","embeddingDim":1,"vector":[1.0]}]})",
       false},
      {std::string("{\"records\":[{\"vectorStoreId\":\"a\tb\",") + R"("assetId":"a","modelProfileId":"p",)" +
           R"("modelVersion":"m","modality":"image","embeddingDim":1,"vector":[1.0]}]})",
       false},
  };
  for (const Fixture& f : fixtures) {
    std::string text = f.text;
    // Fixtures made by batch_line end in a line feed. It is removed once here, so both parsers get
    // the same text.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    auto strict = read_vector_append_batch(text);
    // A new builder for each fixture, so the size check after a decline sees only what this text
    // left behind.
    VectorBlockBuilder builder;
    const bool fast = parse_compact_records(text, builder);
    EXPECT_EQ(fast, f.fast_path_expected) << text;
    auto block = builder.finish();
    if (!fast) {
      EXPECT_EQ(block->size(), 0u) << "a declined text must leave the builder unchanged: " << text;
      continue;
    }
    // The strict result is checked only here because a declined text may be good or bad. The fast
    // parser may turn down valid input, but it must not accept input that the strict reader
    // refuses.
    ASSERT_TRUE(strict.ok()) << "fast path took what the strict reader refuses: " << text << "\n" << strict.error();
    const std::vector<VectorRecord> fast_records = block->to_records();
    ASSERT_EQ(fast_records.size(), strict->records.size()) << text;
    for (std::size_t i = 0; i < fast_records.size(); ++i) {
      EXPECT_EQ(fast_records[i].vector_store_id, strict->records[i].vector_store_id);
      EXPECT_EQ(fast_records[i].asset_id, strict->records[i].asset_id);
      EXPECT_EQ(fast_records[i].embedding_dim, strict->records[i].embedding_dim);
      ASSERT_EQ(fast_records[i].vector.size(), strict->records[i].vector.size()) << text;
      for (std::size_t j = 0; j < fast_records[i].vector.size(); ++j) {
        // Comparing bits catches a lost sign on the -0.0 fixture and a last digit rounded the
        // other way.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(fast_records[i].vector[j]),
                  std::bit_cast<std::uint32_t>(strict->records[i].vector[j]))
            << text << " component " << j;
      }
    }
  }
}

// Component texts of every shape the writer produces, and decimals placed on
// or right next to the midpoint between two floats, where a conversion that
// rounds twice would go wrong.
TEST(FastBatchParser, ConvertsEveryComponentToTheSameFloatAsTheStrictReader) {
  // The seed is fixed and the standard defines this generator's sequence, so each run tests the
  // same values and a failure can be repeated.
  std::mt19937_64 random(2024);
  std::vector<std::string> texts;
  for (int i = 0; i < 4000; ++i) {
    // The mask clears bit 23, the lowest bit of the exponent field. That field can then never be
    // all ones, which rules out infinity and NaN, while both signs and subnormal values still
    // occur.
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(random()) & 0xff7fffffu);
    if (!std::isfinite(f)) continue;
    std::string shortest;
    append_json_float(shortest, f);
    texts.push_back(shortest);
    const float next = std::nextafter(f, std::numeric_limits<float>::infinity());
    // The largest finite float has no finite neighbour above it, so there is no midpoint to build.
    if (!std::isfinite(next)) continue;
    // Two neighbouring floats and their sum fit easily into a double's 53 bits, so this midpoint
    // is exact and not itself rounded.
    const double midpoint = (static_cast<double>(f) + static_cast<double>(next)) / 2;
    char buf[64];
    // For 1 and the float after it the midpoint is 1.000000059604644775390625. With 9 digits it
    // prints as 1.000000060, just above the tie, so the upper float is right. With 25 digits it is
    // the exact tie, which goes to the float with the even last bit, here 1.
    for (int digits : {9, 12, 15, 17, 25}) {
      std::snprintf(buf, sizeof buf, "%.*e", digits, midpoint);
      texts.push_back(buf);
    }
    // Fixed notation gives long digit strings: close to the float maximum there are 39 digits
    // before the point, which with sign, point, 9 decimals and the end mark still fits in 64
    // bytes. Values below about 5e-10 print as zero, with the sign kept.
    std::snprintf(buf, sizeof buf, "%.9f", static_cast<double>(f));
    texts.push_back(buf);
  }
  // These sit at the limits of the float range. 7e-46 is just under half the smallest subnormal
  // and becomes zero, while 1.0e-45 rounds up to that subnormal. 3.4028235e38 is the largest
  // float, and 3.4028236e38 already rounds to infinity.
  for (const char* edge : {"0.0", "-0.0", "1.0e-45", "1.4e-45", "7e-46", "1.1754942e-38", "3.4028235e38",
                           "3.4028236e38", "123456789012345678901234567890.0", "0.000000000000000000000000001"}) {
    texts.push_back(edge);
  }
  // A record of the texts as its components; one per line where a group
  // holds a text the fast parser declines, so each text is still judged alone.
  const auto line_of = [](const std::vector<std::string>& components) {
    std::string line = std::string("{\"records\":[") + kRecordHead + "\"embeddingDim\":" +
                       std::to_string(components.size()) + ",\"vector\":[";
    for (std::size_t i = 0; i < components.size(); ++i) line += (i == 0 ? "" : ",") + components[i];
    return line + "]}]}";
  };
  std::size_t compared = 0;
  // The type is std::function because the lambda calls itself by name, which a lambda declared
  // with auto cannot do. An ASSERT inside it leaves only the current call, so the loop below goes
  // on with the next group.
  std::function<void(const std::vector<std::string>&)> compare = [&](const std::vector<std::string>& group) {
    const std::string line = line_of(group);
    auto strict = read_vector_append_batch(line);
    ASSERT_TRUE(strict.ok()) << group.front() << ": " << strict.error();
    ASSERT_EQ(strict->records[0].vector.size(), group.size());
    VectorBlockBuilder builder;
    if (!parse_compact_records(line, builder)) {
      // A group of one ends the recursion. Declining is right only if the strict reader's float is
      // not finite, as with 3.4028236e38; for a finite value it is a failure.
      if (group.size() == 1) {
        EXPECT_FALSE(std::isfinite(strict->records[0].vector[0]))
            << "only non-finite results may be declined: " << group.front();
        return;
      }
      // One declined component makes the parser decline the whole line, so the group is run again
      // one text at a time. The recursion therefore goes no deeper than a second level.
      for (const std::string& text : group) compare({text});
      return;
    }
    // The line holds a single record, so its vector lines up with the group index by index.
    const std::vector<float> fast = builder.finish()->record(0).vector.to_vector();
    ASSERT_EQ(fast.size(), group.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(fast[i]), std::bit_cast<std::uint32_t>(strict->records[0].vector[i]))
          << group[i];
      // Counts only components that the fast parser converted itself, not the declined ones.
      ++compared;
    }
  };
  // Many components to a line: the line's own parse is then a small part of
  // the work, so every text is compared at a fraction of the cost.
  constexpr std::size_t kPerLine = 256;
  for (std::size_t first = 0; first < texts.size(); first += kPerLine) {
    // The end is capped at the list's size, so the last group may hold fewer than 256 texts.
    compare(std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(first),
                                     texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), first + kPerLine))));
  }
  // Each draw adds up to 7 texts: the shortest form, five midpoint spellings and the fixed form.
  // 4000 draws make about 28000, so this bound shows that the fast parser really did convert most
  // of them.
  EXPECT_GT(compared, 20000u);
}

// One builder collects the records of several lines, so a decline must undo only what its own line
// has added.
TEST(FastBatchParser, DecliningALaterLineKeepsEarlierRecords) {
  VectorBlockBuilder builder;
  ASSERT_TRUE(parse_compact_records(batch_line({make_vector_record("a", {1.0f})}), builder));
  // Cut in the middle of the second component, after all the text fields and the 1.0 have been
  // read. The parser is deep inside a record when it has to give up.
  const std::string broken = R"({"records":[{"vectorStoreId":"v","assetId":"b","modelProfileId":"p","modelVersion":"m",)"
                             R"("modality":"image","embeddingDim":2,"vector":[1.0,2)";
  EXPECT_FALSE(parse_compact_records(broken, builder));
  auto block = builder.finish();
  // Size 1 shows that nothing of the half-read record "b" remains, and the id check below shows
  // that the earlier record is still intact.
  ASSERT_EQ(block->size(), 1u);
  EXPECT_EQ(block->asset_id(0), "a");
}

}  // namespace
}  // namespace qv::vectors
