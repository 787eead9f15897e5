// The text search body on real parts: a catalogue with its keyword index, the
// tiny colour model encoding queries in process and a vector store of the
// pictures' vectors.
#include "app/text_search.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "search_test_support.h"

namespace qv::app {
namespace {

using testing::file_names_of;
using testing::SearchFixture;

// Builds text requests and runs them through the search body over a fixture of six coloured
// pictures. A request without a mode tries the keyword phase first and goes on to the semantic
// phase when the keyword page is empty, so a colour word that no name holds is answered by
// vectors. The size of the query cache is the witness for which phase ran: it stays at 0 until a
// query has been encoded and its vector kept. Other tests disturb one shared part, such as the
// runner lock, the request numbering or a catalogue row, and check what the same query then
// answers.
TextSearchRequest text(std::string query, std::optional<std::string> mode = std::nullopt,
                       std::optional<std::uint64_t> request_id = std::nullopt) {
  TextSearchRequest request;
  request.query = std::move(query);
  // Left unset, the mode gives the keyword phase with the fall-through to the semantic one.
  request.semantic_mode = std::move(mode);
  request.request_id = request_id;
  return request;
}

// Three reds, two blues and a green under names and paths that hold no colour
// word, so only the semantic phase can find them by colour.
class ColourLibrary : public ::testing::Test {
 protected:
  // The colour groups are interleaved, so neither insertion order nor name order could pass for a
  // ranking by colour. Dark red and navy make the groups more than exact colour matches.
  void SetUp() override {
    add("asset-r1", "swatch-01.png", testing::kRed);
    add("asset-b1", "swatch-02.png", testing::kBlue);
    add("asset-g1", "swatch-03.png", testing::kGreen);
    add("asset-r2", "swatch-04.png", testing::kDarkRed);
    add("asset-b2", "swatch-05.png", testing::kNavy);
    add("asset-r3", "swatch-06.png", testing::kRed);
  }
  // The shared "swatch-" prefix lets the keyword query "swatch" hit all six, while "swatch-03"
  // hits one.
  void add(const std::string& id, const std::string& name, testing::Rgb colour) {
    fixture.add_coloured_asset(id, name, colour, "/library/colours/" + name);
  }
  Result<std::vector<AssetResult>> search(const TextSearchRequest& request) {
    return run_text_search(fixture.services(), fixture.context(), request);
  }

  // GoogleTest builds a new object for each test, so the query cache and the request numbering
  // start fresh. The checks for a cache size of 0 or 1 depend on that.
  SearchFixture fixture;
};

TEST_F(ColourLibrary, SemanticSearchForAColourRanksThatColourFirst) {
  auto found = search(text("red"));
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->size(), 6u);
  std::vector<std::string> first_three;
  // The first three are compared as a sorted set: asset-r1 and asset-r3 have the same colour, so
  // their order is no part of the expectation.
  for (std::size_t i = 0; i < 3; ++i) first_three.push_back((*found)[i].id);
  EXPECT_EQ(testing::sorted(first_three), (std::vector<std::string>{"asset-r1", "asset-r2", "asset-r3"}));
  for (const auto& asset : *found) EXPECT_EQ(asset.model_profile_id, testing::kColourProfile);
  // Index 3 is the first hit that is not red, so the score has to drop between the groups.
  EXPECT_GT((*found)[0].match_score, (*found)[3].match_score);

  // The spaces and the capital must not matter: the query still has to reach the model as a colour
  // word it knows.
  auto blue = search(text("  Blue "));
  ASSERT_TRUE(blue.ok()) << blue.error();
  ASSERT_GE(blue->size(), 2u);
  EXPECT_EQ(testing::sorted({(*blue)[0].id, (*blue)[1].id}), (std::vector<std::string>{"asset-b1", "asset-b2"}));
}

TEST_F(ColourLibrary, AKeywordHitAnswersWithoutTheSemanticPhase) {
  auto found = search(text("swatch-03"));
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(testing::ids_of(*found), (std::vector<std::string>{"asset-g1"}));
  // An empty cache shows that no vector was made for this query.
  EXPECT_EQ(fixture.services().query_cache->size(), 0u);
}

TEST_F(ColourLibrary, ModesDecideWhichPhasesRun) {
  // Keyword-only modes never embed: no keyword hit answers empty.
  for (const char* mode : {"lexical", "off"}) {
    auto found = search(text("red", mode));
    ASSERT_TRUE(found.ok()) << mode << ": " << found.error();
    EXPECT_TRUE(found->empty()) << mode;
  }
  EXPECT_EQ(fixture.services().query_cache->size(), 0u);
  // Other spellings behave like the default fall-through.
  auto other = search(text("red", "Lexical"));
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(other->size(), 6u);
  // semanticOnly skips the keyword phase even when it would have hits.
  fixture.add_asset("asset-lamp", "green-lamp.png", "/library/lamps/green-lamp.png");
  auto keyword = search(text("green"));
  ASSERT_TRUE(keyword.ok()) << keyword.error();
  EXPECT_EQ(testing::ids_of(*keyword), (std::vector<std::string>{"asset-lamp"}));
  auto semantic = search(text("green", "semanticOnly"));
  ASSERT_TRUE(semantic.ok()) << semantic.error();
  // Six and not seven: the lamp is in the catalogue and matches by keyword, but takes no place
  // among the semantic hits.
  ASSERT_EQ(semantic->size(), 6u);
  EXPECT_EQ((*semantic)[0].id, "asset-g1");
}

TEST_F(ColourLibrary, AnEncoderFailureIsTheAnswer) {
  // The tiny model knows colour words only; any other text encodes to a zero
  // vector, which the encoder refuses.
  auto found = search(text("swatch-03", "semanticOnly"));
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), "embedding vector has invalid norm");
  // The count of running searches must return to 0 on the error path as well.
  EXPECT_EQ(fixture.services().activity->searches_in_flight(), 0u);
}

TEST_F(ColourLibrary, ABlankQueryListsTheNewestAssetsAndNeverEmbeds) {
  auto found = search(text("   "));
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->size(), 6u);
  // A listing has no ranking, so every score is exactly 0.
  for (const auto& asset : *found) EXPECT_EQ(asset.match_score, 0.0f);
  EXPECT_EQ(fixture.services().query_cache->size(), 0u);

  // With the keyword phase skipped, nothing produces the listing, and a blank query answers an
  // empty page without an error.
  auto semantic_only = search(text(" ", "semanticOnly"));
  ASSERT_TRUE(semantic_only.ok()) << semantic_only.error();
  EXPECT_TRUE(semantic_only->empty());
}

TEST_F(ColourLibrary, AKeywordPageEmptiedByTheFiltersFallsThroughAndTheSemanticPageIsFilteredToo) {
  // The name gives "red" a keyword hit, which the kind filter below then removes.
  fixture.add_asset("asset-lamp", "red-lamp.png", "/library/lamps/red-lamp.png");
  TextSearchRequest request = text("red");
  request.kinds = {"chair"};
  auto found = search(request);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_TRUE(found->empty());  // semantic hits are all "room"-kind swatches
  // One cached vector proves that the semantic phase ran, so the empty answer is not just the
  // filtered keyword page.
  EXPECT_EQ(fixture.services().query_cache->size(), 1u);

  request.kinds = {};
  // The lamp passes these tags, so the keyword page is not empty and is the whole answer.
  request.tags = {"png", "discovered"};
  found = search(request);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(testing::ids_of(*found), (std::vector<std::string>{"asset-lamp"}));
}

TEST_F(ColourLibrary, PagesAreCutFromTheRankedHits) {
  auto all = search(text("red", "semanticOnly"));
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), 6u);
  // `from` and `count` mark the expected slice of the full ranking of six.
  struct Case {
    std::optional<std::uint64_t> limit, offset;
    std::size_t from, count;
  };
  // Limit 10 at offset 5 leaves one hit, and limit 0 counts as 1. Offset 6 is just past the last
  // hit and 5000 far past it; both give an empty page, not an error.
  for (const Case& c : std::vector<Case>{{2, 0, 0, 2}, {2, 4, 4, 2}, {10, 5, 5, 1}, {0, 1, 1, 1},
                                         {3, 6, 0, 0}, {std::nullopt, 5000, 0, 0}}) {
    TextSearchRequest request = text("red", "semanticOnly");
    request.limit = c.limit;
    request.offset = c.offset;
    auto page = search(request);
    ASSERT_TRUE(page.ok()) << page.error();
    std::vector<std::string> expected;
    for (std::size_t i = c.from; i < c.from + c.count; ++i) expected.push_back((*all)[i].id);
    EXPECT_EQ(testing::ids_of(*page), expected) << "limit " << c.limit.value_or(60) << " offset " << *c.offset;
  }
}

// No limit means 60, and anything else is held between 1 and 500: 0 becomes 1 and 10000 becomes
// 500.
TEST(SemanticPaging, PageSizeBounds) {
  EXPECT_EQ(semantic_page_size(std::nullopt), 60u);
  EXPECT_EQ(semantic_page_size(0), 1u);
  EXPECT_EQ(semantic_page_size(10000), 500u);
}

TEST_F(ColourLibrary, StaleRequestsAnswerNothingAndAReloadedPageStartsAfresh) {
  auto& generation = *fixture.services().generation;
  auto six = search(text("red", std::nullopt, 6));
  ASSERT_TRUE(six.ok()) << six.error();
  EXPECT_EQ(six->size(), 6u);
  // The search itself records its number as the latest; the steps below are judged against this 6.
  EXPECT_EQ(generation.latest(), 6u);

  auto six_again = search(text("red", "semanticOnly", 6));
  ASSERT_TRUE(six_again.ok());
  EXPECT_EQ(six_again->size(), 6u) << "an equal number is current";

  // "swatch" hits all six by keyword, so an empty answer can only come from the number 4 being
  // older than 6.
  auto four = search(text("swatch", "lexical", 4));
  ASSERT_TRUE(four.ok());
  EXPECT_TRUE(four->empty()) << "an older number answers empty at once";
  auto unnumbered = search(text("swatch", "lexical"));
  ASSERT_TRUE(unnumbered.ok());
  EXPECT_EQ(unnumbered->size(), 6u) << "a request without a number is never stale";

  // The page reloads and numbers from 1 again.
  generation.start_page_session();
  auto first = search(text("red", std::nullopt, 1));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->size(), 6u);
}

TEST_F(ColourLibrary, ARequestOvertakenWhileWaitingForTheModelAnswersNothing) {
  // Request 5 reaches the semantic phase while request 6 has started: stale
  // at its next check, and its vector is not cached.
  SearchContext context = fixture.context();
  TextSearchRequest request = text("green", std::nullopt, 5);
  LazyReadConnection connection(*fixture.services().connections, context.database.sqlite_path);
  int checks = 0;
  // Calls the semantic phase directly, so that the callback decides the moment of staleness: the
  // first check answers false and the second true.
  auto outcome = search_semantic_text(fixture.services(), context, request, connection, [&] {
    // Becomes stale once the model has encoded (second check).
    return ++checks >= 2;
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // Success without a value means overtaken, which is distinct from a page with no hits.
  EXPECT_FALSE(outcome->has_value());
  EXPECT_EQ(fixture.services().query_cache->size(), 0u);
}

TEST_F(ColourLibrary, TheQueryVectorIsCachedByTrimmedLowerCasedText) {
  auto first = search(text("Green"));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(fixture.services().query_cache->size(), 1u);
  auto second = search(text("  GREEN  "));
  ASSERT_TRUE(second.ok()) << second.error();
  // "Green" and "  GREEN  " share the key "green", so the second search adds no entry.
  EXPECT_EQ(fixture.services().query_cache->size(), 1u);
  EXPECT_EQ(testing::ids_of(*first), testing::ids_of(*second));
}

TEST_F(ColourLibrary, ABusyModelGivesNoSemanticResultUnlessTheVectorIsCached) {
  ASSERT_TRUE(search(text("blue")).ok());  // caches "blue"
  // Asks for the runner with the profile, provider and models folder that the searches use, so the
  // lock taken next is the one they meet.
  auto answer = fixture.services().runners->get({fixture.profile()}, testing::kColourProfile, "cpu",
                                                fixture.catalogue().status().models_dir);
  // Held until the test ends. The searches below run on this same thread, so one that waited for
  // the lock would never return.
  auto held = answer.runner->mutex().lock();  // as an image search encoding now
  ASSERT_TRUE(held.ok());

  auto uncached = search(text("red"));
  ASSERT_TRUE(uncached.ok()) << uncached.error();
  EXPECT_TRUE(uncached->empty());
  auto cached = search(text("blue"));
  ASSERT_TRUE(cached.ok()) << cached.error();
  // A cached vector needs no model, so the held lock does not matter.
  EXPECT_EQ(cached->size(), 6u);
}

TEST_F(ColourLibrary, APoisonedRunnerIsAnErrorAndAPoisonedCacheIsBypassed) {
  // A poisoned cache costs only the reuse: the query is encoded and answered as usual.
  fixture.services().query_cache->TEST_poison();
  auto found = search(text("red"));
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->size(), 6u);

  auto answer = fixture.services().runners->get({fixture.profile()}, testing::kColourProfile, "cpu",
                                                fixture.catalogue().status().models_dir);
  answer.runner->mutex().mark_poisoned();
  // The same "red" has to go to the runner again because the bypassed cache kept no vector of it.
  // A cached one would have hidden the poisoned lock.
  auto failed = search(text("red"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "model runner lock was poisoned");
  answer.runner->mutex().clear_poison();
}

TEST_F(ColourLibrary, WithoutAUsableModelOrMatchingVectorsTheAnswerIsTheEmptyKeywordPage) {
  // The stored vectors belong to the fixture's own model version, so none of them match version
  // "2".
  ModelProfile other_version = fixture.profile();
  other_version.model_version = "2";
  ModelProfile uninstalled = testing::encoder_profile("not_installed", 768);
  struct Case {
    const char* what;
    SearchContext context;
  };
  SearchContext unknown = fixture.context();
  unknown.model.profile_id = "no_such_profile";
  // The profile is known to this context, but its model is not installed; the case above names a
  // profile that does not exist at all.
  SearchContext missing = fixture.context({uninstalled});
  missing.model.profile_id = "not_installed";
  for (const Case& c : std::vector<Case>{{"unknown profile", unknown},
                                         {"model not installed", missing},
                                         {"vectors of another version", fixture.context({other_version})}}) {
    // "fallback" is not one of the special modes, so it takes the default path, where "red" has no
    // keyword hit.
    for (const char* mode : {"fallback", "semanticOnly"}) {
      auto found = run_text_search(fixture.services(), c.context, text("red", mode));
      ASSERT_TRUE(found.ok()) << c.what << ": " << found.error();
      EXPECT_TRUE(found->empty()) << c.what << " / " << mode;
    }
  }
}

TEST_F(ColourLibrary, HitsOfAssetsNoLongerVisibleAreLeftOut) {
  // Changes only the catalogue rows. The vectors of both assets stay in the store, so the search
  // has to drop their hits by status: 6 - 2 = 4, and the dark red asset-r2 moves up to first.
  testing::exec_ok(fixture.conn(), "UPDATE assets SET status = 'removed' WHERE id IN ('asset-r1', 'asset-r3')");
  auto found = search(text("red"));
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->size(), 4u);
  EXPECT_EQ((*found)[0].id, "asset-r2");
}

// Records of assets the catalogue does not hold at all (a reset or purge cut
// short leaves them), ranking above every real one: they take no place in
// any page, which holds what it would without them.
TEST_F(ColourLibrary, RecordsOfAssetsTheCatalogueDoesNotHoldTakeNoPlace) {
  auto clean = search(text("red", "semanticOnly"));
  ASSERT_TRUE(clean.ok()) << clean.error();
  ASSERT_EQ(clean->size(), 6u);
  const std::string red = fixture.write_picture("orphan.png", testing::Rgb{255, 0, 0});
  // 25 is more than the largest page of 20 below, so a page cut before these records were dropped
  // would hold nothing but orphans.
  for (int i = 0; i < 25; ++i) fixture.store_vector("orphan-" + std::to_string(i), red);

  struct Case {
    std::uint64_t limit, offset;
  };
  for (const Case& c : std::vector<Case>{{1, 0}, {3, 0}, {5, 0}, {2, 3}, {20, 0}}) {
    TextSearchRequest request = text("red", "semanticOnly");
    request.limit = c.limit;
    request.offset = c.offset;
    auto page = search(request);
    ASSERT_TRUE(page.ok()) << page.error();
    std::vector<std::string> expected;
    // The end is capped at the six real hits: limit 2 at offset 3 expects indexes 3 and 4, and
    // limit 20 expects all six.
    for (std::uint64_t i = c.offset; i < std::min<std::uint64_t>(c.offset + c.limit, clean->size()); ++i) {
      expected.push_back((*clean)[i].id);
    }
    EXPECT_EQ(testing::ids_of(*page), expected) << "limit " << c.limit << " offset " << c.offset;
  }
}

TEST_F(ColourLibrary, ASearchDoesNotWaitForALongCatalogueWrite) {
  // Another connection holds the write lock (a scan's transaction) for the
  // whole search; the search reads the last committed state on its own.
  catalogue::Connection writer = fixture.catalogue().connect();
  // In SQLite an exclusive transaction shuts out readers too, unless the database is in WAL mode,
  // where they go on with the last committed state.
  testing::exec_ok(writer, "BEGIN EXCLUSIVE");
  testing::exec_ok(writer, "UPDATE assets SET file_name = 'renamed.png' WHERE id = 'asset-g1'");

  auto keyword = search(text("swatch-03"));
  auto semantic = search(text("green"));
  // Ends the transaction before any result is asserted, so a failed assertion cannot return with
  // the write lock still held.
  testing::exec_ok(writer, "ROLLBACK");

  ASSERT_TRUE(keyword.ok()) << keyword.error();
  ASSERT_TRUE(semantic.ok()) << semantic.error();
  EXPECT_EQ(testing::ids_of(*keyword), (std::vector<std::string>{"asset-g1"}));
  // The old name shows that the uncommitted rename was not read.
  EXPECT_EQ(file_names_of(*keyword), (std::vector<std::string>{"swatch-03.png"}));
  EXPECT_EQ(semantic->size(), 6u);
}

TEST_F(ColourLibrary, SearchesReuseTheirReadConnections) {
  ASSERT_TRUE(search(text("red")).ok());
  ASSERT_TRUE(search(text("swatch")).ok());
  // "red" runs both phases and "swatch" only the keyword one. A single idle connection means the
  // first was handed back and taken again; one for each search would leave two.
  EXPECT_EQ(fixture.services().connections->idle_count(), 1u);
}

}  // namespace
}  // namespace qv::app
