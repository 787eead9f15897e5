// Both searches through the dispatcher, as the page sends them: a folder of
// coloured pictures catalogued and embedded with the tiny colour model, then
// search_text and search_image as JSON commands answered from the blocking
// pool.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "dispatcher_test_support.h"
#include "search_test_support.h"

namespace qv::app {
namespace {

// A JSON member without enclosing braces, spliced into the request objects below; the caller
// supplies the commas on both sides.
const std::string kFilters = R"("filters":{"kinds":[],"tags":[]})";

// Requests are JSON text handed to the dispatcher; the answer comes back through the log under the
// id its responder was made with. The catalogue holds two red pictures, three blue ones and one
// green, with file names of just a letter and a number.
class SearchDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture.add_coloured_asset("asset-r1", "r1.png", testing::kRed);
    fixture.add_coloured_asset("asset-b1", "b1.png", testing::kBlue);
    fixture.add_coloured_asset("asset-g1", "g1.png", testing::kGreen);
    fixture.add_coloured_asset("asset-r2", "r2.png", testing::kDarkRed);
    fixture.add_coloured_asset("asset-b2", "b2.png", testing::kNavy);
    fixture.add_coloured_asset("asset-b3", "b3.png", testing::kBlue);

    CommandContext context;
    context.state = std::make_shared<state::AppState>();
    auto done = context.state->update([&](AppStateData& data) {
      data.model_profiles.push_back(fixture.profile());
      data.selected_default_profile_id = testing::kColourProfile;
      // An enabled route wins over the default profile, so the image search route has to name the
      // colour model too. Text searches that give no scenario use the default selected above.
      for (auto& route : data.scenario_routes) {
        if (route.scenario == "default_image_search") route.primary_profile = testing::kColourProfile;
      }
    });
    ASSERT_TRUE(done.ok()) << done.error();
    context.database_status = std::make_shared<state::RegisteredDatabaseStatus>();
    ASSERT_TRUE(context.database_status->register_status(fixture.catalogue().status()).ok());
    context.search = std::make_shared<SearchServices>(fixture.services());
    dispatcher = std::make_unique<Dispatcher>(CommandTable::standard(), context, pool);
  }

  // Waits for the answer, so the calls of a test run one after another. Ids are not reused within
  // a test, which keeps an earlier answer from being taken for a later one.
  std::string call(const std::string& name, const std::string& arguments) {
    const int id = next_id++;
    dispatcher->handle_command(name, arguments, log.responder(id));
    return log.wait(id);
  }

  // The ids of a successful answer ("ok:" and a JSON array of assets).
  std::vector<std::string> answered_ids(const std::string& answer) {
    std::vector<std::string> ids;
    EXPECT_EQ(answer.substr(0, 3), "ok:") << answer;
    // The EXPECT above records the failure but does not return, and ASSERT cannot be used in a
    // function that returns a value, hence this second check.
    if (answer.substr(0, 3) != "ok:") return ids;
    auto parsed = parse_json(answer.substr(3));
    EXPECT_TRUE(parsed.ok()) << answer;
    if (!parsed.ok() || !parsed->is_array()) return ids;
    for (const JsonValue& asset : parsed->elements()) ids.push_back(asset.find("id")->string_value());
    return ids;
  }

  // The query is inserted unescaped, so it must hold no quote or backslash; options is raw JSON,
  // null when not given.
  std::string text_search(const std::string& query, const std::string& options = "null") {
    return call("search_text", R"({"query":")" + query + R"(",)" + kFilters + R"(,"limit":120,"options":)" +
                                   options + "}");
  }

  testing::SearchFixture fixture;
  testing::AnswerLog log;
  int next_id = 1;
  std::unique_ptr<Dispatcher> dispatcher;
  BlockingPool pool{2};  // last: destroyed first, answering into the log
};

TEST_F(SearchDispatch, TextSearchForRedRanksTheRedPicturesFirst) {
  // File names and paths hold no colour word: the keyword page is empty and
  // the semantic phase answers.
  const auto ids = answered_ids(text_search("red"));
  ASSERT_EQ(ids.size(), 6u);
  // Which red comes first is left open, so both are sorted before comparing.
  EXPECT_EQ(testing::sorted({ids[0], ids[1]}), (std::vector<std::string>{"asset-r1", "asset-r2"}));
}

TEST_F(SearchDispatch, ImageSearchWithABluePictureListsItFirstThenTheOtherBlueOnes) {
  const std::string picture = (fixture.images_dir() / "b3.png").string();
  const auto ids =
      answered_ids(call("search_image", R"({"imagePath":")" + picture + R"(",)" + kFilters +
                                            R"(,"limit":120,"options":{"scenario":"default_image_search",)"
                                            R"("allowCloudRerank":false}})"));
  ASSERT_EQ(ids.size(), 6u);
  // asset-b1 has the same flat blue as the query file, so colour alone does not settle first
  // place; the file searched with is expected ahead of its twin.
  EXPECT_EQ(ids[0], "asset-b3");
  EXPECT_EQ(testing::sorted({ids[1], ids[2]}), (std::vector<std::string>{"asset-b1", "asset-b2"}));
}

TEST_F(SearchDispatch, KeywordPagesFollowOneAnotherThroughTheWholeResultList) {
  // More keyword hits than two of the page's 120-result pages; each later
  // page must carry on where the one before stopped.
  constexpr int kSofas = 250;
  // The time grows by a minute with i, so i = 249 gives 04:09:00 and asset-sofa-1249 is the
  // newest. These assets get a keyword row but no picture or vector, which the lexical mode below
  // does not need.
  for (int i = 0; i < kSofas; ++i) {
    char seen[32];
    std::snprintf(seen, sizeof seen, "2024-02-01 %02d:%02d:00", i / 60, i % 60);
    const std::string name = "sofa-" + std::to_string(1000 + i) + ".png";
    fixture.add_asset("asset-sofa-" + std::to_string(1000 + i), name, "/library/sofas/" + name, seen);
  }
  const auto page = [&](const std::string& limit, const std::string& offset) {
    return answered_ids(call("search_text", R"({"query":"sofa",)" + kFilters + R"(,"limit":)" + limit +
                                                R"(,"offset":)" + offset +
                                                R"(,"options":{"allowCloudRerank":false,"semanticMode":"lexical"}})"));
  };
  const std::vector<std::string> everything = page("500", "0");
  ASSERT_EQ(everything.size(), static_cast<std::size_t>(kSofas));
  EXPECT_EQ(everything.front(), "asset-sofa-1249") << "newest first";

  std::vector<std::string> paged;
  // The 250 hits split into 120, 120 and 10; joined, they must equal the single 500-limit page
  // with no gap, repeat or change of order.
  for (const char* offset : {"0", "120", "240"}) {
    const std::vector<std::string> ids = page("120", offset);
    paged.insert(paged.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(paged, everything);
  EXPECT_TRUE(page("120", "250").empty()) << "an offset past the last hit";
}

TEST_F(SearchDispatch, AReloadedPageIsNotStaleAfterItAsksForItsInitialState) {
  const std::string six = R"({"allowCloudRerank":false,"requestId":6,"semanticMode":"lexical"})";
  const std::string one = R"({"allowCloudRerank":false,"requestId":1,"semanticMode":"lexical"})";
  EXPECT_EQ(answered_ids(text_search("b1", six)), (std::vector<std::string>{"asset-b1"}));
  // Request 1 arrives after request 6, so it counts as outdated and gets an empty success, not an
  // error, although b1 would match.
  EXPECT_EQ(call("search_text", R"({"query":"b1",)" + kFilters + R"(,"options":)" + one + "}"), "ok:[]");

  // The page reloads: its first command is the initial-state request, and its
  // numbering starts at 1 again.
  call("app_get_initial_state", "{}");
  // The request number just turned away now finds its asset. The helper waited for the
  // initial-state answer, so that command was done before this search was sent.
  EXPECT_EQ(answered_ids(text_search("b1", one)), (std::vector<std::string>{"asset-b1"}));
}

TEST_F(SearchDispatch, WithoutTheSearchPartsRegisteredTheSearchesSaySo) {
  // State and database status are given as in SetUp; only the search services are left out, so the
  // error must name them.
  CommandContext context;
  context.state = std::make_shared<state::AppState>();
  context.database_status = std::make_shared<state::RegisteredDatabaseStatus>();
  ASSERT_TRUE(context.database_status->register_status(fixture.catalogue().status()).ok());
  dispatcher = std::make_unique<Dispatcher>(CommandTable::standard(), context, pool);
  EXPECT_EQ(text_search("red"), "err:state `search` is not registered for command `search_text`");
}

}  // namespace
}  // namespace qv::app
