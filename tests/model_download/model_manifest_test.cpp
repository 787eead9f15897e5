/*
 * Follows a model manifest from its address to an ordered list of downloads. The address comes
 * from environment settings and a profile id, the JSON text is parsed into entries, and each entry
 * yields a target path, a download address and an expected digest. The tests call these steps as
 * separate functions with literal inputs, so no server or model folder is needed. Only the address
 * tests touch shared state, the process environment, and they hold ScopedEnv guards while the
 * settings are read.
 */
#include "model_download/model_manifest.h"

#include <gtest/gtest.h>

#include "model_download/scoped_env.h"

namespace qv::model_download {
namespace {

using testing::ScopedEnv;

// Leaves every optional field absent unless it is given, so a case spells out just the field it is
// about.
RemoteModelFile entry(std::string path, std::optional<std::string> url = std::nullopt,
                      std::optional<std::uint64_t> size = std::nullopt, std::optional<std::string> sha = std::nullopt) {
  return RemoteModelFile{std::move(path), std::move(url), size, std::move(sha)};
}

TEST(ModelManifestUrl, ComesFromTheVariablesOrTheBuiltInBase) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> base;
    std::string profile;
    std::string expected;
  };
  const std::string builtin = kDefaultModelReleaseBaseUrl;
  const Case cases[] = {
      {std::nullopt, std::nullopt, "siglip2_base", builtin + "/siglip2_base/latest.json"},
      {std::nullopt, "http://h/base///", "a.b", "http://h/base/a_b/latest.json"},
      {std::nullopt, "   ", "siglip2_base", builtin + "/siglip2_base/latest.json"},
      {std::nullopt, " http://h/b ", "x", " http://h/b /x/latest.json"},
      {" \t ", "http://h", "x", "http://h/x/latest.json"},
      {" http://h/m.json ", "http://ignored", "anything", " http://h/m.json "},
      {std::nullopt, std::string("http://h/\xff"), "x", builtin + "/x/latest.json"},
  };
  for (const auto& c : cases) {
    // Both variables are set or cleared in each round, so a value from the surrounding shell
    // cannot change a case.
    ScopedEnv url(kManifestUrlVariable, c.url);
    ScopedEnv base(kManifestBaseUrlVariable, c.base);
    EXPECT_EQ(model_manifest_url(read_model_download_settings(), c.profile), c.expected) << c.expected;
  }
}

TEST(ModelManifestUrl, IsReadAgainOnEveryCall) {
  ScopedEnv base(kManifestBaseUrlVariable, "http://first");
  EXPECT_EQ(model_manifest_url(read_model_download_settings(), "p"), "http://first/p/latest.json");
  setenv(kManifestBaseUrlVariable, "http://second", 1);
  EXPECT_EQ(model_manifest_url(read_model_download_settings(), "p"), "http://second/p/latest.json");
}

TEST(ModelManifestPaths, RejectsUnsafePathsAndJoinsSafeOnes) {
  const std::filesystem::path dir = "/models/siglip2_base";
  // Backslashes count as separators, so "\\a" is absolute and "a\\..\\b" climbs a folder. The
  // bytes c2 85 are a control character in UTF-8. That literal is split before "b" because a hex
  // escape swallows every hex digit that follows it.
  const char* unsafe[] = {"", " ", "/a", "a/", "a//b", "./a", "a/../b", "C:/a", "C:a", "..", "\\a",
                          "a\\..\\b", "a\nb", "a\tb", "a\x7f", "a\xc2\x85" "b"};
  for (const char* path : unsafe) {
    EXPECT_FALSE(model_file_target_path(entry(path), dir).has_value()) << "[" << path << "]";
  }
  struct Safe {
    const char* path;
    const char* target;
  };
  // Only a whole segment of "." or ".." is refused, so "..a" and ".b" pass. Spaces and non-ASCII
  // letters are kept as they are.
  const Safe safe[] = {{"a\\b.onnx", "/models/siglip2_base/a/b.onnx"},
                       {"tokenizer.json", "/models/siglip2_base/tokenizer.json"},
                       {"sub/x.onnx", "/models/siglip2_base/sub/x.onnx"},
                       {"..a/.b", "/models/siglip2_base/..a/.b"},
                       {"caf\xc3\xa9 .json", "/models/siglip2_base/caf\xc3\xa9 .json"}};
  for (const auto& s : safe) {
    auto target = model_file_target_path(entry(s.path), dir);
    ASSERT_TRUE(target.has_value()) << s.path;
    EXPECT_EQ(target->string(), s.target);
  }
}

TEST(ModelManifestUrls, ResolveAgainstTheManifestFolder) {
  const std::string manifest = "https://B/siglip2_base/latest.json";
  struct Case {
    RemoteModelFile entry;
    std::string expected;
  };
  const Case cases[] = {
      {entry("x.onnx", "https://cdn/x.onnx"), "https://cdn/x.onnx"},
      {entry("x.onnx", "http://cdn/x.onnx"), "http://cdn/x.onnx"},
      {entry("x.onnx", "HTTPS://cdn/x.onnx"), "https://B/siglip2_base/HTTPS://cdn/x.onnx"},
      {entry("x.onnx", "/files/a.onnx"), "https://B/siglip2_base/files/a.onnx"},
      {entry("x.onnx", "///files/a.onnx"), "https://B/siglip2_base/files/a.onnx"},
      {entry("sub/x.onnx"), "https://B/siglip2_base/sub/x.onnx"},
      {entry("sub\\x.onnx", "  "), "https://B/siglip2_base/sub\\x.onnx"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_file_download_url(c.entry, manifest), c.expected);
  EXPECT_EQ(manifest_base_url("no-slash"), "no-slash");
  EXPECT_EQ(manifest_base_url("a/b/"), "a/b");
}

TEST(ModelManifestDigest, IsTrimmedLowerCasedAndBlankMeansAbsent) {
  // Only trimming and lower-casing happen at this step: six characters pass, so the length of a
  // digest is not checked here.
  EXPECT_EQ(expected_sha256(entry("a", {}, {}, " ABCdef\n")), "abcdef");
  EXPECT_EQ(expected_sha256(entry("a", {}, {}, " \t ")), std::nullopt);
  EXPECT_EQ(expected_sha256(entry("a")), std::nullopt);
}

TEST(ModelManifestJobs, AreOrderedLargestFirstAndStable) {
  std::vector<ModelDownloadJob> jobs;
  // The first pair is written out because the list's element type is deduced from it; the bare
  // braces then convert to that type.
  for (auto [path, size] : {std::pair{"ten", 10}, {"none", 0}, {"twenty", 20}, {"ten-b", 10}}) {
    ModelDownloadJob job;
    job.entry.path = path;
    job.ordering_size = static_cast<std::uint64_t>(size);
    jobs.push_back(job);
  }
  sort_download_jobs(jobs);
  std::vector<std::string> order;
  for (const auto& job : jobs) order.push_back(job.entry.path);
  // Equal sizes keep their input order, so "ten" stays before "ten-b", and size 0 sorts last.
  EXPECT_EQ(order, (std::vector<std::string>{"twenty", "ten", "ten-b", "none"}));
}

TEST(ModelManifestParse, ReadsEntriesAndSkipsUnknownKeys) {
  // The size is 2^64 - 1, which a reader going through double would round. Null and a missing key
  // both mean absent, and whitespace after the closing brace is accepted.
  auto manifest = parse_remote_model_manifest(
      R"({"profileId":"siglip2_base","extra":[1,{"x":2}],"files":[)"
      R"({"path":"a.onnx","url":null,"sizeBytes":18446744073709551615,"sha256":"AB"},)"
      R"({"path":"b.json","sizeBytes":null}]} )" "\n");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(manifest->profile_id, "siglip2_base");
  EXPECT_EQ(manifest->model_version, std::nullopt);
  ASSERT_EQ(manifest->files.size(), 2u);
  // The digest is still "AB" after parsing; lower-casing belongs to expected_sha256.
  EXPECT_EQ(manifest->files[0], (RemoteModelFile{"a.onnx", std::nullopt, 18446744073709551615ULL, "AB"}));
  EXPECT_EQ(manifest->files[1], entry("b.json"));
}

TEST(ModelManifestParse, RejectsInvalidManifestsWithTheReaderTexts) {
  struct Case {
    const char* json;
    const char* error_start;
  };
  // Keys match by exact case, so "ProfileId" is skipped as unknown and the real field is then
  // reported missing. A repeated known key is an error instead of the last one winning.
  const Case cases[] = {
      {R"({"files":[]})", "missing field `profileId`"},
      {R"({"profileId":"p"})", "missing field `files`"},
      {R"({"profileId":"p","profileId":"q","files":[]})", "duplicate field `profileId`"},
      {R"({"profileId":"p","files":[{"url":"x"}]})", "missing field `path`"},
      {R"({"profileId":"p","files":[{"path":"a","sizeBytes":1.5}]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"profileId":"p","files":[{"path":"a","sizeBytes":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"profileId":"p","files":{}})", "invalid type: map, expected a sequence"},
      {R"({"profileId":"p","files":["a"]})", "invalid type: string \"a\", expected struct RemoteModelFile"},
      {R"("x")", "invalid type: string \"x\", expected struct RemoteModelManifest"},
      {R"({"ProfileId":"p","files":[]})", "missing field `profileId`"},
      {R"({"profileId":"p","files":[]} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto manifest = parse_remote_model_manifest(c.json);
    ASSERT_FALSE(manifest.ok()) << c.json;
    // Compares only the beginning, which leaves the reader free to append details to its message.
    EXPECT_TRUE(manifest.error().starts_with(c.error_start)) << c.json << " -> " << manifest.error();
  }
}

}  // namespace
}  // namespace qv::model_download
