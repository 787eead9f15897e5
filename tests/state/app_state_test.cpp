// AppState: every operation on its fields, the refresh from a real catalogue,
// the selection rules, and the poisoned lock.
#include "state/app_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "catalogue/catalogue_test_support.h"
#include "core/model_catalogue.h"
#include "support/temp_dir.h"

namespace qv::state {
namespace {

// Builds a folder whose name and path follow from its id: "a" gives "name-a" and "/a". The other
// values are fixed, so two calls with the same arguments compare equal, which the whole-value
// comparisons below rely on.
SourceFolder folder(std::string id, std::string status) {
  return SourceFolder{id, "name-" + id, "/" + id, "Saved", true, std::move(status), 1, 0};
}

// Lists the status words in folder order. The named snapshot stays alive for the whole loop, which
// a temporary inside the range expression might not.
std::vector<std::string> statuses(AppState& state) {
  std::vector<std::string> words;
  const auto library = state.snapshot_library_state();
  for (const auto& f : library->source_folders) words.push_back(f.status);
  return words;
}

TEST(AppState, StartsFromTheDefaultValue) {
  AppState state;
  // Copies the whole value out, so the comparison below covers the complete state and not just a
  // few getters.
  auto data = state.read([](const AppStateData& d) { return d; });
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, default_app_state());
  EXPECT_EQ(state.priority_strategy().value(), "Recent projects first");
  EXPECT_FALSE(*state.has_pending_assets());
  EXPECT_FALSE(*state.low_power_mode());
}

TEST(AppState, StoreReplacesFoldersAndTheWholeSummary) {
  AppState state;
  // Pausing first gives the stored is_paused = false something to overwrite.
  ASSERT_TRUE(state.set_scan_paused(true, true).ok());
  // The five counts all differ, so two swapped fields would show up in the comparison.
  LibraryState stored{{folder("a", "ready")}, {5, 4, 3, 2, 1, "Balanced", false}};
  ASSERT_TRUE(state.store_library_state(stored).ok());
  EXPECT_EQ(*state.snapshot_library_state(), stored);  // isPaused false clears the pause shown before
  EXPECT_TRUE(*state.has_pending_assets());
  EXPECT_EQ(*state.priority_strategy(), "Balanced");
}

// Pausing turns "indexing" into "paused", whether or not a scan runs. Resuming turns "paused" back
// into "indexing", but only while a scan runs. The match is exact, so "Indexing" stays as it is,
// like the other words.
TEST(AppState, PauseAndResumeRewriteOnlyTheirStatusWords) {
  struct Case {
    bool paused;
    bool scan_running;
    std::vector<std::string> after;
  };
  const std::vector<std::string> before = {"indexing", "paused", "missing", "Indexing", "ready", "error"};
  const Case cases[] = {
      {true, true, {"paused", "paused", "missing", "Indexing", "ready", "error"}},
      {true, false, {"paused", "paused", "missing", "Indexing", "ready", "error"}},
      {false, true, {"indexing", "indexing", "missing", "Indexing", "ready", "error"}},
      {false, false, before},  // resuming while no scan runs leaves "paused" folders alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "paused=" << c.paused << " running=" << c.scan_running);
    AppState state;
    LibraryState library;
    for (std::size_t i = 0; i < before.size(); ++i) library.source_folders.push_back(folder(std::to_string(i), before[i]));
    // Starts from the opposite flag, so each case has to change is_paused and cannot pass by
    // finding it already right.
    library.indexing_summary.is_paused = !c.paused;
    // A marker value: it must still be 9 afterwards, since pausing may not touch the counts.
    library.indexing_summary.pending = 9;
    ASSERT_TRUE(state.store_library_state(library).ok());
    auto summary = state.set_scan_paused(c.paused, c.scan_running);
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->is_paused, c.paused);
    EXPECT_EQ(summary->pending, 9u);
    EXPECT_EQ(statuses(state), c.after);
    // The returned summary must be the one now stored, not a separately built value.
    EXPECT_EQ(state.snapshot_library_state()->indexing_summary, *summary);
  }
}

TEST(AppState, InitialStateCopiesEveryFieldAndTheGivenDatabaseStatus) {
  AppState state;
  // "Balanced", "nomic_v15" and the folder all differ from the defaults, so the checks below can
  // tell the current state from a fresh one.
  ASSERT_TRUE(state.store_library_state({{folder("a", "ready")}, {1, 1, 1, 0, 0, "Balanced", false}}).ok());
  ASSERT_TRUE(state.apply_model_selection({"nomic_v15", "cpu"}).ok());
  const DatabaseStatus db{"/d", "/d/db", "/d/t", "/d/m", "/d/v", {"0001"}};
  // The database status is handed in by the caller and must come back unchanged beside the state's
  // own fields.
  auto initial = state.snapshot_initial_state(db);
  ASSERT_TRUE(initial.ok());
  EXPECT_EQ(initial->source_folders, std::vector<SourceFolder>{folder("a", "ready")});
  EXPECT_EQ(initial->indexing_summary.priority_strategy, "Balanced");
  EXPECT_EQ(initial->model_profiles, builtin_model_profiles());
  EXPECT_EQ(initial->scenario_routes, builtin_scenario_routes());
  EXPECT_EQ(initial->runtime_providers, builtin_runtime_providers());
  EXPECT_EQ(initial->selected_default_profile_id, "nomic_v15");
  EXPECT_EQ(initial->selected_runtime_provider_id, "cpu");
  EXPECT_EQ(initial->database_status, db);
}

// Profile and provider ids are looked up separately, and an unknown one leaves its field alone.
// {"bge_vl_base", "tpu"} therefore selects the profile and keeps the default provider "cpu".
TEST(AppState, ModelSelectionAppliesEachKnownHalfOnItsOwn) {
  struct Case {
    ModelRuntimeSettings stored;
    ModelRuntimeSettings expected;
  };
  const Case cases[] = {
      {{"nomic_v15", "cuda"}, {"nomic_v15", "cuda"}},
      {{"no_such_profile", "directml"}, {"siglip2_base", "directml"}},  // only the provider changes
      {{"bge_vl_base", "tpu"}, {"bge_vl_base", "cpu"}},
      {{"NOMIC_V15", "CPU"}, {"siglip2_base", "cpu"}},  // ids are case-sensitive
      {{"", ""}, {"siglip2_base", "cpu"}},
  };
  for (const auto& c : cases) {
    // A fresh state per case makes an ignored id show up as the default, not as the value the
    // previous case left behind.
    AppState state;
    ASSERT_TRUE(state.apply_model_selection(c.stored).ok());
    // Both ids are taken in a single read, so they belong to the same moment of the state.
    auto selection = state.read([](const AppStateData& d) {
      return ModelRuntimeSettings{d.selected_default_profile_id, d.selected_runtime_provider_id};
    });
    EXPECT_EQ(*selection, c.expected) << c.stored.selected_default_profile_id;
  }
}

TEST(AppState, ResetKeepsTheCatalogueListsAndChangedRoutes) {
  AppState state;
  ASSERT_TRUE(state.store_library_state({{folder("a", "ready")}, {1, 2, 3, 4, 5, "Balanced", true}}).ok());
  ASSERT_TRUE(state.apply_model_selection({"nomic_v15", "cuda"}).ok());
  // Changes two more fields directly: low_power_mode, which reset must undo, and a route, which it
  // must keep.
  ASSERT_TRUE(state.update([](AppStateData& d) {
    d.low_power_mode = true;
    d.scenario_routes.front().primary_profile = "nomic_v15";
  }).ok());
  ASSERT_TRUE(state.reset().ok());
  auto data = *state.read([](const AppStateData& d) { return d; });
  AppStateData expected = default_app_state();
  // The route is the one expected departure from the defaults; the folder, the counts, "cuda" and
  // low_power_mode must all be gone.
  expected.scenario_routes.front().primary_profile = "nomic_v15";
  EXPECT_EQ(data, expected);
}

TEST(AppState, SelectedModelContextFallsBackToTheFirstProfileAndFailsOnlyWithoutProfiles) {
  AppState state;
  ASSERT_TRUE(state.update([](AppStateData& d) {
    // Written through update, because apply_model_selection ignores an unknown id and could not
    // bring the state into this condition.
    d.selected_default_profile_id = "gone";
    d.selected_runtime_provider_id = "cuda";
  }).ok());
  auto context = state.selected_model_context();
  ASSERT_TRUE(context.ok());
  EXPECT_EQ(context->profile.id, "siglip2_base");
  EXPECT_EQ(context->model_profiles, builtin_model_profiles());
  // The fallback replaces the profile only; the chosen provider is passed on as it is.
  EXPECT_EQ(context->runtime_provider_id, "cuda");

  // A known id must win over the fallback, which would give "siglip2_base" here.
  ASSERT_TRUE(state.update([](AppStateData& d) { d.selected_default_profile_id = "qa_clip_vit_b16"; }).ok());
  EXPECT_EQ(state.selected_model_context()->profile.id, "qa_clip_vit_b16");

  AppStateData empty = default_app_state();
  // With an empty list there is no first profile to fall back to, so the call has to return an
  // error.
  empty.model_profiles.clear();
  AppState without_profiles(empty);
  EXPECT_EQ(without_profiles.selected_model_context().error(), "No model profile is configured.");
}

TEST(AppState, SelectedModelIsReadyOnlyWithItsFilesAndTheCpuProvider) {
  testing::TempDir models;
  AppState state;
  // The default profile is selected, but the folder is still empty.
  EXPECT_FALSE(*state.is_selected_model_ready(models.path().string()));
  for (const char* name : {"model_manifest.json", "image_encoder.onnx", "preprocessor_config.json",
                           "text_encoder.onnx", "tokenizer.json"}) {
    // The files go into a subfolder named after the profile id. One byte of content is enough, so
    // the check does not need loadable models.
    testing::write_file(models.path() / "siglip2_base" / name, "x");
  }
  EXPECT_TRUE(*state.is_selected_model_ready(models.path().string()));
  // The files stay in place and only the provider changes, so the false below is due to "cuda".
  ASSERT_TRUE(state.apply_model_selection({"siglip2_base", "cuda"}).ok());
  EXPECT_FALSE(*state.is_selected_model_ready(models.path().string()));
}

TEST(AppState, RefreshStoresTheCatalogueStateAndAFailureKeepsThePreviousOne) {
  testing::FreshCatalogue catalogue;
  {
    // The inner block ends this connection's life before the refresh reads the same catalogue.
    auto conn = catalogue.connect();
    testing::insert_library(conn, {.id = "library-a", .root_path = "/a", .name = "a"});
  }
  AppState state;
  // Differs from the catalogue in folder, strategy and pause flag, so the checks show which of the
  // two states is held.
  const LibraryState before{{folder("old", "ready")}, {7, 7, 7, 7, 7, "Balanced", true}};
  ASSERT_TRUE(state.store_library_state(before).ok());

  auto refreshed = state.refresh_library_state(catalogue.sqlite_path(), "Materials first");
  ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  ASSERT_EQ(refreshed->source_folders.size(), 1u);
  EXPECT_EQ(refreshed->source_folders[0].id, "library-a");
  // The strategy comes from the argument of the refresh and replaces the stored "Balanced".
  EXPECT_EQ(refreshed->indexing_summary.priority_strategy, "Materials first");
  EXPECT_FALSE(refreshed->indexing_summary.is_paused);
  EXPECT_EQ(*state.snapshot_library_state(), *refreshed);

  // The successful refresh replaced this state, so it is stored again before the failing one is
  // tried.
  ASSERT_TRUE(state.store_library_state(before).ok());
  // The parent folder does not exist, so no catalogue can be opened at this path.
  const auto not_a_catalogue = catalogue.dir() / "no-such-dir" / "x.sqlite3";
  auto failed = state.refresh_library_state(not_a_catalogue, "Balanced");
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(*state.snapshot_library_state(), before);
}

TEST(AppState, UpdateReturnsTheFunctionsOwnResultUnchanged) {
  AppState state;
  // A function that itself returns a Result has it passed through without a second wrapping; the
  // plain int below gets wrapped in one.
  Result<int> failed = state.update([](AppStateData&) -> Result<int> { return fail("nope"); });
  EXPECT_EQ(failed.error(), "nope");
  Result<int> value = state.read([](const AppStateData& d) { return static_cast<int>(d.model_profiles.size()); });
  // The number of built-in profiles; adding or removing one changes it.
  EXPECT_EQ(*value, 7);
  EXPECT_TRUE(state.snapshot_library_state().ok());  // a failed Result does not poison
}

TEST(AppState, AHolderThatThrowsPoisonsTheStateForEveryLaterOperation) {
  AppState state;
  Status thrown = state.update([](AppStateData& d) {
    // The folder is added before the exception, so the data is left half-changed. Poisoning keeps
    // later operations from reading or building on it.
    d.source_folders.push_back(folder("half", "ready"));
    throw std::runtime_error("half-written");
  });
  // The thrown exception does not reach the caller: its text comes back in the error of this first
  // call, and later calls report the poisoned lock instead.
  EXPECT_EQ(thrown.error(), "app state update failed: half-written");
  const std::string poisoned = "app state lock poisoned";
  EXPECT_EQ(state.snapshot_library_state().error(), poisoned);
  EXPECT_EQ(state.store_library_state({}).error(), poisoned);
  EXPECT_EQ(state.set_scan_paused(true, true).error(), poisoned);
  EXPECT_EQ(state.snapshot_initial_state({}).error(), poisoned);
  EXPECT_EQ(state.is_selected_model_ready("/m").error(), poisoned);
  EXPECT_EQ(state.apply_model_selection({}).error(), poisoned);
  EXPECT_EQ(state.reset().error(), poisoned);
  EXPECT_EQ(state.has_pending_assets().error(), poisoned);
  EXPECT_EQ(state.selected_model_context().error(), poisoned);
  EXPECT_EQ(state.priority_strategy().error(), poisoned);
  EXPECT_EQ(state.low_power_mode().error(), poisoned);
  // Even a function that changes nothing is refused.
  EXPECT_EQ(state.update([](AppStateData&) {}).error(), poisoned);
}

TEST(AppState, TwoStatesSideBySideShareNothing) {
  AppState first;
  AppState second;
  // Poisons the first state without a throwing holder; the second must go on working, so the lock
  // and its flag cannot be shared.
  first.mark_poisoned();
  ASSERT_TRUE(second.store_library_state({{folder("b", "ready")}, {}}).ok());
  EXPECT_EQ(second.snapshot_library_state()->source_folders.size(), 1u);
  EXPECT_FALSE(first.snapshot_library_state().ok());
}

}  // namespace
}  // namespace qv::state
