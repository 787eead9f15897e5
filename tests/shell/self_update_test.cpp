#include "shell/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/minisign.h"
#include "shell/release_description.h"
#include "support/model_server.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

using qv::testing::fixture_path;
using qv::testing::ModelServer;
using qv::testing::read_file;
using qv::testing::ServedFile;
using qv::testing::TempDir;
using qv::testing::write_file;

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t chunk = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(chunk >> 18) & 63]);
    out.push_back(kAlphabet[(chunk >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=');
  }
  return out;
}

std::string description(const std::string& version, const std::string& platform, const std::string& url,
                        const std::string& signature) {
  return R"({"version":")" + version + R"(","notes":"Faster search","pub_date":"2026-12-01T00:00:00Z",)" +
         R"("productName":"Quorvel","artifacts":[],"platforms":{")" + platform + R"(":{"url":")" + url +
         R"(","signature":")" + signature + R"("}}})";
}

TEST(ReleaseDescription, ComparesVersionsPartByPart) {
  struct Case {
    std::string_view a, b;
    int expected;
  };
  const Case cases[] = {{"0.1.11", "0.1.9", 1}, {"1.0", "1.0.0", 0},   {"0.1.11", "0.1.11.0", 0},
                        {"0.2", "0.1.99", 1},   {"0.1.x", "0.1.0", 0}, {"0.1.9", "0.1.11", -1},
                        {"2", "10", -1},        {"1.2.3-beta", "1.2.3", 0}};
  for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(ReleaseDescription, ReadsTheLinuxEntryAndSkipsOlderReleases) {
  const std::vector<std::string> keys = build_application_context().updater.platform_keys;
  const std::string sig = "untrusted comment: x\nA\ntrusted comment: y\nB\n";
  auto offer = read_release_description(description("0.2.0", "linux", "https://r/q", base64(sig)), "0.1.11", keys);
  ASSERT_TRUE(offer.ok()) << offer.error();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "0.2.0");
  EXPECT_EQ((*offer)->url, "https://r/q");
  EXPECT_EQ((*offer)->signature, sig);
  EXPECT_EQ((*offer)->notes, "Faster search");
  EXPECT_TRUE(offer_json(**offer, 7).starts_with(
      R"({"rid":7,"currentVersion":"0.1.11","version":"0.2.0","date":"2026-12-01T00:00:00Z","body":"Faster search","rawJson":{"version":"0.2.0")"));

  auto same = read_release_description(description("0.1.11", "linux", "u", "s"), "0.1.11", keys);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->has_value());

  // The exact platform key wins over the "linux" fallback.
  std::string both = R"({"version":"1.0","platforms":{"linux":{"url":"a","signature":"untrusted comment: a"},)"
                     R"("linux-x86_64":{"url":"b","signature":"untrusted comment: b"}}})";
  EXPECT_EQ((*read_release_description(both, "0.1", keys))->url, "b");

  const std::pair<std::string, std::string> bad[] = {
      {"[]", "invalid release description: not an object"},
      {"{", "invalid release description: EOF while parsing an object at line 1 column 1"},
      {R"({"platforms":{}})", "invalid release description: missing `version`"},
      {R"({"version":2})", "invalid release description: `version` is not a string"},
      {R"({"version":"9"})", "invalid release description: missing `platforms`"},
      {description("9.0", "windows-x86_64", "u", "s"), "invalid release description: no package for this platform"},
      {description("9.0", "linux", "u", "!!"), "invalid release description: `signature` is not base64"},
  };
  for (const auto& [text, error] : bad) {
    auto read = read_release_description(text, "0.1.11", keys);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error(), error);
  }
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(installed, "old program");
    ::chmod(installed.c_str(), 0755);
  }

  Updater updater(const std::string& key_file = "good.pub") {
    UpdaterOptions options;
    options.settings.endpoint = server.url("/desktop/latest.json");
    options.settings.public_key_base64 = base64(read_file(fixture_path("minisign/" + key_file)));
    options.settings.platform_keys = {"linux-x86_64", "linux"};
    options.current_version = "0.1.11";
    options.install_path = installed;
    options.https_only = false;
    return Updater(options);
  }

  void publish(const std::string& signature, const std::string& package_bytes) {
    server.serve("/desktop/latest.json",
                 ServedFile(description("0.1.12", "linux", server.url("/pkg/quorvel"), base64(signature))));
    server.serve("/pkg/quorvel", ServedFile(package_bytes));
  }

  TempDir dir;
  ModelServer server;
  std::filesystem::path installed = dir.path() / "bin" / "quorvel";
  std::string package = read_file(fixture_path("minisign/package.bin"));
  std::string prehashed = read_file(fixture_path("minisign/package.bin.prehashed.minisig"));
  std::string legacy = read_file(fixture_path("minisign/package.bin.legacy.minisig"));
};

TEST_F(UpdaterTest, InstallsAVerifiedPackageAndReportsProgress) {
  for (const std::string* signature : {&prehashed, &legacy}) {
    write_file(installed, "old program");
    publish(*signature, package);
    Updater up = updater();
    auto checked = up.check(std::chrono::seconds(10));
    ASSERT_TRUE(checked.ok()) << checked.error();
    ASSERT_TRUE(checked->has_value());
    EXPECT_EQ((*checked)->first.version, "0.1.12");

    std::vector<std::string> reports;
    std::uint64_t received = 0;
    UpdateProgress progress{
        [&](std::optional<std::uint64_t> length) { reports.push_back("started " + std::to_string(length.value_or(0))); },
        [&](std::uint64_t chunk) { received += chunk; },
        [&] { reports.push_back("finished"); },
    };
    auto installed_ok = up.install((*checked)->second, progress);
    ASSERT_TRUE(installed_ok.ok()) << installed_ok.error();
    EXPECT_EQ(reports, (std::vector<std::string>{"started " + std::to_string(package.size()), "finished"}));
    EXPECT_EQ(received, package.size());
    EXPECT_EQ(read_file(installed), package);
    struct stat info {};
    ASSERT_EQ(::stat(installed.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    // The offer is used up.
    EXPECT_EQ(up.install((*checked)->second, {}).error(), "no update was found by the last check");
  }
  // No stray temporary files beside the program.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(installed.parent_path()), {}), 1);
}

TEST_F(UpdaterTest, RefusesTamperedWrongKeyAndTruncatedSignatures) {
  std::string tampered = package;
  tampered[0] ^= 0x20;
  struct Case {
    std::string signature, package, key, error;
  };
  const Case cases[] = {
      {prehashed, tampered, "good.pub", "update signature rejected: signature verification failed"},
      {legacy, tampered, "good.pub", "update signature rejected: signature verification failed"},
      {prehashed, package, "other.pub", "update signature rejected: signature was made with another key"},
      {prehashed.substr(0, prehashed.size() - 30), package, "good.pub",
       "update signature rejected: invalid signature: malformed global signature"},
  };
  for (const Case& c : cases) {
    publish(c.signature, c.package);
    Updater up = updater(c.key);
    auto checked = up.check(std::chrono::seconds(10));
    ASSERT_TRUE(checked.ok() && checked->has_value()) << (checked.ok() ? "none" : checked.error());
    auto result = up.install((*checked)->second, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(read_file(installed), "old program");
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(installed.parent_path()), {}), 1);
}

TEST_F(UpdaterTest, CheckOutcomes) {
  Updater up = updater();
  server.serve("/desktop/latest.json", ServedFile(description("0.1.11", "linux", "u", base64("untrusted comment:"))));
  auto current = up.check(std::chrono::seconds(10));
  ASSERT_TRUE(current.ok()) << current.error();
  EXPECT_FALSE(current->has_value());
  EXPECT_EQ(up.install(1, {}).error(), "no update was found by the last check");

  server.serve("/desktop/latest.json", ServedFile("not found").answer_status(404));
  EXPECT_EQ(up.check(std::chrono::seconds(10)).error(), "server answered status 404");
  server.serve("/desktop/latest.json", ServedFile("<html>"));
  EXPECT_TRUE(up.check(std::chrono::seconds(10)).error().starts_with("invalid release description: "));

  // Production settings refuse anything but HTTPS before connecting.
  UpdaterOptions strict;
  strict.settings.endpoint = server.url("/desktop/latest.json");
  strict.current_version = "0.1.11";
  Updater https_only(strict);
  auto refused = https_only.check(std::chrono::seconds(10));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("request failed: ")) << refused.error();
  EXPECT_TRUE(server.requests_for("/desktop/latest.json").size() == 3);
}

TEST(ReplaceFile, UnwritableFolderChangesNothing) {
  EXPECT_FALSE(replace_file_atomically("/proc/quorvel-none/x", "data").ok());
}

}  // namespace
}  // namespace qv::shell
