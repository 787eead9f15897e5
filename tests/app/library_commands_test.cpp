// The library commands through the dispatcher: the folder-choice merge table,
// purging what the choice leaves out, the fault of a state that never loaded
// its list, listing, removal and relocation on real folders.
#include "app/library_commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/dispatcher_test_support.h"
#include "catalogue/source_folders.h"
#include "core/ids.h"
#include "core/records/json_text.h"
#include "support/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

// These tests check how chosen folders become libraries and what the library commands then do to
// the shared state and the catalogue. The merge rules are tested directly as a table. The other
// tests send JSON through the dispatcher, read answers starting with "ok:" or "err:", and compare
// them with the state snapshot and the catalogue's rows. Most tests choose a folder first, because
// assets are inserted under the library id made from that folder's path.
std::vector<std::string> paths_of(const std::vector<SourceFolder>& folders) {
  std::vector<std::string> paths;
  for (const auto& folder : folders) paths.push_back(folder.path);
  return paths;
}

TEST(MergeLibraryRoots, Table) {
  struct Case {
    std::vector<std::string> current;
    std::vector<std::string> chosen;
    std::vector<std::string> merged;
  };
  // Paths are compared without regard to case, slash direction or a trailing slash, and the first
  // spelling is kept. A path that lies inside a kept one, or contains one, is dropped: with
  // D:/Photos present, both D:/Photos/2024 and D:/ go. Containment ends at a separator, so
  // /srv/photos2 is not inside /srv/photos. Blank paths are skipped.
  const Case cases[] = {
      {{}, {}, {}},
      {{}, {"D:\\Photos", "d:/photos/"}, {"D:\\Photos"}},
      {{"D:/Photos"}, {"D:/Photos/2024", "D:/"}, {"D:/Photos"}},
      {{}, {"D:/Work/A", "D:/Work"}, {"D:/Work/A"}},
      {{}, {"D:/", "D:/Photos"}, {"D:/"}},
      {{"/srv/a", "/SRV/A/"}, {}, {"/srv/a"}},
      {{}, {"/srv/photos", "/srv/photos2"}, {"/srv/photos", "/srv/photos2"}},
      {{}, {"", "   ", "/srv/x"}, {"/srv/x"}},
  };
  for (const auto& c : cases) {
    std::vector<SourceFolder> current;
    for (const auto& path : c.current) {
      SourceFolder folder = new_source_folder(path);
      folder.status = "ready";
      current.push_back(folder);
    }
    EXPECT_EQ(paths_of(merge_library_roots(current, c.chosen)), c.merged) << ::testing::PrintToString(c.chosen);
  }
  // The trailing separator leaves no last path part to use as a name, so the name falls back to
  // "Folder". Without the separator it is "Photos".
  SourceFolder photos = new_source_folder("D:\\Photos\\");
  EXPECT_EQ(photos.name, "Folder");
  // The id is derived from the path, so a fixed value shows up any change in the derivation, which
  // would cut stored rows off from their folder.
  EXPECT_EQ(photos.id, "library-31202526087689a9");
  EXPECT_EQ(new_source_folder("D:\\Photos").name, "Photos");
  EXPECT_EQ(photos.size_label, "Scanning");
  EXPECT_EQ(photos.status, "queued");
  EXPECT_TRUE(photos.selected);
}

class LibraryCommands : public testing::DispatcherFixture {
 protected:
  LibraryCommands() {
    context_ = database_only_context();
    context_.state = state_;
    // Built again here so that the commands see the context with the state in it; the tests that
    // add search services do the same.
    dispatcher_ = std::make_unique<Dispatcher>(table_, context_, pool_);
    fs::create_directories(root_a_);
    fs::create_directories(root_b_);
  }

  // The default options leave out the priority strategy, which the first test uses to see its
  // default come back.
  std::string choose(const std::vector<std::string>& paths, const std::string& options = R"({"skipDuplicates":false,"ignoreTinyImages":false,"lowPowerMode":false})") {
    std::string list = "[";
    // Paths go into the JSON as they are, so they must hold no quotes or backslashes. Two paths a
    // and b give ["a","b"].
    for (std::size_t i = 0; i < paths.size(); ++i) list += (i ? ",\"" : "\"") + paths[i] + "\"";
    return call("library_choose_folders", R"({"paths":)" + list + R"(],"options":)" + options + "}");
  }

  // Removed libraries are listed as well, since the query has no condition on status. Sorting by
  // root makes the result independent of insertion order.
  std::vector<std::string> library_statuses() {
    auto conn = catalogue_.connect();
    return testing::dump_rows(conn, "SELECT root_path || '=' || status FROM libraries ORDER BY root_path");
  }

  // The context holds the same object, so a test can read what a command changed or alter the
  // state between two commands.
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>();
  CommandContext context_;
  // Members are initialised in the order of declaration, so the temporary folder must stand above
  // the two paths built from it.
  testing::TempDir folders_;
  fs::path root_a_ = folders_.path() / "a";
  fs::path root_b_ = folders_.path() / "b";
};

TEST_F(LibraryCommands, ChooseAddsMergesAndPurges) {
  // An empty choice on an empty state is a valid call: it answers with an empty list and creates
  // no library.
  EXPECT_EQ(choose({}), "ok:[]");
  EXPECT_TRUE(library_statuses().empty());

  // The inner folder lies within the first path, so the merge leaves one library for the two
  // paths.
  std::string first = choose({root_a_.string(), (root_a_ / "inner").string()},
                             R"({"priorityStrategy":"Largest first","skipDuplicates":true,"ignoreTinyImages":true,"lowPowerMode":true})");
  auto state = state_->snapshot_library_state().value();
  EXPECT_EQ(first, "ok:" + qv::to_json_text(state.source_folders));
  EXPECT_EQ(paths_of(state.source_folders), (std::vector<std::string>{root_a_.string()}));
  EXPECT_EQ(state.indexing_summary.priority_strategy, "Largest first");
  EXPECT_TRUE(state_->low_power_mode().value());
  EXPECT_EQ(library_statuses(), (std::vector<std::string>{root_a_.string() + "=active"}));

  // A second choice adds; the first library stays with its shown status.
  ASSERT_TRUE(state_->update([](AppStateData& d) { d.source_folders[0].status = "ready"; }).ok());
  // The second path is the parent of both roots. Taking it would swallow the library already
  // there, so just root b is added.
  choose({root_b_.string(), folders_.path().string()});
  state = state_->snapshot_library_state().value();
  EXPECT_EQ(paths_of(state.source_folders), (std::vector<std::string>{root_a_.string(), root_b_.string()}));
  EXPECT_EQ(state.source_folders[0].status, "ready");
  EXPECT_EQ(state.source_folders[1].status, "queued");
  // The strategy is not carried over from the earlier choice: without one in the options it goes
  // back to the default.
  EXPECT_EQ(state.indexing_summary.priority_strategy, "Recent projects first");
  EXPECT_FALSE(state_->low_power_mode().value());

  // A library the catalogue holds paused is purged with its assets' files.
  {
    auto conn = catalogue_.connect();
    // Written straight to the catalogue, so the state knows nothing of this library. Its thumbnail
    // is a real file, which lets the test see that the purge reaches the disk too.
    testing::insert_library(conn, {.id = "lib-old", .status = "paused", .root_path = "/old"});
    testing::insert_visible_asset(conn, "lib-old", "asset-old", "/old/x.jpg");
    fs::create_directories(catalogue_.status().thumbnails_dir);
    testing::write_file(fs::path(catalogue_.status().thumbnails_dir) / "asset-old.jpg", "jpeg");
    testing::insert_thumbnail(conn, "asset-old", (fs::path(catalogue_.status().thumbnails_dir) / "asset-old.jpg").string());
  }
  // Choosing nothing still runs the purge. Both folders stay because the state lists them, while
  // the paused library's row is kept and marked as removed.
  choose({});
  EXPECT_FALSE(fs::exists(fs::path(catalogue_.status().thumbnails_dir) / "asset-old.jpg"));
  EXPECT_EQ(library_statuses(), (std::vector<std::string>{"/old=removed", root_a_.string() + "=active",
                                                          root_b_.string() + "=active"}));
}

TEST_F(LibraryCommands, AStateThatNeverLoadedItsListPurgesNothing) {
  // Leaves root a active in the catalogue before the state is emptied.
  choose({root_a_.string()});
  // As after a failed start-up load: the state shows no library at all.
  ASSERT_TRUE(state_->update([](AppStateData& d) { d.source_folders.clear(); }).ok());
  std::string answer = choose({root_b_.string()});
  EXPECT_EQ(library_statuses(),
            (std::vector<std::string>{root_a_.string() + "=active", root_b_.string() + "=active"}))
      << answer;
  // Root a returns to the state from the catalogue, ahead of the new folder. Purging by the
  // state's empty list alone would have removed a library that the user never gave up.
  EXPECT_EQ(paths_of(state_->snapshot_library_state().value().source_folders),
            (std::vector<std::string>{root_a_.string(), root_b_.string()}));
}

TEST_F(LibraryCommands, ListRemoveCleanRelocate) {
  choose({root_a_.string()});
  // Made from the path just as the command makes it, so the assets inserted below belong to the
  // chosen library.
  const std::string id = make_library_id(root_a_.string());
  {
    auto conn = catalogue_.connect();
    testing::insert_visible_asset(conn, id, "asset-1", (root_a_ / "one.jpg").string());
    testing::insert_visible_asset(conn, id, "asset-2", (root_a_ / "two.jpg").string());
  }
  // A limit of 0 still lists something: one opening brace is enough to show that the answer holds
  // an asset.
  std::string listed = call("library_list_assets", R"({"limit":0})");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '{') >= 1, true);
  EXPECT_NE(call("library_list_assets", "{}").find("asset-2"), std::string::npos);

  // Relocation checks the new folder; a missing one changes nothing.
  EXPECT_EQ(call("library_relocate_folder", R"({"libraryId":")" + id + R"(","newPath":")" +
                                                (folders_.path() / "none").string() + R"("})"),
            "err:new folder is not readable");
  // The new folder exists this time, so the error can come only from the unknown library id.
  EXPECT_EQ(call("library_relocate_folder", R"({"libraryId":"no-such","newPath":")" + root_b_.string() + R"("})"),
            "err:library not found");
  std::string moved = call("library_relocate_folder",
                           R"({"libraryId":")" + id + R"(","newPath":")" + root_b_.string() + R"("})");
  ASSERT_EQ(moved.rfind("ok:", 0), 0u) << moved;
  // Relocation rewrites the assets' stored paths, swapping the old root for the new one and
  // keeping the rest: a/one.jpg becomes b/one.jpg.
  EXPECT_EQ(call("asset_copy_path", R"({"assetId":"asset-1"})"), "ok:\"" + (root_b_ / "one.jpg").string() + "\"");

  std::string cleaned = call("library_clean_missing_assets", "{}");
  EXPECT_EQ(cleaned, "ok:" + qv::to_json_text(state_->snapshot_library_state().value()));

  // The library keeps its id after the move, although that id was made from the old root.
  std::string removed = call("library_remove_folder_index", R"({"libraryId":")" + id + R"("})");
  ASSERT_EQ(removed.rfind("ok:", 0), 0u) << removed;
  EXPECT_EQ(state_->snapshot_library_state().value().source_folders.size(), 0u);
  EXPECT_EQ(call("library_list_assets", "{}"), "ok:[]");
  EXPECT_EQ(call("asset_copy_path", R"({"assetId":"asset-1"})"), "err:asset path not found");
}

// With the application's search services registered, the grid's next page
// is read from where its last page ended, and the pages are the ones the
// listing counted from the start gives.
TEST_F(LibraryCommands, TheGridsNextPageIsReadFromWhereItsLastPageEnded) {
  choose({root_a_.string()});
  const std::string id = make_library_id(root_a_.string());
  {
    auto conn = catalogue_.connect();
    // 25 assets in pages of 10 give two full pages and a last one of 5, so a short final page is
    // covered too.
    for (int i = 0; i < 25; ++i) {
      testing::insert_visible_asset(conn, id, "asset-" + std::to_string(i),
                                    (root_a_ / ("f" + std::to_string(i) + ".jpg")).string());
    }
  }
  // Read before the search services are registered, so these pages come from the plain listing and
  // serve as the standard for the resumed ones.
  const std::string counted_from_start[] = {call("library_list_assets", R"({"limit":10,"offset":0})"),
                                            call("library_list_assets", R"({"limit":10,"offset":10})"),
                                            call("library_list_assets", R"({"limit":10,"offset":20})")};
  auto services = std::make_shared<SearchServices>();
  context_.search = services;
  dispatcher_ = std::make_unique<Dispatcher>(table_, context_, pool_);
  for (int page = 0; page < 3; ++page) {
    const std::string args = R"({"limit":10,"offset":)" + std::to_string(page * 10) + "}";
    EXPECT_EQ(call("library_list_assets", args), counted_from_start[page]) << args;
  }
  // The first page has no earlier end to start from, so of three pages read in order the second
  // and third are resumed.
  EXPECT_EQ(services->listings->resumed_pages(), 2u);
}

TEST_F(LibraryCommands, ListCountsOfTwoToTheSixtyThreeOrMoreCountAsAbsent) {
  choose({root_a_.string()});
  const std::string id = make_library_id(root_a_.string());
  {
    auto conn = catalogue_.connect();
    // One asset more than the default limit of 60, so a count of 60 shows that the default applied
    // and 61 that a larger limit did.
    for (int i = 0; i < 61; ++i) {
      testing::insert_visible_asset(conn, id, "asset-" + std::to_string(i),
                                    (root_a_ / ("f" + std::to_string(i) + ".jpg")).string());
    }
  }
  auto listed = [&](const std::string& args) {
    std::string answer = call("library_list_assets", args);
    std::size_t count = 0;
    // Counts assets by the start of their id field and steps one character past each match, so the
    // search moves on and ends.
    for (std::size_t at = answer.find("\"id\":\"asset-"); at != std::string::npos;
         at = answer.find("\"id\":\"asset-", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_EQ(listed("{}"), 60u);
  struct Case {
    const char* args;
    std::size_t expected;
  };
  // An offset of 2^63-1 is valid and lies past the end, giving 0 assets, while 2^63 counts as
  // absent and starts from the beginning with the default 60. In the last case the limit of 100
  // still holds although the offset is ignored, so all 61 are listed.
  for (const Case& c : std::vector<Case>{
           {R"({"limit":9223372036854775807})", 61u},  // the largest signed value is a limit, capped at 500
           {R"({"limit":9223372036854775808})", 60u},
           {R"({"limit":18446744073709551615})", 60u},
           {R"({"offset":9223372036854775807})", 0u},
           {R"({"offset":9223372036854775808})", 60u},
           {R"({"limit":100,"offset":18446744073709551615})", 61u},
       }) {
    EXPECT_EQ(listed(c.args), c.expected) << c.args;
  }
}

}  // namespace
}  // namespace qv::app
