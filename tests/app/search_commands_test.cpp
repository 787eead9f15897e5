// The search commands from the application state down: the model chosen
// from AppState, then the body on real parts.
#include "app/image_search.h"
#include "app/text_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/recent_searches.h"
#include "search_test_support.h"

namespace qv::app {
namespace {

// Runs the search functions directly on a state and the fixture's real parts, with no dispatcher
// in between. One red and one blue asset exist; their catalogue paths name no colour, but their
// file names do, so keyword and semantic matching can both find them.
class SearchCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture.add_coloured_asset("asset-red", "red.png", testing::kRed, "/library/a/one.png");
    fixture.add_coloured_asset("asset-blue", "blue.png", testing::kBlue, "/library/a/two.png");
    auto done = state.update([&](AppStateData& data) {
      // The profile is appended to those the state already holds; selecting its id is what makes
      // searches without options use it.
      data.model_profiles.push_back(fixture.profile());
      data.selected_default_profile_id = testing::kColourProfile;
    });
    ASSERT_TRUE(done.ok()) << done.error();
  }
  testing::SearchFixture fixture;
  state::AppState state;
};

TEST_F(SearchCommands, TheSelectedProfileServesBothSearches) {
  TextSearchRequest text;
  text.query = "blue";
  // The file name blue.png would already answer a keyword search, so this mode is needed to show
  // that the selected model did the ranking.
  text.semantic_mode = "semanticOnly";
  auto found = search_text(state, fixture.catalogue().status(), fixture.services(), {}, text);
  ASSERT_TRUE(found.ok()) << found.error();
  // The semantic search ranks here and does not filter by colour: the red asset is returned too,
  // in second place.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, "asset-blue");

  ImageSearchRequest image;
  // The picture is written to disk but not added to the catalogue, so it cannot show up as a third
  // result.
  image.image_path = fixture.write_picture("query.png", testing::kRed);
  auto similar = search_image(state, fixture.catalogue().status(), fixture.services(), {}, image);
  ASSERT_TRUE(similar.ok()) << similar.error();
  ASSERT_EQ(similar->size(), 2u);
  EXPECT_EQ((*similar)[0].id, "asset-red");
}

TEST_F(SearchCommands, AnOverrideNamingAnotherProfileChangesTheModel) {
  // siglip2_base is not installed here: no semantic result, no error.
  TextSearchRequest text;
  text.query = "blue";
  // With a keyword phase, blue.png would match by name and the list would not be empty.
  text.semantic_mode = "semanticOnly";
  auto found = search_text(state, fixture.catalogue().status(), fixture.services(),
                           SearchModelOptions{std::nullopt, "siglip2_base"}, text);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_TRUE(found->empty());
}

TEST_F(SearchCommands, SearchesLeaveTheHistoryToThePageWhichRecordsEachQueryOnce) {
  // Both phases of one search run, as the page sends them; neither records
  // anything, so the page's one history_record_recent_search stays the only
  // record of the query.
  TextSearchRequest text;
  text.query = "red";
  for (const char* mode : {"lexical", "semanticOnly"}) {
    text.semantic_mode = mode;
    ASSERT_TRUE(search_text(state, fixture.catalogue().status(), fixture.services(), {}, text).ok());
  }
  ImageSearchRequest image;
  image.image_path = fixture.write_picture("query.png", testing::kRed);
  ASSERT_TRUE(search_image(state, fixture.catalogue().status(), fixture.services(), {}, image).ok());
  auto history = catalogue::list_recent_searches(fixture.catalogue().sqlite_path(), std::nullopt);
  ASSERT_TRUE(history.ok()) << history.error();
  EXPECT_TRUE(history->empty());

  // The two spellings differ only in the spaces around the word. The single row left, holding
  // "red", shows that they are trimmed and merged into one entry.
  for (const char* typed : {"red", " red "}) {
    auto recorded = catalogue::record_recent_search(fixture.catalogue().sqlite_path(),
                                                    catalogue::RecentSearchInput{typed, "text", std::nullopt, 2});
    ASSERT_TRUE(recorded.ok()) << recorded.error();
  }
  history = catalogue::list_recent_searches(fixture.catalogue().sqlite_path(), std::nullopt);
  ASSERT_TRUE(history.ok()) << history.error();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].query_text, std::optional<std::string>("red"));
}

TEST_F(SearchCommands, APoisonedStateFailsBeforeAnySearchRuns) {
  state.mark_poisoned();
  auto found = search_text(state, fixture.catalogue().status(), fixture.services(), {}, TextSearchRequest{});
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), "app state lock poisoned");
  // The generation still stands at 0, so the state is read before the search is counted as a new
  // request.
  EXPECT_EQ(fixture.services().generation->latest(), 0u);
}

}  // namespace
}  // namespace qv::app
