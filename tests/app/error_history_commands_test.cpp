// The error and history commands through the dispatcher, on catalogue rows
// written by the test.
#include "app/error_commands.h"

#include <gtest/gtest.h>

#include "app/dispatcher_test_support.h"
#include "catalogue/error_items.h"
#include "core/json_reader.h"
#include "core/records/json_text.h"
#include "support/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::app {
namespace {

// Runs the error and history commands on a catalogue seeded with two visible assets: asset-a has a
// failed job, asset-b an error item. The tests compare the answers with what the catalogue or the
// shared application state holds afterwards. gtest builds a new fixture for each test, so what one
// test resolves or removes is back for the next.
class ErrorHistoryCommands : public testing::DispatcherFixture {
 protected:
  ErrorHistoryCommands() {
    context_ = database_only_context();
    context_.state = state_;
    dispatcher_ = std::make_unique<Dispatcher>(table_, context_, pool_);
    conn_ = catalogue_.connect();
    testing::insert_visible_asset(conn_, "lib", "asset-a", "/lib/a.jpg");
    testing::insert_visible_asset(conn_, "lib", "asset-b", "/lib/b.jpg");
    // A failed job is listed as an error under its id with a "job:" prefix, here "job:job-a",
    // while an error item keeps its own id.
    testing::insert_job(conn_, {.id = "job-a", .asset_id = "asset-a", .status = "error", .attempts = 1,
                                .error = "failed to decode image"});
    testing::insert_error_item(conn_, {.id = "err-b", .library_id = "lib", .asset_id = "asset-b"});
  }

  // Reads the catalogue file directly, not through a command, so it shows what was really stored.
  // Sorting makes the comparison independent of the listing order.
  std::vector<std::string> listed_ids() {
    auto listed = catalogue::list_error_items(catalogue_.sqlite_path(), std::nullopt);
    EXPECT_TRUE(listed.ok());
    std::vector<std::string> ids;
    if (listed.ok()) {
      for (const auto& item : listed.value()) ids.push_back(item.id);
    }
    return testing::sorted(ids);
  }

  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>();
  CommandContext context_;
  catalogue::Connection conn_;
};

TEST_F(ErrorHistoryCommands, ResolveTakesRowsOffTheList) {
  ASSERT_EQ(listed_ids(), (std::vector<std::string>{"err-b", "job:job-a"}));
  std::string answer = call("errors_resolve", R"({"ids":["job:job-a"]})");
  // The answer is the list of errors still open. rfind with position 0 can match only at the
  // start, so this is a prefix test.
  EXPECT_EQ(answer.rfind("ok:[{\"id\":\"err-b\"", 0), 0u) << answer;
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"err-b"}));
  // An unknown id beside a known one is passed over, not refused.
  EXPECT_EQ(call("errors_resolve", R"({"ids":["err-b","unknown-id"]})"), "ok:[]");
  EXPECT_EQ(call("errors_resolve", R"({"ids":"err-b"})"),
            "err:invalid args `ids` for command `errors_resolve`: invalid type: string \"err-b\", expected a sequence");
}

TEST_F(ErrorHistoryCommands, RemoveAssetsReloadsTheLibraryState) {
  testing::TempDir thumbs;
  testing::write_file(thumbs.path() / "asset-b.jpg", "jpeg");
  std::string answer = call("errors_remove_assets", R"({"ids":["err-b"]})");
  ASSERT_EQ(answer.rfind("ok:", 0), 0u) << answer;
  auto state = state_->snapshot_library_state();
  ASSERT_TRUE(state.ok());
  // The command must have reloaded the shared state, since its answer has to equal a snapshot
  // taken from that state afterwards.
  EXPECT_EQ(answer, "ok:" + qv::to_json_text(state.value()));
  EXPECT_EQ(state.value().indexing_summary.discovered, 1u);  // asset-a alone is still visible
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"job:job-a"}));
  EXPECT_TRUE(std::filesystem::exists(thumbs.path() / "asset-b.jpg"));
  // Nothing to remove still answers the reloaded state.
  EXPECT_EQ(call("errors_remove_assets", R"({"ids":[]})"), answer);
}

TEST_F(ErrorHistoryCommands, History) {
  // A view of an unknown asset answers JSON null, not an error.
  EXPECT_EQ(call("history_record_asset_view", R"({"assetId":"no-such","source":"grid"})"), "ok:null");
  std::string view = call("history_record_asset_view", R"({"assetId":"asset-a","source":"grid"})");
  EXPECT_NE(view.find(R"("source":"grid")"), std::string::npos) << view;
  EXPECT_NE(view.find(R"("id":"asset-a")"), std::string::npos) << view;
  std::string views = call("history_list_recent_asset_views", "{}");
  EXPECT_NE(views.find(R"("source":"grid")"), std::string::npos) << views;

  // A query of three spaces is recorded as null, while the result count of 3 is kept.
  std::string search =
      call("history_record_recent_search", R"({"queryText":"   ","searchType":"text","referenceImagePath":null,"resultCount":3})");
  ASSERT_EQ(search.rfind("ok:", 0), 0u) << search;
  EXPECT_NE(search.find(R"("queryText":null,"searchType":"text","referenceImagePath":null,"resultCount":3)"),
            std::string::npos)
      << search;
  std::string listed = call("history_list_recent_searches", "{}");
  // substr(3) drops "ok:", so the list must hold exactly the one record just answered.
  EXPECT_EQ(listed, "ok:[" + search.substr(3) + "]");
}

}  // namespace
}  // namespace qv::app
