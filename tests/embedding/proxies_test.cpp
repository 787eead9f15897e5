// Embedding proxies: the size rule, the refusal above the pixel limit, the
// proxy's name, size and reuse, the clean-up of older proxies and temporary
// files, and the large-last ordering of jobs.
#include "embedding/proxies.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "encoder_test_support.h"
#include "media/image_file.h"
#include "media/jpeg_encoder.h"
#include "media/test_images.h"
#include "media/resize.h"

namespace qv::embedding {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using qv::testing::set_mtime;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(ProxyRulesTest, LargeMeansMoreThanFourMebibytesOrMoreThanSixteenMegapixels) {
  struct Case {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    bool large;
  };
  const std::vector<Case> cases = {
      {4'194'304, std::nullopt, std::nullopt, false},
      {4'194'305, std::nullopt, std::nullopt, true},
      {std::nullopt, 4000, 4000, false},
      {std::nullopt, 4000, 4001, true},
      {std::nullopt, 65535, std::nullopt, false},
      {std::nullopt, std::nullopt, std::nullopt, false},
      {100, 4294967295u, 4294967295u, true},  // the product is taken in 64 bits
      {100, 100, 100, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_large_image(c.size, c.width, c.height), c.large)
        << c.size.value_or(0) << " " << c.width.value_or(0) << "x" << c.height.value_or(0);
  }
}

TEST(ProxyRulesTest, SlugsKeepSafeCharactersAndNeverEmpty) {
  EXPECT_EQ(proxy_file_slug("asset-0123abcd"), "asset-0123abcd");
  EXPECT_EQ(proxy_file_slug("a.b c"), "a-b-c");
  EXPECT_EQ(proxy_file_slug("under_score"), "under_score");
  EXPECT_EQ(proxy_file_slug(""), "asset");
}

TEST(ProxyRulesTest, SortingPutsLargeJobsLastAndKeepsBothGroupsInOrder) {
  struct Job {
    std::string name;
    std::optional<std::uint64_t> file_size;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
  };
  std::vector<Job> jobs = {{"6", 6 * kMiB, {}, {}},   {"1", 1 * kMiB, {}, {}}, {"5", 5 * kMiB, {}, {}},
                           {"2", 2 * kMiB, {}, {}},   {"px", 10, 5000, 5000}, {"small", 10, 100, 100}};
  sort_embedding_jobs_large_last(jobs);
  std::vector<std::string> order;
  for (const Job& j : jobs) order.push_back(j.name);
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "small", "6", "5", "px"}));
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { proxies_ = dir_.path() / "data" / "embedding-proxies"; }

  // A w x h picture (a gradient, so the JPEG is not trivial) as the source.
  fs::path write_source(const std::string& name, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> pixels;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        pixels.push_back(static_cast<std::uint8_t>(x % 256));
        pixels.push_back(static_cast<std::uint8_t>(y % 256));
        pixels.push_back(128);
      }
    }
    const fs::path path = dir_ / name;
    testing::write_rgb_png(path, w, h, pixels);
    return path;
  }

  // The catalogue claims the file is large (more than 4 MiB).
  ProxySource large(const fs::path& path, const std::string& asset = "asset-1") {
    return ProxySource{path.string(), asset, 5 * kMiB, std::nullopt, std::nullopt};
  }

  std::string expected_name(const fs::path& source, const std::string& slug, std::time_t mtime) {
    return slug + "-" + std::to_string(fs::file_size(source)) + "-" + std::to_string(mtime) + ".jpg";
  }

  TempDir dir_;
  fs::path proxies_;
};

TEST_F(ProxyTest, ASmallImageIsHandedOverAsItIsWithoutTouchingTheDisk) {
  ProxySource source{(dir_ / "absent.png").string(), "asset-1", 4'194'304, 4000, 4000};
  auto prepared = prepare_embedding_proxy(source, proxies_);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_EQ(prepared->path, source.path);
  EXPECT_FALSE(prepared->is_proxy);
  EXPECT_FALSE(fs::exists(proxies_));
}

TEST_F(ProxyTest, PicturesAboveTheLimitAreRefusedWithTheirPixelCount) {
  ProxySource refused{(dir_ / "absent.png").string(), "asset-1", std::nullopt, 12000, 10001};
  auto too_large = prepare_embedding_proxy(refused, proxies_);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), "source image is too large for embedding proxy generation: 120012000 pixels");
  EXPECT_FALSE(fs::exists(proxies_));

  // At the limit the proxy is attempted (and fails here on the missing file).
  ProxySource accepted{(dir_ / "absent.png").string(), "asset-1", std::nullopt, 12000, 10000};
  auto attempted = prepare_embedding_proxy(accepted, proxies_);
  ASSERT_FALSE(attempted.ok());
  EXPECT_EQ(attempted.error(),
            "failed to read image metadata " + accepted.path + ": No such file or directory");
  EXPECT_TRUE(fs::is_directory(proxies_));
}

// The catalogue holds no width and height for scanned files: a small file
// whose header states more than 16 megapixels is large all the same, and its
// proxy is made here rather than the picture decoded whole by a worker.
TEST_F(ProxyTest, ASmallFileWhoseHeaderStatesALargePictureGetsAProxy) {
  constexpr std::uint32_t kW = 4100, kH = 4000;  // 16.4 MP in a flat grey JPEG of a few hundred KB
  const fs::path source = dir_ / "small-file.jpg";
  media::testing::write_bytes(
      source, media::testing::tightest_jpeg(kW, kH, false, media::testing::tightest_jpeg_data_bytes(kW, kH, false)));
  ASSERT_LE(fs::file_size(source), kLargeImageBytes);

  const ProxySource unknown{source.string(), "asset-1", fs::file_size(source), std::nullopt, std::nullopt};
  auto prepared = prepare_embedding_proxy(unknown, proxies_);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_TRUE(prepared->is_proxy);
  EXPECT_NE(prepared->path, source.string());
  auto proxy = media::open_image_file(prepared->path);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  EXPECT_EQ(proxy->size, (media::ImageSize{1536, 1499}));

  // What the caller knows is not second-guessed: the same file said to be
  // 100 x 100 goes to the encoder as it is.
  const ProxySource known{source.string(), "asset-2", fs::file_size(source), 100, 100};
  auto trusted = prepare_embedding_proxy(known, proxies_);
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  EXPECT_FALSE(trusted->is_proxy);
  EXPECT_EQ(trusted->path, source.string());
}

TEST_F(ProxyTest, AHeaderStatedSizeDecidesLargeByTheSameRuleButNeverRefuses) {
  const auto header_only = [this](const std::string& name, std::uint32_t w, std::uint32_t h) {
    const fs::path path = dir_ / name;
    media::testing::write_bytes(path, media::testing::png_header_only(w, h));
    return ProxySource{path.string(), "asset-" + name.substr(0, name.find('.')), fs::file_size(path), std::nullopt,
                       std::nullopt};
  };
  const std::string fallback = "system image proxy generator is not available on this platform; fallback failed: "
                               "failed to decode image ";
  // 16,000,000 pixels is not large: the source itself, nothing made.
  const ProxySource at_rule = header_only("at-rule.png", 4000, 4000);
  auto small = prepare_embedding_proxy(at_rule, proxies_);
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_FALSE(small->is_proxy);
  EXPECT_EQ(small->path, at_rule.path);
  EXPECT_FALSE(fs::exists(proxies_));

  // One row more is; and so is a picture above the pixel limit, which only
  // sizes the caller knows refuse. Both are decoded here (and fail, their
  // files holding no pixels).
  for (const ProxySource& large_one : {header_only("above-rule.png", 4000, 4001),
                                       header_only("above-limit.png", 12000, 10001)}) {
    auto attempted = prepare_embedding_proxy(large_one, proxies_);
    ASSERT_FALSE(attempted.ok()) << large_one.path;
    EXPECT_EQ(attempted.error().rfind(fallback + large_one.path + ": ", 0), 0u) << attempted.error();
  }
}

TEST_F(ProxyTest, AHeaderThatCannotBeReadLeavesTheFileSizeToDecide) {
  // Not a picture at all: the worker's decode will say so in its own words.
  const fs::path garbage = dir_ / "garbage.jpg";
  testing::write_file(garbage, "not a picture");
  const ProxySource source{garbage.string(), "asset-1", fs::file_size(garbage), std::nullopt, std::nullopt};
  auto prepared = prepare_embedding_proxy(source, proxies_);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_FALSE(prepared->is_proxy);
  EXPECT_EQ(prepared->path, source.path);

  // A missing file likewise: its job fails in the worker, as before.
  const ProxySource missing{(dir_ / "absent.jpg").string(), "asset-2", std::nullopt, std::nullopt, std::nullopt};
  auto absent = prepare_embedding_proxy(missing, proxies_);
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_FALSE(absent->is_proxy);
  EXPECT_FALSE(fs::exists(proxies_));
}

TEST_F(ProxyTest, ProxiesFitWithin1536KeepingTheAspectRatioAndEnlargingSmallPictures) {
  struct Case {
    std::uint32_t w, h;
    std::uint32_t proxy_w, proxy_h;
  };
  const std::vector<Case> cases = {{3000, 2000, 1536, 1024}, {1200, 900, 1536, 1152}, {2000, 3000, 1024, 1536},
                                   {4000, 10, 1536, 4}};
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + ".png";
    const fs::path source = write_source(name, c.w, c.h);
    set_mtime(source, 1'700'000'000);
    const std::string asset = "asset-" + std::to_string(c.w);
    auto prepared = prepare_embedding_proxy(large(source, asset), proxies_);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    EXPECT_TRUE(prepared->is_proxy);
    EXPECT_EQ(prepared->path, (proxies_ / expected_name(source, asset, 1'700'000'000)).string());
    auto proxy = media::open_image_file(prepared->path);
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    EXPECT_EQ(proxy->size, (media::ImageSize{c.proxy_w, c.proxy_h})) << name;
    EXPECT_EQ(proxy->layout, media::ChannelLayout::kRgb);
  }
  for (const std::string& name : names_in(proxies_)) {
    EXPECT_EQ(name.find(".tmp.jpg"), std::string::npos) << name;
  }
}

TEST_F(ProxyTest, AJpegProxyIsReducedFromTheFullDecodeWithinTheBudget) {
  // 3200 x 2400 could be decoded at half size for a 1536 x 1152 proxy; the
  // encoder must see the exact reduction of the source instead.
  constexpr std::uint32_t kW = 3200, kH = 2400;
  media::Rgb8Image picture;
  picture.width = kW;
  picture.height = kH;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      picture.pixels.insert(picture.pixels.end(), {static_cast<std::uint8_t>((x * 7 + y) & 0xff),
                                                   static_cast<std::uint8_t>(y * 255 / kH),
                                                   static_cast<std::uint8_t>((x / 3) & 0xff)});
    }
  }
  const fs::path source = dir_ / "photo.jpg";
  ASSERT_TRUE(media::write_jpeg_file(source, picture, {.quality = 90}).ok());

  media::DecodeBudget budget(1ULL << 40, 0);  // every decode metered
  auto prepared = prepare_embedding_proxy(large(source), proxies_, &budget);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  // Averaged into the proxy while it is read: the decode holds the proxy
  // and a few rows, not the picture.
  EXPECT_GT(budget.high_water(), std::uint64_t{kProxyMaxSide} * 1152 * 3);
  EXPECT_LT(budget.high_water(), std::uint64_t{kProxyMaxSide} * 1152 * 3 + 1024 * 1024);
  EXPECT_EQ(budget.in_use(), 0u);

  auto full = media::open_image_file(source);
  ASSERT_TRUE(full.ok()) << full.error();
  auto reference = media::encode_jpeg(media::fit_image_within(std::move(full).value(), {kProxyMaxSide, kProxyMaxSide}),
                                      {.quality = kProxyJpegQuality});
  ASSERT_TRUE(reference.ok()) << reference.error();
  const std::string written = testing::read_file(prepared->path);
  EXPECT_TRUE(written == std::string(reference->begin(), reference->end()));
}

TEST_F(ProxyTest, AnUnchangedSourceReusesItsProxyWithoutDecoding) {
  const fs::path source = write_source("photo.png", 64, 48);
  set_mtime(source, 1'700'000'000);
  auto first = prepare_embedding_proxy(large(source), proxies_);
  ASSERT_TRUE(first.ok()) << first.error();

  // Same size and time, but no longer a picture: only reuse can succeed.
  const auto size = fs::file_size(source);
  testing::write_file(source, std::string(size, 'x'));
  set_mtime(source, 1'700'000'000);
  testing::write_file(first->path, "the proxy made before");
  auto second = prepare_embedding_proxy(large(source), proxies_);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->path, first->path);
  EXPECT_TRUE(second->is_proxy);
  EXPECT_EQ(testing::read_file(second->path), "the proxy made before");
}

TEST_F(ProxyTest, AChangedSourceGetsANewProxyAndTheAssetsOldFilesGo) {
  const fs::path source = write_source("photo.png", 64, 48);
  set_mtime(source, 1'700'000'000);
  auto old_proxy = prepare_embedding_proxy(large(source), proxies_);
  ASSERT_TRUE(old_proxy.ok()) << old_proxy.error();
  // A leftover temporary file of this asset, files of another asset and a
  // folder that happens to match the prefix.
  testing::write_file(proxies_ / "asset-1-99-5.tmp.jpg", "left over");
  testing::write_file(proxies_ / "asset-2-100-1700000000.jpg", "another asset");
  testing::write_file(proxies_ / "asset-10-100-1700000000.jpg", "yet another asset");
  fs::create_directory(proxies_ / "asset-1-folder");

  set_mtime(source, 1'700'000'100);
  auto new_proxy = prepare_embedding_proxy(large(source), proxies_);
  ASSERT_TRUE(new_proxy.ok()) << new_proxy.error();
  EXPECT_NE(new_proxy->path, old_proxy->path);
  EXPECT_EQ(fs::path(new_proxy->path).filename().string(), expected_name(source, "asset-1", 1'700'000'100));
  EXPECT_EQ(names_in(proxies_), (std::set<std::string>{expected_name(source, "asset-1", 1'700'000'100),
                                                       "asset-2-100-1700000000.jpg", "asset-10-100-1700000000.jpg",
                                                       "asset-1-folder"}));
}

TEST_F(ProxyTest, ATimeBefore1970IsWrittenAsZero) {
  const fs::path source = write_source("old.png", 8, 8);
  set_mtime(source, -86400);
  auto prepared = prepare_embedding_proxy(large(source), proxies_);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_EQ(fs::path(prepared->path).filename().string(), expected_name(source, "asset-1", 0));
}

TEST_F(ProxyTest, AnUndecodableSourceFailsWithBothTextsAndLeavesNoTemporaryFile) {
  const fs::path source = dir_ / "broken.jpg";
  testing::write_file(source, std::string("\xff\xd8\xff\xe0 truncated", 14));
  auto prepared = prepare_embedding_proxy(large(source), proxies_);
  ASSERT_FALSE(prepared.ok());
  const std::string prefix = "system image proxy generator is not available on this platform; fallback failed: "
                             "failed to decode image " + source.string() + ": ";
  EXPECT_EQ(prepared.error().rfind(prefix, 0), 0u) << prepared.error();
  EXPECT_TRUE(names_in(proxies_).empty());
  EXPECT_EQ(testing::read_file(source), std::string("\xff\xd8\xff\xe0 truncated", 14)) << "source untouched";
}

TEST_F(ProxyTest, SystemFailuresAreReportedWithTheSystemsText) {
  const fs::path source = write_source("photo.png", 16, 16);
  set_mtime(source, 1'700'000'000);

  // The proxies folder cannot be made under a file.
  testing::write_file(dir_ / "plain-file", "x");
  auto no_folder = prepare_embedding_proxy(large(source), dir_ / "plain-file" / "proxies");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "Not a directory");

  // A folder where the proxy should go: the rename fails, the temporary file
  // stays behind.
  const std::string name = expected_name(source, "asset-1", 1'700'000'000);
  fs::create_directories(proxies_ / name);
  testing::write_file(proxies_ / name / "inside", "x");
  auto blocked = prepare_embedding_proxy(large(source), proxies_);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Is a directory");
  EXPECT_TRUE(fs::is_regular_file(proxies_ / ("asset-1-" + std::to_string(fs::file_size(source)) +
                                              "-1700000000.tmp.jpg")));
}

TEST(ProxyFilesTest, RemovingManyAssetsDeletesEachOnesFilesAndNothingElse) {
  TempDir dir;
  const fs::path proxies = dir.path() / "proxies";
  fs::create_directories(proxies / "a-folder");
  for (const char* name : {"a-1-2.jpg", "a-3-4.tmp.jpg", "b-1-2.jpg", "bb-1-2.jpg", "c-1-2.jpg", "a"}) {
    testing::write_file(proxies / name, "x");
  }
  remove_proxies_of_assets(proxies, {"a", "b", "missing"});
  EXPECT_EQ(names_in(proxies), (std::set<std::string>{"a", "a-folder", "bb-1-2.jpg", "c-1-2.jpg"}));

  remove_proxies_of_assets(dir.path() / "absent", {"a"});  // no folder: nothing to do
  remove_proxies_of_assets(proxies, {});
  EXPECT_EQ(names_in(proxies).size(), 4u);
}

TEST(ProxyFilesTest, LeftoversAreFilesNamedAsProxiesOrTheirTemporaryFilesOnly) {
  TempDir dir;
  const fs::path proxies = dir.path() / "proxies";
  fs::create_directories(proxies);
  const std::set<std::string> ours = {"a-1-2.jpg", "a-3-4.tmp.jpg", "A_b-c-10-0.jpg", "asset-7-0-0.tmp.jpg"};
  const std::set<std::string> others = {"a-1.jpg", "-1-2.jpg", "a-1-2.JPG", "a-1-2.tmp", "a-x-2.jpg", "a-1-2.jpeg",
                                        "a b-1-2.jpg", "a.jpg-1-2", "a-1-2.tmp.jpg.part", "a--2.jpg"};
  for (const auto& name : ours) testing::write_file(proxies / name, "x");
  for (const auto& name : others) testing::write_file(proxies / name, "x");
  EXPECT_EQ(remove_leftover_proxies(proxies), ours.size());
  EXPECT_EQ(names_in(proxies), others);
  EXPECT_EQ(remove_leftover_proxies(dir.path() / "absent"), 0u);
}

}  // namespace
}  // namespace qv::embedding
