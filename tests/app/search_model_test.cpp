/*
 * Checks how a search picks its model profile from the application state, an optional scenario and
 * an optional override. The fixture sets a default, one disabled route and one enabled route. The
 * tests then resolve a choice and check its fields or the error.
 */
#include "app/search_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv::app {
namespace {

class SearchModelChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto done = state.update([](AppStateData& data) {
      data.selected_default_profile_id = "siglip2_base";
      data.selected_runtime_provider_id = "cpu";
      for (auto& route : data.scenario_routes) {
        if (route.scenario == "product_search") route.enabled = false;
        if (route.scenario == "default_image_search") {
          route.enabled = true;
          route.primary_profile = "nomic_v15";
        }
      }
    });
    ASSERT_TRUE(done.ok()) << done.error();
  }
  std::string chosen(std::optional<std::string> scenario, std::optional<std::string> override_id) {
    auto choice = resolve_search_model(state, scenario, override_id);
    EXPECT_TRUE(choice.ok()) << choice.error();
    // A failed choice gives an empty id, so the caller's comparison fails as well as the check
    // above.
    return choice.ok() ? choice->profile_id : "";
  }
  state::AppState state;
};

TEST_F(SearchModelChoiceTest, OverrideThenEnabledRouteThenDefault) {
  EXPECT_EQ(chosen(std::nullopt, std::nullopt), "siglip2_base");
  EXPECT_EQ(chosen("default_image_search", std::nullopt), "nomic_v15");
  // The override beats the enabled route, which would give nomic_v15.
  EXPECT_EQ(chosen("default_image_search", "bge_vl_base"), "bge_vl_base");
  EXPECT_EQ(chosen("product_search", std::nullopt), "siglip2_base") << "a disabled route counts as none";
  EXPECT_EQ(chosen("Default_Image_Search", std::nullopt), "siglip2_base") << "scenarios match exactly";
  EXPECT_EQ(chosen(std::nullopt, "no_such_profile"), "siglip2_base") << "unknown candidate: the default";
}

TEST_F(SearchModelChoiceTest, CopiesTheListAndProviderAndKeepsAnUnknownDefault) {
  ASSERT_TRUE(state.update([](AppStateData& data) { data.selected_default_profile_id = "gone"; }).ok());
  auto choice = resolve_search_model(state, std::nullopt, "also_gone");
  ASSERT_TRUE(choice.ok()) << choice.error();
  // Neither id is in the profile list. An unknown override falls back to the default, but an
  // unknown default is passed on as it stands, with no error.
  EXPECT_EQ(choice->profile_id, "gone");
  EXPECT_EQ(choice->runtime_provider_id, "cpu");
  // The fixture adds no profile, so these are the ones a fresh state starts with.
  EXPECT_EQ(choice->model_profiles.size(), 7u);
}

TEST_F(SearchModelChoiceTest, APoisonedStateFails) {
  state.mark_poisoned();
  auto choice = resolve_search_model(state, std::nullopt, std::nullopt);
  ASSERT_FALSE(choice.ok());
  EXPECT_EQ(choice.error(), "app state lock poisoned");
}

}  // namespace
}  // namespace qv::app
