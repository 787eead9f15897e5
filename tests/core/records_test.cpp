// The JSON forms of the shared records: key order, null for absent values,
// nested records in place.
#include <gtest/gtest.h>

#include <string>

#include "core/model_catalogue.h"
#include "core/records/json_text.h"
#include "core/records/library_state.h"
#include "core/records/model_profile.h"
#include "core/records/model_runtime_settings.h"

namespace qv {
namespace {

// The dimension sits between enabledByDefault and licenseSummary. An absent one must be written as
// null there, since leaving the key out would change the shape that readers of the text see.
TEST(RecordsJsonTest, AProfileWithoutADimensionIsWrittenWithNullInNinthPlace) {
  ModelProfile profile{"bge_vl_base", "local_onnx_or_local_torch_spike", "BAAI/BGE-VL-base", "base",
                       "Advanced Composed Retrieval", "Image plus text composed search",
                       {"text", "image", "image_text"}, false, std::nullopt, "MIT", "research"};
  EXPECT_EQ(to_json_text(profile),
            R"({"id":"bge_vl_base","providerType":"local_onnx_or_local_torch_spike","modelName":"BAAI/BGE-VL-base",)"
            R"("modelVersion":"base","displayName":"Advanced Composed Retrieval",)"
            R"("role":"Image plus text composed search","modalities":["text","image","image_text"],)"
            R"("enabledByDefault":false,"embeddingDim":null,"licenseSummary":"MIT","status":"research"})");
  // The second pass turns around what the first one showed: a number in place of null, true in
  // place of false, and an empty list in place of a filled one. The strings stay the same, so a
  // difference points at one of these three fields.
  profile.embedding_dim = 4294967295u;
  profile.enabled_by_default = true;
  profile.modalities.clear();
  EXPECT_EQ(to_json_text(profile),
            R"({"id":"bge_vl_base","providerType":"local_onnx_or_local_torch_spike","modelName":"BAAI/BGE-VL-base",)"
            R"("modelVersion":"base","displayName":"Advanced Composed Retrieval",)"
            R"("role":"Image plus text composed search","modalities":[],"enabledByDefault":true,)"
            R"("embeddingDim":4294967295,"licenseSummary":"MIT","status":"research"})");
}

// Reads the real built-in table, so this test also fixes its content: the first entry must be this
// profile, enabled, with dimension 768. Reordering the table or editing the entry means updating
// the text here.
TEST(RecordsJsonTest, TheDefaultBuiltInProfileIsWrittenWithItsDimension) {
  EXPECT_EQ(to_json_text(builtin_model_profiles().front()),
            R"({"id":"siglip2_base","providerType":"local_onnx","modelName":"google/siglip2-base-patch16-224",)"
            R"("modelVersion":"base-patch16-224","displayName":"Default Quality",)"
            R"("role":"MVP default text and image search","modalities":["text","image"],)"
            R"("enabledByDefault":true,"embeddingDim":768,"licenseSummary":"Apache-2.0","status":"active"})");
}

TEST(RecordsJsonTest, RoutesAndProvidersKeepTheirKeyOrderAndNullFallbacks) {
  const auto routes = builtin_scenario_routes();
  // Routes are picked by index, so the order of the built-in list matters here. This first one has
  // a fallback and is enabled.
  EXPECT_EQ(to_json_text(routes[0]),
            R"({"scenario":"default_text_search","label":"Default text search","primaryProfile":"siglip2_base",)"
            R"("fallbackProfile":"nomic_v15","enabled":true})");
  // Index 5 requires at least six routes. This one covers the other form, with no fallback and
  // switched off.
  EXPECT_EQ(to_json_text(routes[5]),
            R"({"scenario":"composed_retrieval","label":"Composed retrieval","primaryProfile":"bge_vl_base",)"
            R"("fallbackProfile":null,"enabled":false})");
  // The whole provider list is compared, so its order and its flags are fixed too: of the four,
  // only the CPU is available by default.
  EXPECT_EQ(to_json_text(builtin_runtime_providers()),
            R"([{"id":"cpu","label":"CPU","available":true},{"id":"directml","label":"DirectML","available":false},)"
            R"({"id":"cuda","label":"CUDA","available":false},{"id":"coreml","label":"CoreML","available":false}])");
}

TEST(RecordsJsonTest, LibraryStateNestsFoldersAndTheSummaryWithCountersFirst) {
  LibraryState state;
  // An untouched state already gives a complete object: an empty folder list, seven number and
  // flag defaults, and a strategy name that is not empty.
  EXPECT_EQ(to_json_text(state),
            R"({"sourceFolders":[],"indexingSummary":{"discovered":0,"thumbnails":0,"indexed":0,"pending":0,)"
            R"("errors":0,"priorityStrategy":"Recent projects first","isPaused":false,"errorAssets":0}})");

  // The quotes and the backslash check that strings two levels down are escaped as well. The
  // folder's discovered count is the 64-bit maximum.
  state.source_folders.push_back({"library-00ff", "Photos \"2024\"", "C:\\Photos", "1.2 GB", true, "indexing",
                                  18446744073709551615ull, 3});
  // The last value, 2, is error_assets, which is written after isPaused and away from the other
  // counters. It differs from errors, which is 3, so the two cannot be confused without the test
  // failing.
  state.indexing_summary = IndexingSummary{5, 4, 3, 2, 3, "Small files first", true, 2};
  EXPECT_EQ(to_json_text(state),
            R"({"sourceFolders":[{"id":"library-00ff","name":"Photos \"2024\"","path":"C:\\Photos",)"
            R"("sizeLabel":"1.2 GB","selected":true,"status":"indexing","discovered":18446744073709551615,)"
            R"("indexed":3}],"indexingSummary":{"discovered":5,"thumbnails":4,"indexed":3,"pending":2,"errors":3,)"
            R"("priorityStrategy":"Small files first","isPaused":true,"errorAssets":2}})");
}

TEST(RecordsJsonTest, TheModelSelectionIsAFlatObjectInDeclarationOrder) {
  // The profile comes first and the provider second. Both are strings, so swapping them would
  // still compile and only the text would show it.
  EXPECT_EQ(to_json_text(ModelRuntimeSettings{"nomic_v15", "cpu"}),
            R"({"selectedDefaultProfileId":"nomic_v15","selectedRuntimeProviderId":"cpu"})");
}

}  // namespace
}  // namespace qv
