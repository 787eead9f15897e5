// The built-in model catalogue and the initial application state.
#include "core/model_catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

TEST(ModelCatalogueTest, SevenProfilesWithSiglipFirstAndTheOnlyDefaultAndActiveOne) {
  const auto profiles = builtin_model_profiles();
  std::vector<std::string> ids;
  for (const auto& p : profiles) ids.push_back(p.id);
  // The comparison includes the order, which the indexed checks at the end rely on: profiles[2] is
  // chinese_clip_vit_b16 and profiles[5] is openclip_baseline.
  EXPECT_EQ(ids, (std::vector<std::string>{"siglip2_base", "nomic_v15", "chinese_clip_vit_b16", "bge_vl_base",
                                           "marqo_ecommerce_b", "openclip_baseline", "qa_clip_vit_b16"}));
  for (const auto& p : profiles) {
    const bool is_default = p.id == "siglip2_base";
    EXPECT_EQ(p.enabled_by_default, is_default) << p.id;
    // Comparing two booleans checks both directions: the default profile has to be active, and the
    // others must not be.
    EXPECT_EQ(p.status == "active", is_default) << p.id;
    const bool composed = p.id == "bge_vl_base";
    const std::vector<std::string> expected_modalities =
        composed ? std::vector<std::string>{"text", "image", "image_text"} : text_and_image_modalities();
    EXPECT_EQ(p.modalities, expected_modalities) << p.id;
    // The composed profile differs twice: it takes "image_text" as a third modality and is the one
    // without an embedding dimension.
    EXPECT_EQ(p.embedding_dim.has_value(), !composed) << p.id;
  }
  EXPECT_EQ(profiles[0].model_name, "google/siglip2-base-patch16-224");
  EXPECT_EQ(profiles[0].embedding_dim, 768u);
  EXPECT_EQ(profiles[2].license_summary, "MIT-style project license, re-check before distribution");
  EXPECT_EQ(profiles[5].model_version, "vit-b-32-quickgelu");
}

TEST(ModelCatalogueTest, EveryRouteButCloudRerankNamesBuiltInProfiles) {
  const auto profiles = builtin_model_profiles();
  auto known = [&profiles](const std::string& id) {
    for (const auto& p : profiles) {
      if (p.id == id) return true;
    }
    return false;
  };
  const auto routes = builtin_scenario_routes();
  // Fatal, because routes[6] and routes[5] are read below.
  ASSERT_EQ(routes.size(), 7u);
  for (const auto& route : routes) {
    const bool marker = route.scenario == "cloud_rerank";
    // For cloud_rerank the check is reversed: its names are markers such as "off_by_default" and
    // must not match a profile id.
    EXPECT_EQ(known(route.primary_profile), !marker) << route.scenario;
    // A route may have no fallback, as routes[5] shows, so the optional is tested before it is
    // read.
    if (route.fallback_profile) {
      EXPECT_EQ(known(*route.fallback_profile), !marker) << route.scenario;
    }
  }
  EXPECT_EQ(routes[6].primary_profile, "off_by_default");
  EXPECT_EQ(routes[5].fallback_profile, std::nullopt);
}

TEST(ModelCatalogueTest, OnlyTheCpuProviderIsAvailable) {
  const auto providers = builtin_runtime_providers();
  ASSERT_EQ(providers.size(), 4u);
  for (const auto& p : providers) EXPECT_EQ(p.available, p.id == "cpu") << p.id;
}

TEST(ModelCatalogueTest, BuildersReturnEqualButIndependentLists) {
  auto first = builtin_model_profiles();
  auto second = builtin_model_profiles();
  EXPECT_EQ(first, second);
  // Changes a nested list as well as a plain field, so that shared inner storage would show up
  // too.
  first[0].modalities.push_back("audio");
  first[0].display_name = "Changed";
  EXPECT_NE(first, second);
  // A third, fresh call still equals the untouched copy, so the edits to `first` did not reach
  // what the builder returns.
  EXPECT_EQ(builtin_model_profiles(), second);

  auto routes = builtin_scenario_routes();
  routes[0].enabled = false;
  EXPECT_TRUE(builtin_scenario_routes()[0].enabled);
}

TEST(ModelCatalogueTest, TheInitialStateHoldsTheCatalogueAndTheDefaultSelection) {
  const AppStateData state = default_app_state();
  EXPECT_TRUE(state.source_folders.empty());
  EXPECT_EQ(state.indexing_summary, (IndexingSummary{0, 0, 0, 0, 0, "Recent projects first", false}));
  EXPECT_EQ(state.model_profiles, builtin_model_profiles());
  EXPECT_EQ(state.scenario_routes, builtin_scenario_routes());
  EXPECT_EQ(state.runtime_providers, builtin_runtime_providers());
  // Both selections name entries that the tests above single out: the default profile and the
  // available provider.
  EXPECT_EQ(state.selected_default_profile_id, "siglip2_base");
  EXPECT_EQ(state.selected_runtime_provider_id, "cpu");
  EXPECT_FALSE(state.low_power_mode);
}

}  // namespace
}  // namespace qv
