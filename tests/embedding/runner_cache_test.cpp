// The runner cache: one loaded runner per key, probes before every look-up,
// failed loads and unavailable models never cached, a poisoned cache bypassed.
#include "embedding/runner_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "embedding/unavailable_runner.h"
#include "media/decoders.h"
#include "media/image_file.h"
#include "encoder_test_support.h"

namespace qv::embedding {
namespace {

namespace fs = std::filesystem;
using testing::encoder_profile;
using testing::TempDir;

// A small model is installed in a temporary folder, and the tests ask the cache for its runner,
// often changing the model's files or the cache's state between calls. Each answer pairs a status
// with a shared runner, so a test reads the status for the outcome and compares runner pointers to
// tell a cached runner from a newly loaded one. A runner is used only while its own mutex is held.
// The fixture is built anew for each test, so cache sizes count from zero.
class RunnerCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models_ = dir_.path() / "models";
    // The returned folder is kept because later tests damage and restore tokenizer.json and
    // text_encoder.onnx inside it.
    folder_ = testing::install_tiny_model(models_, "tiny-768", "tiny_profile");
    profiles_ = {encoder_profile("tiny_profile", 768)};
  }

  SharedRunnerAnswer get(const std::string& provider = "cpu") {
    return cache_.get(profiles_, "tiny_profile", provider, models_.string());
  }

  static bool is_unavailable(const SharedRunnerAnswer& answer) {
    // The lock is held while the runner's type is looked at. A poisoned lock also gives false, so
    // false alone does not prove that the runner works.
    auto guard = answer.runner->mutex().lock();
    return guard.ok() && dynamic_cast<UnavailableEmbeddingRunner*>(&answer.runner->runner()) != nullptr;
  }

  TempDir dir_;
  fs::path models_;
  fs::path folder_;
  std::vector<ModelProfile> profiles_;
  // Declared last and so destroyed first: the cache lets go of its runners before dir_ is
  // destroyed.
  RunnerCache cache_;
};

TEST_F(RunnerCacheTest, KeysJoinProfileProviderDirectoryAndDimension) {
  ModelRuntimeStatus status;
  status.selected_profile_id = "siglip2_base";
  status.runtime_provider_id = "cpu";
  status.model_assets_dir = "/data/models/siglip2_base";
  status.embedding_dim = 768;
  EXPECT_EQ(runner_cache_key(status), "siglip2_base:cpu:/data/models/siglip2_base:768");
  status.embedding_dim.reset();
  // A missing dimension is written as 0 rather than left out, so the key keeps its four parts.
  EXPECT_EQ(runner_cache_key(status), "siglip2_base:cpu:/data/models/siglip2_base:0");
}

TEST_F(RunnerCacheTest, TheSameKeyGetsTheSameRunnerAndOtherKeysTheirOwn) {
  SharedRunnerAnswer first = get();
  SharedRunnerAnswer second = get();
  ASSERT_TRUE(first.status.available) << first.status.reason;
  EXPECT_EQ(first.runner, second.runner);
  EXPECT_EQ(second.status, first.status);
  EXPECT_EQ(cache_.size(), 1u);

  // Another models folder.
  const fs::path other_models = dir_.path() / "other";
  testing::install_tiny_model(other_models, "tiny-768", "tiny_profile");
  SharedRunnerAnswer elsewhere = cache_.get(profiles_, "tiny_profile", "cpu", other_models.string());
  ASSERT_TRUE(elsewhere.status.available);
  EXPECT_NE(elsewhere.runner, first.runner);

  // Another dimension for the same folder (a runner that fails every
  // encoding, but loads).
  std::vector<ModelProfile> eight = {encoder_profile("tiny_profile", 8)};
  // Profile id, provider and folder match the first call; only 8 in place of 768 separates the
  // keys, which brings the count to three.
  SharedRunnerAnswer resized = cache_.get(eight, "tiny_profile", "cpu", models_.string());
  ASSERT_TRUE(resized.status.available);
  EXPECT_NE(resized.runner, first.runner);
  EXPECT_EQ(cache_.size(), 3u);

  // Another provider: unavailable, never cached.
  SharedRunnerAnswer upper = get("CPU");
  EXPECT_EQ(upper.status.status, "provider_unavailable");
  EXPECT_TRUE(is_unavailable(upper));
  EXPECT_EQ(cache_.size(), 3u);

  // The first runner must still encode after the other keys have been loaded beside it.
  auto guard = first.runner->mutex().lock();
  ASSERT_TRUE(guard.ok());
  auto text = first.runner->runner().encode_text("green");
  EXPECT_TRUE(text.ok()) << text.error();
}

TEST_F(RunnerCacheTest, AFailedLoadIsNotCachedAndTheNextCallLoadsAgain) {
  const std::string tokenizer = testing::read_file(folder_ / "tokenizer.json");
  // The file is still present but holds incomplete JSON, so the failure arises in loading and is
  // not reported as a missing file.
  testing::write_file(folder_ / "tokenizer.json", "{");
  SharedRunnerAnswer failed = get();
  EXPECT_FALSE(failed.status.available);
  EXPECT_EQ(failed.status.status, "runtime_load_failed");
  EXPECT_EQ(failed.status.reason.rfind("failed to load tokenizer: ", 0), 0u) << failed.status.reason;
  EXPECT_TRUE(is_unavailable(failed));
  EXPECT_EQ(cache_.size(), 0u);

  testing::write_file(folder_ / "tokenizer.json", tokenizer);
  // Nothing clears the cache in between, so this success shows that the failed answer was not
  // remembered.
  SharedRunnerAnswer repaired = get();
  EXPECT_TRUE(repaired.status.available) << repaired.status.reason;
  EXPECT_FALSE(is_unavailable(repaired));
  EXPECT_EQ(cache_.size(), 1u);
}

TEST_F(RunnerCacheTest, FilesGoneAfterCachingGiveAnUnavailableRunnerUntilTheyReturn) {
  SharedRunnerAnswer cached = get();
  ASSERT_TRUE(cached.status.available);
  const std::string encoder = testing::read_file(folder_ / "text_encoder.onnx");
  // The key is unchanged and its runner is still cached; only a check of the files ahead of the
  // look-up can notice the removal.
  fs::remove(folder_ / "text_encoder.onnx");

  SharedRunnerAnswer gone = get();
  EXPECT_EQ(gone.status.status, "model_files_missing");
  EXPECT_EQ(gone.status.missing_files, (std::vector<std::string>{"text_encoder.onnx"}));
  EXPECT_NE(gone.runner, cached.runner);
  {
    auto guard = gone.runner->mutex().lock();
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(gone.runner->runner().encode_text("red").error(), "Model files are not installed for this profile.");
  }

  testing::write_file(folder_ / "text_encoder.onnx", encoder);
  // Getting the very same pointer shows that the entry outlived the missing file and that nothing
  // was loaded again.
  EXPECT_EQ(get().runner, cached.runner);
}

TEST_F(RunnerCacheTest, APoisonedCacheStillAnswersButKeepsNothing) {
  cache_.TEST_poison();
  SharedRunnerAnswer first = get();
  SharedRunnerAnswer second = get();
  ASSERT_TRUE(first.status.available) << first.status.reason;
  ASSERT_TRUE(second.status.available);
  // Both answers are still held here, so the two runners cannot share an address by reuse;
  // different pointers mean two separate loads.
  EXPECT_NE(first.runner, second.runner);
  EXPECT_FALSE(is_unavailable(first));
}

TEST_F(RunnerCacheTest, APoisonedRunnerLockNamesTheModelRunner) {
  SharedRunnerAnswer answer = get();
  // This poisons the lock of one runner, not that of the cache as in the test before. Locking then
  // returns an error instead of a guard.
  answer.runner->mutex().mark_poisoned();
  auto guard = answer.runner->mutex().lock();
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error(), "model runner lock was poisoned");
  // The text search's attempt that does not wait says the same.
  auto tried = answer.runner->mutex().try_lock();
  ASSERT_FALSE(tried.ok());
  EXPECT_EQ(tried.error(), "model runner lock was poisoned");
}

TEST_F(RunnerCacheTest, ConcurrentCallersAllGetWorkingRunnersAndOneStaysCached) {
  constexpr int kThreads = 4;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them. The index is captured by value because the loop goes on changing it.
  std::vector<SharedRunnerAnswer> answers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { answers[i] = get(); });
  for (auto& t : threads) t.join();
  for (const auto& answer : answers) {
    // The answers are not compared with one another; callers that race need only a working runner
    // each, while the cache must end with a single entry.
    ASSERT_TRUE(answer.status.available) << answer.status.reason;
    EXPECT_FALSE(is_unavailable(answer));
  }
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_EQ(get().runner, get().runner);
}

TEST(SharedModelRunnerTest, AnOwnedCacheKeepsItsRunnersAcrossCalls) {
  TempDir dir;
  testing::install_tiny_model(dir.path(), "tiny-8", "process_wide");
  const std::vector<ModelProfile> profiles = {encoder_profile("process_wide", 8)};
  RunnerCache cache;
  SharedRunnerAnswer first = cache.get(profiles, "process_wide", "cpu", dir.path().string());
  SharedRunnerAnswer second = cache.get(profiles, "process_wide", "cpu", dir.path().string());
  ASSERT_TRUE(first.status.available) << first.status.reason;
  EXPECT_EQ(first.runner, second.runner);
}

TEST(SharedModelRunnerTest, ItsRunnersDecodeImagesWithinTheCachesBudget) {
  TempDir dir;
  testing::install_tiny_model(dir.path(), "tiny-8", "budgeted");
  testing::write_flat_png(dir.path() / "picture.png", 30, 20, {10, 200, 30});
  const std::vector<ModelProfile> profiles = {encoder_profile("budgeted", 8)};
  // The test keeps its own share of the budget so that it can read the counters after the runner
  // has decoded.
  auto budget = std::make_shared<media::DecodeBudget>(1ULL << 40, 0);  // every decode metered
  RunnerCache cache(budget);
  SharedRunnerAnswer answer = cache.get(profiles, "budgeted", "cpu", dir.path().string());
  ASSERT_TRUE(answer.status.available) << answer.status.reason;
  auto guard = answer.runner->mutex().lock();
  ASSERT_TRUE(guard.ok());
  auto encoded = answer.runner->runner().encode_image((dir.path() / "picture.png").string());
  ASSERT_TRUE(encoded.ok()) << encoded.error();
  // What a decode of the picture reserves: its raster and the codec's rows.
  media::DecodeBudget alone(1ULL << 40, 0);
  media::DecodeOptions options;
  options.budget = &alone;
  ASSERT_TRUE(media::open_image_file(dir.path() / "picture.png", options).ok());
  // Equal peaks show that the runner's decode was charged to the budget given to the cache, and in
  // the same amount as a direct decode. The lower bound that follows rules out two meters that
  // both stayed at zero; the RGB raster alone takes 30 x 20 x 3 = 1800 bytes.
  EXPECT_EQ(budget->high_water(), alone.high_water());
  EXPECT_GE(budget->high_water(), media::decode_cost(0, {30, 20}, media::ChannelLayout::kRgb, media::SampleType::kU8, 0));
  // The runner and its cache are still alive here, so the reservation must end with the encoding
  // and not with the runner.
  EXPECT_EQ(budget->in_use(), 0u);
}

}  // namespace
}  // namespace qv::embedding
