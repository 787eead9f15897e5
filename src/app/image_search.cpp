#include "app/image_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "app/ranked_hits.h"
#include "app/search_filters.h"
#include "catalogue/asset_listing.h"
#include "core/unicode.h"
#include "embedding/image_search_order.h"

namespace qv::app {

namespace {

constexpr std::uint64_t kDefaultImageLimit = 60;
constexpr std::uint64_t kMaxImageLimit = 500;

using SimilarOutcome = std::optional<std::vector<AssetResult>>;

const ModelProfile* find_profile(const SearchModelChoice& model) {
  auto found = std::find_if(model.model_profiles.begin(), model.model_profiles.end(),
                            [&](const ModelProfile& profile) { return profile.id == model.profile_id; });
  return found == model.model_profiles.end() ? nullptr : &*found;
}

}  // namespace

std::uint64_t image_search_limit(std::optional<std::uint64_t> limit) {
  // The catalogue pages by signed counts; a count beyond them is no real
  // request and gets the default, as an absent one.
  if (!limit || *limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return kDefaultImageLimit;
  }
  return std::clamp<std::uint64_t>(*limit, 1, kMaxImageLimit);
}

std::string normalize_path_for_compare(std::string_view path) {
  std::string slashes(path);
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  return to_lower_full(slashes);
}

bool is_image_hit_before(const std::string& reference_key, const AssetResult& a, const AssetResult& b) {
  const bool a_is_reference = normalize_path_for_compare(a.path) == reference_key;
  const bool b_is_reference = normalize_path_for_compare(b.path) == reference_key;
  if (a_is_reference != b_is_reference) return a_is_reference;
  // NaN scores go last, so the comparison stays a strict weak order (the sort
  // relies on it) and the order of a list with a NaN score is still fixed.
  const bool a_nan = std::isnan(a.match_score);
  const bool b_nan = std::isnan(b.match_score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.match_score != b.match_score) return a.match_score > b.match_score;
  if (a.file_name != b.file_name) return a.file_name < b.file_name;
  return a.id < b.id;
}

void sort_image_hits(std::vector<AssetResult>& hits, std::string_view reference_path) {
  const std::string reference_key = normalize_path_for_compare(reference_path);
  embedding::sort_image_search_hits(
      hits, [&](const AssetResult& a, const AssetResult& b) { return is_image_hit_before(reference_key, a, b); });
}

Result<std::optional<std::vector<AssetResult>>> search_similar_images(SearchServices& services,
                                                                      const SearchContext& context,
                                                                      const ImageSearchRequest& request,
                                                                      LazyReadConnection& connection) {
  const ModelProfile* profile = find_profile(context.model);
  if (profile == nullptr) return SimilarOutcome();
  embedding::SharedRunnerAnswer runner =
      services.runners->get(context.model.model_profiles, context.model.profile_id,
                            context.model.runtime_provider_id, context.database.models_dir);
  if (!runner.status.available) return SimilarOutcome();

  std::vector<float> vector;
  {
    QV_TRY(auto guard, runner.runner->mutex().lock());
    QV_TRY(EmbeddingOutput encoded, runner.runner->runner().encode_image(request.image_path));
    vector = std::move(encoded.vector);
  }

  const std::uint64_t limit = image_search_limit(request.limit);
  vectors::VectorQuery query{profile->id, "image", std::move(vector), profile->model_version, limit};
  QV_TRY(RankedPage page, load_ranked_page(*services.vector_store, std::move(query), 0, limit, profile->id, connection,
                                           [] { return false; }));
  if (!page.store_had_hits) return SimilarOutcome();
  std::vector<AssetResult> assets = std::move(page.assets);
  sort_image_hits(assets, request.image_path);
  return SimilarOutcome(std::move(assets));
}

Result<std::vector<AssetResult>> run_image_search(SearchServices& services, const SearchContext& context,
                                                  const ImageSearchRequest& request) {
  auto counted = services.activity->track_search();
  LazyReadConnection connection(*services.connections, context.database.sqlite_path);
  QV_TRY(auto similar, search_similar_images(services, context, request, connection));
  if (similar) return apply_search_filters(std::move(*similar), request.kinds, request.tags);

  QV_TRY(catalogue::Connection * conn, connection.get());
  QV_TRY(auto newest, catalogue::list_assets(*conn, static_cast<std::int64_t>(image_search_limit(request.limit)), 0,
                                             std::nullopt));
  return apply_search_filters(std::move(newest), request.kinds, request.tags);
}

}  // namespace qv::app
