#include "shell/minisign.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv::shell {
namespace {

using qv::testing::fixture_path;
using qv::testing::read_file;

class MinisignTest : public ::testing::Test {
 protected:
  MinisignPublicKey key(const std::string& name) {
    auto parsed = parse_minisign_public_key(read_file(fixture_path("minisign/" + name)));
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    return parsed.ok() ? *parsed : MinisignPublicKey{};
  }
  std::string package = read_file(fixture_path("minisign/package.bin"));
  std::string prehashed = read_file(fixture_path("minisign/package.bin.prehashed.minisig"));
  std::string legacy = read_file(fixture_path("minisign/package.bin.legacy.minisig"));
};

TEST_F(MinisignTest, VerifiesBothForms) {
  ASSERT_FALSE(package.empty());
  auto pre = verify_minisign(key("good.pub"), prehashed, package);
  ASSERT_TRUE(pre.ok()) << pre.error();
  EXPECT_EQ(*pre, "fixture prehashed");
  auto old = verify_minisign(key("good.pub"), legacy, package);
  ASSERT_TRUE(old.ok()) << old.error();
  EXPECT_EQ(*old, "fixture legacy");
}

TEST_F(MinisignTest, RefusesTamperedPackages) {
  for (const std::string* signature : {&prehashed, &legacy}) {
    std::string tampered = package;
    tampered[3] ^= 1;
    EXPECT_EQ(verify_minisign(key("good.pub"), *signature, tampered).error(), "signature verification failed");
    EXPECT_EQ(verify_minisign(key("good.pub"), *signature, package + "x").error(), "signature verification failed");
    EXPECT_EQ(verify_minisign(key("good.pub"), *signature, "").error(), "signature verification failed");
  }
}

TEST_F(MinisignTest, RefusesAnotherKey) {
  EXPECT_EQ(verify_minisign(key("other.pub"), prehashed, package).error(), "signature was made with another key");
  // Same key id, other key bytes: the signature itself must fail.
  MinisignPublicKey forged = key("other.pub");
  forged.key_id = key("good.pub").key_id;
  EXPECT_EQ(verify_minisign(forged, prehashed, package).error(), "signature verification failed");
}

TEST_F(MinisignTest, RefusesATamperedTrustedComment) {
  std::string signature = prehashed;
  const auto at = signature.find("fixture prehashed");
  signature.replace(at, 7, "FIXTURE");
  EXPECT_EQ(verify_minisign(key("good.pub"), signature, package).error(), "trusted comment verification failed");
}

TEST_F(MinisignTest, RefusesMalformedSignatureFiles) {
  const std::size_t first_line = prehashed.find('\n') + 1;
  const std::size_t second_line = prehashed.find('\n', first_line);
  std::string truncated_sig = prehashed;
  truncated_sig.erase(second_line - 8, 8);  // signature line shortened
  std::string bad_base64 = prehashed;
  bad_base64[first_line + 3] = '!';
  std::string unknown_alg = prehashed;
  unknown_alg.replace(first_line, 4, "RXXX");
  const std::string cases[] = {
      "",
      prehashed.substr(0, prehashed.size() / 2),  // truncated file
      truncated_sig,
      bad_base64,
      unknown_alg,
      "untrusted comment: x\nnot base64\ntrusted comment: y\nz\n",
  };
  for (const std::string& signature : cases) {
    auto result = verify_minisign(key("good.pub"), signature, package);
    ASSERT_FALSE(result.ok()) << signature;
    EXPECT_TRUE(result.error().starts_with("invalid signature: ")) << result.error();
  }
}

TEST_F(MinisignTest, PublicKeyForms) {
  const std::string file = read_file(fixture_path("minisign/good.pub"));
  const std::string line = file.substr(file.find('\n') + 1);
  auto bare = parse_minisign_public_key(line);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->key, key("good.pub").key);
  EXPECT_FALSE(parse_minisign_public_key("").ok());
  EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nAAAA\n").ok());
  EXPECT_FALSE(parse_minisign_public_key("a\nb\nc\n").ok());
  EXPECT_EQ(*decode_base64("aGVsbG8="), "hello");
  EXPECT_FALSE(decode_base64("aGVsbG8").ok());
}

}  // namespace
}  // namespace qv::shell
