// The JSON forms of EmbeddingRunSummary and InitialState.
#include <gtest/gtest.h>

#include "core/model_catalogue.h"
#include "core/records/embedding_run_summary.h"
#include "core/records/initial_state.h"
#include "core/records/json_text.h"

namespace qv {
namespace {

TEST(EmbeddingRunSummaryJson, WritesCountersThenProfileStatusAndReasonWithNulls) {
  struct Case {
    EmbeddingRunSummary summary;
    const char* written;
  };
  // The first row has a reason and no profile, the second a profile and no reason, so each
  // optional is seen in both forms. The second row's four counters all differ, which exposes any
  // swap, and the first of them is the 64-bit maximum.
  const Case cases[] = {
      {{0, 0, 0, 0, std::nullopt, "already_running", "Semantic indexing is already running."},
       R"({"attempted":0,"completed":0,"failed":0,"skipped":0,"modelProfileId":null,"status":"already_running",)"
       R"("reason":"Semantic indexing is already running."})"},
      {{18446744073709551615ULL, 2, 3, 4, "siglip2_base", "running", std::nullopt},
       R"({"attempted":18446744073709551615,"completed":2,"failed":3,"skipped":4,"modelProfileId":"siglip2_base",)"
       R"("status":"running","reason":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.summary), c.written);
}

// Puts one element in each list and compares the entire text, so a change to the keys of any
// nested record breaks this test as well as that record's own.
TEST(InitialStateJson, WritesTheEightKeysInOrderWithNestedRecords) {
  InitialState state;
  state.source_folders = {{"a", "A", "/a", "Saved", true, "ready", 1, 1}};
  // Only pending is set. The other summary fields show their defaults in the text, including the
  // strategy "Recent projects first".
  state.indexing_summary.pending = 2;
  // Filled by position in the order of the written keys, so a field inserted in the middle of the
  // record shifts the values after it. The nullopt is the embedding dimension.
  state.model_profiles = {{"p", "local_onnx", "m", "1", "P", "r", {"image"}, true, std::nullopt, "l", "active"}};
  state.scenario_routes = {{"s", "S", "p", std::nullopt, true}};
  state.runtime_providers = {{"cpu", "CPU", true}};
  state.selected_default_profile_id = "p";
  state.selected_runtime_provider_id = "cpu";
  // The paths are all different, so each one can be traced to its own key in the expected text.
  state.database_status = {"/d", "/d/db", "/d/t", "/d/m", "/d/v", {"0001"}};
  EXPECT_EQ(to_json_text(state),
            R"({"sourceFolders":[{"id":"a","name":"A","path":"/a","sizeLabel":"Saved","selected":true,)"
            R"("status":"ready","discovered":1,"indexed":1}],"indexingSummary":{"discovered":0,"thumbnails":0,)"
            R"("indexed":0,"pending":2,"errors":0,"priorityStrategy":"Recent projects first","isPaused":false,)"
            R"("errorAssets":0},)"
            R"("modelProfiles":[{"id":"p","providerType":"local_onnx","modelName":"m","modelVersion":"1",)"
            R"("displayName":"P","role":"r","modalities":["image"],"enabledByDefault":true,"embeddingDim":null,)"
            R"("licenseSummary":"l","status":"active"}],"scenarioRoutes":[{"scenario":"s","label":"S",)"
            R"("primaryProfile":"p","fallbackProfile":null,"enabled":true}],"runtimeProviders":[{"id":"cpu",)"
            R"("label":"CPU","available":true}],"selectedDefaultProfileId":"p","selectedRuntimeProviderId":"cpu",)"
            R"("databaseStatus":{"appDataDir":"/d","sqlitePath":"/d/db","thumbnailsDir":"/d/t","modelsDir":"/d/m",)"
            R"("vectorStoreDir":"/d/v","appliedMigrations":["0001"]}})");
}

TEST(InitialStateJson, EmptyListsAreWrittenAsEmptyArrays) {
  // Default state with nothing assigned. The checks look at fragments, not the whole text, so they
  // do not depend on the defaults of the plain fields.
  const std::string text = to_json_text(InitialState{});
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(text.rfind(R"({"sourceFolders":[],)", 0), 0u);
  EXPECT_NE(text.find(R"("modelProfiles":[],"scenarioRoutes":[],"runtimeProviders":[],)"), std::string::npos);
  // The two braces close the database record and then the whole object, which also shows that the
  // migration list ends both.
  EXPECT_NE(text.find(R"("appliedMigrations":[]}})"), std::string::npos);
}

}  // namespace
}  // namespace qv
