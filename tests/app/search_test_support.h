// Shared set-up of the search tests: a real catalogue in a temporary
// directory, the tiny colour model installed for one profile, a real vector
// store and runner cache, and helpers that add a visible asset with a flat
// colour picture and its stored image vector, as a scan and an embedding run
// would have left them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/search_services.h"
#include "app/text_search.h"
#include "catalogue/catalogue_test_support.h"
#include "embedding/encoder_test_support.h"

namespace qv::testing {

inline constexpr const char* kColourProfile = "colour_profile";
inline constexpr testing::Rgb kRed{230, 20, 20};
inline constexpr testing::Rgb kDarkRed{150, 0, 0};
inline constexpr testing::Rgb kGreen{20, 220, 20};
inline constexpr testing::Rgb kBlue{20, 20, 230};
inline constexpr testing::Rgb kNavy{0, 0, 140};

class SearchFixture {
 public:
  explicit SearchFixture(bool install_model = true) {
    if (install_model) install_tiny_model(catalogue_.status().models_dir, "tiny-768", kColourProfile);
    std::filesystem::create_directories(images_dir());
    services_.runners = std::make_shared<embedding::RunnerCache>();
    services_.vector_store = std::make_shared<vectors::VectorStore>(catalogue_.status().vector_store_dir);
    services_.activity = std::make_shared<indexing::SearchActivity>();
    conn_ = catalogue_.connect();
    insert_library(conn_, LibraryRow{.id = "lib-1"});
  }

  app::SearchServices& services() { return services_; }
  catalogue::Connection& conn() { return conn_; }
  const FreshCatalogue& catalogue() const { return catalogue_; }
  std::filesystem::path images_dir() const { return catalogue_.dir() / "images"; }
  ModelProfile profile() const { return encoder_profile(kColourProfile, 768); }

  // The search context as the command hands it over: the colour profile
  // chosen among `profiles` (the colour profile alone by default).
  app::SearchContext context(std::vector<ModelProfile> profiles = {}) const {
    if (profiles.empty()) profiles = {profile()};
    return app::SearchContext{catalogue_.status(), app::SearchModelChoice{profiles, kColourProfile, "cpu"}};
  }

  // Writes a flat picture for the asset. Returns its path.
  std::string write_picture(const std::string& file_name, Rgb colour) const {
    const auto path = images_dir() / file_name;
    write_flat_png(path, 16, 16, colour);
    return path.string();
  }

  // A visible asset with its keyword row at `catalogue_path` (the picture's
  // own path when empty), seen at `seen`.
  std::string add_asset(const std::string& id, const std::string& file_name, const std::string& catalogue_path,
                        const std::string& seen = "2024-01-01 00:00:00") {
    insert_indexed_asset(conn_, AssetRow{.id = id, .file_name = file_name, .extension = "png", .last_seen_at = seen},
                         "lib-1", catalogue_path);
    return catalogue_path;
  }

  // Encodes `picture` with the colour model and appends its vector for the
  // asset under `model_version`.
  void store_vector(const std::string& asset_id, const std::string& picture, const std::string& model_version = "1") {
    auto answer = services_.runners->get({profile()}, kColourProfile, "cpu", catalogue_.status().models_dir);
    ASSERT_TRUE(answer.status.available) << answer.status.reason;
    std::vector<float> vector;
    {
      auto guard = answer.runner->mutex().lock();
      ASSERT_TRUE(guard.ok()) << guard.error();
      auto encoded = answer.runner->runner().encode_image(picture);
      ASSERT_TRUE(encoded.ok()) << encoded.error();
      vector = encoded->vector;
    }
    std::vector<vectors::VectorRecord> records{{asset_id + ":" + kColourProfile + ":" + model_version + ":image",
                                                asset_id, kColourProfile, model_version, "image", vector.size(),
                                                vector}};
    auto appended = services_.vector_store->append(records);
    ASSERT_TRUE(appended.ok()) << appended.error();
  }

  // Picture, asset and vector at once; the asset's catalogue path is the
  // picture's own path unless `catalogue_path` is given.
  void add_coloured_asset(const std::string& id, const std::string& file_name, Rgb colour,
                          const std::string& catalogue_path = "", const std::string& seen = "2024-01-01 00:00:00") {
    const std::string picture = write_picture(file_name, colour);
    add_asset(id, file_name, catalogue_path.empty() ? picture : catalogue_path, seen);
    store_vector(id, picture);
  }

 private:
  FreshCatalogue catalogue_;
  catalogue::Connection conn_;
  app::SearchServices services_;
};

inline std::vector<std::string> file_names_of(const std::vector<AssetResult>& assets) {
  std::vector<std::string> names;
  for (const auto& asset : assets) names.push_back(asset.file_name);
  return names;
}

}  // namespace qv::testing
