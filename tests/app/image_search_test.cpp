// The image search body on real parts: the reference picture encoded by the
// tiny colour model, the pictures' stored vectors, a real catalogue.
#include "app/image_search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <limits>
#include <string>
#include <vector>

#include "search_test_support.h"

namespace qv::app {
namespace {

using testing::SearchFixture;

// The tests here run image searches against a small library of coloured pictures, then check the
// limit, ordering and path helpers on their own. Requests built by image() go through
// run_image_search with a real catalogue, so one call covers reading the reference file, scoring,
// cutting, filtering and the fallback to the newest assets. Some tests also watch two counters
// shared through the services: the searches in flight, which must return to zero, and the newest
// text request number, which an image search leaves alone. The ordering tests need no library and
// build their results with hit().
ImageSearchRequest image(std::string path, std::optional<std::uint64_t> limit = std::nullopt) {
  ImageSearchRequest request;
  request.image_path = std::move(path);
  request.limit = limit;
  return request;
}

class ImageLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The times rise in the order of insertion, so newest first reads b3, b2, g1, b1, r1. The
    // fallback test depends on that order, and the tie tests depend on b1 and b3 having the same
    // colour.
    fixture.add_coloured_asset("asset-r1", "r1.png", testing::kRed, "", "2024-01-01 00:00:01");
    fixture.add_coloured_asset("asset-b1", "b1.png", testing::kBlue, "", "2024-01-01 00:00:02");
    fixture.add_coloured_asset("asset-g1", "g1.png", testing::kGreen, "", "2024-01-01 00:00:03");
    fixture.add_coloured_asset("asset-b2", "b2.png", testing::kNavy, "", "2024-01-01 00:00:04");
    fixture.add_coloured_asset("asset-b3", "b3.png", testing::kBlue, "", "2024-01-01 00:00:05");
  }
  // Uses the fixture's default context, in which the colour model is usable. Tests that need
  // another model setup call run_image_search directly.
  Result<std::vector<AssetResult>> search(const ImageSearchRequest& request) {
    return run_image_search(fixture.services(), fixture.context(), request);
  }

  SearchFixture fixture;
};

TEST_F(ImageLibrary, TheReferenceImageComesFirstThenTheOtherBlueOnes) {
  // b3 is the same colour as b1, so the two tie on score; the reference wins.
  const std::string reference = (fixture.images_dir() / "b3.png").string();
  auto found = search(image(reference));
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->size(), 5u);
  EXPECT_EQ((*found)[0].id, "asset-b3");
  // The pair is sorted before comparing, so the test fixes which two follow the reference but not
  // their order.
  EXPECT_EQ(testing::sorted({(*found)[1].id, (*found)[2].id}), (std::vector<std::string>{"asset-b1", "asset-b2"}));
  for (const auto& asset : *found) EXPECT_EQ(asset.model_profile_id, testing::kColourProfile);
}

TEST_F(ImageLibrary, TheReferenceMatchesAcrossLetterCaseAndBackslashes) {
  // The asset's stored path differs from the reference only in case and
  // separators; it still comes first although an equal-scored b1 sorts
  // before it by name.
  testing::exec_ok(fixture.conn(), "UPDATE asset_locations SET path = upper(replace(path, '/', '\\'))"
                                   " WHERE asset_id = 'asset-b3'");
  auto found = search(image((fixture.images_dir() / "b3.png").string()));
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_FALSE(found->empty());
  EXPECT_EQ((*found)[0].id, "asset-b3");
}

TEST_F(ImageLibrary, LimitsAndFiltersApplyAfterTheCut) {
  const std::string reference = (fixture.images_dir() / "b1.png").string();
  // A limit of 0 is raised to 1 rather than giving an empty list, and the single place goes to the
  // reference itself.
  auto one = search(image(reference, 0));
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(testing::ids_of(*one), (std::vector<std::string>{"asset-b1"}));

  // The cut keeps two hits first and the filter then drops both. Filtering before the cut, or
  // refilling afterwards, could bring in assets from further down.
  ImageSearchRequest filtered = image(reference, 2);
  filtered.kinds = {"lamp"};
  auto none = search(filtered);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty()) << "filters never bring in further results, nor the fallback";
}

TEST_F(ImageLibrary, AMissingReferenceImageIsAnErrorNotAFallback) {
  auto found = search(image((fixture.images_dir() / "gone.png").string()));
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().find("gone.png"), std::string::npos) << found.error();
  // The failing path must also give back its place in the in-flight count, or the count would stay
  // above zero for good.
  EXPECT_EQ(fixture.services().activity->searches_in_flight(), 0u);
}

TEST_F(ImageLibrary, WithoutAUsableModelOrHitsTheAnswerIsTheNewestAssets) {
  // Three ways to end up without hits: a profile id absent from the context's profiles, a listed
  // profile whose model is not installed, and a model version other than the one the stored
  // vectors were made with.
  ModelProfile other_version = fixture.profile();
  other_version.model_version = "2";
  SearchContext unknown = fixture.context();
  unknown.model.profile_id = "no_such_profile";
  SearchContext uninstalled = fixture.context({testing::encoder_profile("not_installed", 768)});
  uninstalled.model.profile_id = "not_installed";
  const std::string reference = (fixture.images_dir() / "b1.png").string();
  for (const SearchContext& context : {unknown, uninstalled, fixture.context({other_version})}) {
    ImageSearchRequest request = image(reference, 3);
    auto found = run_image_search(fixture.services(), context, request);
    ASSERT_TRUE(found.ok()) << found.error();
    // The reference b1 is only fourth newest, so with a limit of 3 it is missing here. That shows
    // the fallback goes by time alone and gives the reference no special place.
    EXPECT_EQ(testing::ids_of(*found), (std::vector<std::string>{"asset-b3", "asset-b2", "asset-g1"}));
    for (const auto& asset : *found) EXPECT_EQ(asset.match_score, 0.0f);
    // Filters hold for the fallback too: when none of the newest assets match, the answer is empty
    // rather than unfiltered.
    request.tags = {"jpg"};
    auto filtered = run_image_search(fixture.services(), context, request);
    ASSERT_TRUE(filtered.ok()) << filtered.error();
    EXPECT_TRUE(filtered->empty());
  }
}

// Only the assets' status changes and their vectors stay, so the model still finds hits. The
// fallback depends on whether there were hits, not on whether any of them survived the visibility
// check.
TEST_F(ImageLibrary, HitsThatAreNoLongerVisibleLeaveAnEmptyListNotTheFallback) {
  testing::exec_ok(fixture.conn(), "UPDATE assets SET status = 'removed'");
  auto found = search(image((fixture.images_dir() / "b1.png").string()));
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_TRUE(found->empty());
}

// Text searches use this number to tell stale requests from new ones. If an image search raised
// it, a text request still running could be taken for outdated.
TEST_F(ImageLibrary, AnImageSearchNeverTouchesTheTextRequestNumbers) {
  fixture.services().generation->raise_to(9);
  ASSERT_TRUE(search(image((fixture.images_dir() / "b1.png").string())).ok());
  EXPECT_EQ(fixture.services().generation->latest(), 9u);
}

// Waits until `condition` holds, at most 30 seconds (a hang fails the test
// instead of blocking it).
template <typename Condition>
bool wait_for(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The condition is tested before the clock, so one that already holds succeeds whatever the
  // time. The steady clock keeps the deadline unaffected by changes to the system time.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(ImageLibrary, AnImageSearchWaitsForTheModelWhileATextSearchGivesUpAndBothCountInFlight) {
  // Fetches the runner for the same profile and models folder as the searches use, so holding its
  // mutex makes the model busy for them.
  auto answer = fixture.services().runners->get({fixture.profile()}, testing::kColourProfile, "cpu",
                                                fixture.catalogue().status().models_dir);
  // The guard sits in an optional so that it outlives the block below and can still be released by
  // hand before the join.
  std::optional<PoisonableMutex::Guard> held;
  {
    auto guard = answer.runner->mutex().lock();
    ASSERT_TRUE(guard.ok());
    held.emplace(std::move(guard).value());
  }
  auto& activity = *fixture.services().activity;
  // Starts as a failure so that a thread that never stored its answer cannot pass for a success.
  Result<std::vector<AssetResult>> image_found = fail("not run");
  std::thread image_search([&] { image_found = search(image((fixture.images_dir() / "g1.png").string())); });
  ASSERT_TRUE(wait_for([&] { return activity.searches_in_flight() == 1; }));

  // A text search meanwhile finds the model busy and answers at once.
  TextSearchRequest request;
  request.query = "green";
  // In this mode the answer rests on the model alone, so a busy model leaves an empty list.
  request.semantic_mode = "semanticOnly";
  auto text_found = run_text_search(fixture.services(), fixture.context(), request);
  ASSERT_TRUE(text_found.ok()) << text_found.error();
  EXPECT_TRUE(text_found->empty());
  EXPECT_EQ(activity.searches_in_flight(), 1u) << "the image search still waits";

  // The release must come before the join: the thread is waiting for this mutex, and joining first
  // would never return.
  held.reset();
  image_search.join();
  ASSERT_TRUE(image_found.ok()) << image_found.error();
  EXPECT_EQ((*image_found)[0].id, "asset-g1");
  EXPECT_EQ(activity.searches_in_flight(), 0u);
}

TEST_F(ImageLibrary, ConcurrentTextSearchesLeaveTheHighestNumberAndNoSearchInFlight) {
  constexpr std::uint64_t kSearches = 12;
  // The slots exist before any thread starts and each thread writes just its own, so the vector
  // needs no lock and never reallocates under a writer.
  std::vector<Result<std::vector<AssetResult>>> answers(kSearches, fail("not run"));
  std::vector<std::thread> threads;
  for (std::uint64_t i = 0; i < kSearches; ++i) {
    // The index is captured by value because the loop changes it while earlier threads may still
    // be reading.
    threads.emplace_back([&, i] {
      TextSearchRequest request;
      request.query = i % 2 == 0 ? "blue" : "b1";
      request.request_id = i + 1;
      answers[i] = run_text_search(fixture.services(), fixture.context(), request);
    });
  }
  for (auto& thread : threads) thread.join();
  // The threads finish in any order, so 12 must be the maximum seen and not simply the last number
  // written.
  EXPECT_EQ(fixture.services().generation->latest(), kSearches);
  EXPECT_EQ(fixture.services().activity->searches_in_flight(), 0u);
  for (const auto& answer : answers) ASSERT_TRUE(answer.ok()) << answer.error();
  // The newest request is never stale; it asked for the keyword "b1".
  EXPECT_EQ(testing::ids_of(answers.back().value()), (std::vector<std::string>{"asset-b1"}));
}

// Absent gives the default of 60, and other values are held between 1 and 500. A number beyond the
// signed 64-bit range counts as absent, so the largest value gives 60 and not 500.
TEST(ImageSearchLimit, AbsentZeroLargeAndBeyondSigned) {
  EXPECT_EQ(image_search_limit(std::nullopt), 60u);
  EXPECT_EQ(image_search_limit(0), 1u);
  EXPECT_EQ(image_search_limit(10000), 500u);
  EXPECT_EQ(image_search_limit(std::numeric_limits<std::uint64_t>::max()), 60u);
}

// The default path matches none of the references used below, so a hit counts as the reference
// only when a test passes a path.
AssetResult hit(std::string id, std::string name, float score, std::string path = "/lib/other.png") {
  AssetResult asset;
  asset.id = std::move(id);
  asset.file_name = std::move(name);
  asset.match_score = score;
  asset.path = std::move(path);
  return asset;
}

TEST(ImageHitOrder, ReferenceThenScoreThenNameThenId) {
  std::vector<AssetResult> hits = {hit("id-3", "b.png", 0.5f), hit("id-2", "a.png", 0.5f),
                                   hit("id-1", "a.png", 0.5f), hit("id-9", "z.png", 0.9f),
                                   hit("id-0", "ref.png", 0.1f, "C:\\Lib\\Ref.PNG"), hit("id-4", "a", 0.5f)};
  // id-0 leads despite its 0.1 because its path equals the reference once case and separators are
  // evened out. id-9 follows with 0.9. The four at 0.5 go by name, "a" before "a.png" before
  // "b.png", and the two named "a.png" by id.
  sort_image_hits(hits, "c:/lib/ref.png");
  EXPECT_EQ(testing::ids_of(hits), (std::vector<std::string>{"id-0", "id-9", "id-4", "id-1", "id-2", "id-3"}));
}

TEST(ImageHitOrder, NaNScoresGoLastDeterministicallyInShortAndLongLists) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t count : {5u, 20u, 21u, 64u}) {
    std::vector<AssetResult> hits;
    for (std::size_t i = 0; i < count; ++i) {
      const float score = i % 3 == 0 ? nan : static_cast<float>(i % 7) / 7.0f;
      // 37 shares no factor with any of the counts, so the names are a shuffled set without
      // duplicates: for 5 hits the suffixes run 100, 102, 104, 101, 103. Starting at 100 keeps
      // them three digits long, so text order equals number order.
      hits.push_back(hit("id-" + std::to_string(100 + i), "n" + std::to_string(100 + (i * 37) % count), score));
    }
    // Copied before the first sort, so the two lists start in opposite orders and must still end
    // up the same.
    std::vector<AssetResult> reversed(hits.rbegin(), hits.rend());
    sort_image_hits(hits, "/ref.png");
    sort_image_hits(reversed, "/ref.png");
    EXPECT_EQ(testing::ids_of(hits), testing::ids_of(reversed)) << count << " hits: the order depends on the input";
    bool seen_nan = false;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      if (std::isnan(hits[i].match_score)) {
        seen_nan = true;
      } else {
        EXPECT_FALSE(seen_nan) << count << " hits: a number after a NaN at " << i;
        if (i > 0) {
          EXPECT_GE(hits[i - 1].match_score, hits[i].match_score);
        }
      }
    }
    for (std::size_t i = 1; i < hits.size(); ++i) {
      if (std::isnan(hits[i - 1].match_score) && std::isnan(hits[i].match_score)) {
        EXPECT_LT(hits[i - 1].file_name, hits[i].file_name) << "NaN hits by name";
      }
    }
  }
}

// A NaN compares false with every number, so a plain score comparison would make it equal to all
// of them and break the ordering a sort relies on. The loops check that no hit precedes itself,
// that no pair precedes each other, and that the order carries over triples.
TEST(ImageHitOrder, IsAStrictWeakOrderWithNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<AssetResult> hits = {hit("a", "x", 1.0f), hit("b", "x", nan), hit("c", "x", 0.0f),
                                         hit("d", "x", nan), hit("e", "y", 0.0f)};
  // The comparison takes the normalised key, not the raw path, so it is computed once for all
  // pairs.
  const std::string key = normalize_path_for_compare("/ref.png");
  for (const auto& a : hits) {
    EXPECT_FALSE(is_image_hit_before(key, a, a)) << a.id;
    for (const auto& b : hits) {
      if (is_image_hit_before(key, a, b)) {
        EXPECT_FALSE(is_image_hit_before(key, b, a)) << a.id << b.id;
      }
      for (const auto& c : hits) {
        if (is_image_hit_before(key, a, b) && is_image_hit_before(key, b, c)) {
          EXPECT_TRUE(is_image_hit_before(key, a, c)) << a.id << b.id << c.id;
        }
      }
    }
  }
}

// Lowering reaches beyond ASCII, as Å becomes å, but it is not full case folding: "SS" becomes
// "ss" and never "ß".
TEST(ImageHitOrder, PathComparisonKey) {
  EXPECT_EQ(normalize_path_for_compare("C:\\Users\\ÅSA\\Bild.PNG"), "c:/users/åsa/bild.png");
  EXPECT_EQ(normalize_path_for_compare("/a/STRASSE"), "/a/strasse");
}

}  // namespace
}  // namespace qv::app
