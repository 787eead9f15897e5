// Bucket rule and store layout names.
#include "vectors/vector_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qv::vectors {
namespace {

// The second, 8-bit form of the bucket rule; both must agree on every id.
unsigned eight_bit_bucket(std::string_view id) {
  // With an empty id the loop does not run, so the start value itself is the bucket: 37 & 63 is
  // 37.
  std::uint8_t value = 37;
  // For "abc" the value goes from 37 to 140, then 106, then 75, and 75 & 63 is 11. Eight bits are
  // enough because the low bits of an XOR or a product depend only on the low bits of its inputs.
  for (char c : id) value = static_cast<std::uint8_t>((value ^ static_cast<std::uint8_t>(c)) * 179);
  return value & 63;
}

TEST(VectorLayout, BucketOfKnownIdsMatchesTheRule) {
  EXPECT_EQ(vector_bucket_of("abc"), 11u);
  EXPECT_EQ(vector_bucket_of(""), 37u);
  // Not trimmed: a blank changes the bucket.
  EXPECT_NE(vector_bucket_of(" abc"), vector_bucket_of("abc"));
}

TEST(VectorLayout, SixtyFourBitAndEightBitBucketFormsAgree) {
  // The last id is built with an explicit length of 3, which keeps the zero byte in its middle; a
  // plain C string would end there.
  const std::string ids[] = {"abc", "", "asset-0123456789abcdef", "a-9", "a-10", "Ünïcødé ✓", std::string("\xff\x00z", 3)};
  for (const std::string& id : ids) EXPECT_EQ(vector_bucket_of(id), eight_bit_bucket(id)) << id;
  for (int i = 0; i < 5000; ++i) {
    const std::string id = "asset-" + std::to_string(i * 7919);
    ASSERT_EQ(vector_bucket_of(id), eight_bit_bucket(id)) << id;
    // Bucket numbers run from 0 to 63, so two digits are enough for the file names.
    ASSERT_LT(vector_bucket_of(id), 64u);
  }
}

TEST(VectorLayout, BucketFilePathFollowsTheFolderLayout) {
  const std::filesystem::path root = "/store";
  EXPECT_EQ(vector_bucket_file_for(root, {"siglip2_base", "base-patch16-224", "image", 768, "abc"}),
            std::filesystem::path("/store/siglip2_base/base-patch16-224/image-768.buckets/11.ndjson"));
  EXPECT_EQ(vector_shard_file(root / "siglip2_base" / "base-patch16-224", "image", 768),
            std::filesystem::path("/store/siglip2_base/base-patch16-224/image-768.json"));
  // Every name part is made safe; the bucket number is zero-padded.
  EXPECT_EQ(vector_bucket_file_for(root, {"a.b/c", "v 1", "ïmage", 3, "x"}).string(),
            "/store/a_b_c/v_1/_mage-3.buckets/" + vector_bucket_file_name(vector_bucket_of("x")));
  EXPECT_EQ(vector_bucket_file_name(0), "00.ndjson");
  EXPECT_EQ(vector_bucket_file_name(3), "03.ndjson");
  EXPECT_EQ(vector_bucket_file_name(63), "63.ndjson");
}

TEST(VectorLayout, VectorFileExtensionsAreMatchedInAnyAsciiCase) {
  struct Case {
    const char* path;
    bool ndjson;
    bool vector_file;
  };
  // Only the last extension counts, so "x.ndjson.tmp-12" is not a vector file. Names without an
  // extension do not match either, and ".json" is treated as one of them. Each .ndjson path is
  // also a vector file, but not the other way round.
  const Case cases[] = {
      {"a/00.ndjson", true, true},  {"a/00.NDJSON", true, true},  {"a/image-768.json", false, true},
      {"a/x.Json", false, true},    {"a/x.jsonl", false, false},  {"a/x.ndjson.tmp-12", false, false},
      {"a/.json", false, false},    {"a/ndjson", false, false},   {"a/x.txt", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_ndjson_path(c.path), c.ndjson) << c.path;
    EXPECT_EQ(has_vector_file_extension(c.path), c.vector_file) << c.path;
  }
}

}  // namespace
}  // namespace qv::vectors
