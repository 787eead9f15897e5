// The semantic steps of the two searches; see semantic_search.h.
#include "app/semantic_search.h"

#include <algorithm>
#include <utility>

#include "app/ranked_hits.h"

namespace qv::app {

namespace {

using SemanticOutcome = std::optional<std::vector<AssetResult>>;
using VectorOutcome = std::optional<std::vector<float>>;

}  // namespace

// The pointer leads into the vector inside `model`, so it stays valid only while that choice lives
// and its list is unchanged. The first match wins if an id is listed twice.
const ModelProfile* find_search_profile(const SearchModelChoice& model) {
  auto found = std::find_if(model.model_profiles.begin(), model.model_profiles.end(),
                            [&](const ModelProfile& profile) { return profile.id == model.profile_id; });
  return found == model.model_profiles.end() ? nullptr : &*found;
}

Result<std::optional<std::vector<float>>> encode_for_search(SearchServices& services, const SearchContext& context,
                                                            RunnerWait wait, const SearchEncoder& encode) {
  embedding::SharedRunnerAnswer runner =
      services.runners->get(context.model.model_profiles, context.model.profile_id,
                            context.model.runtime_provider_id, context.database.models_dir);
  // An unavailable model is a success without a value, not an error, so the caller can tell "no
  // semantic result" from a real failure.
  if (!runner.status.available) return VectorOutcome();
  // Only with the runner's lock held.
  const auto encode_held = [&]() -> Result<VectorOutcome> {
    QV_TRY(EmbeddingOutput encoded, encode(runner.runner->runner()));
    return VectorOutcome(std::move(encoded.vector));
  };
  if (wait == RunnerWait::kWait) {
    // `guard` must stay a named local: it keeps the lock until encode_held has returned its
    // result.
    QV_TRY(auto guard, runner.runner->mutex().lock());
    return encode_held();
  }
  // Two outcomes are kept apart here: a failing try_lock returns its error, while an empty guard
  // only means the lock is taken.
  QV_TRY(auto guard, runner.runner->mutex().try_lock());
  if (!guard) return VectorOutcome();  // another search is encoding: do not wait
  return encode_held();
}

Result<std::optional<std::vector<AssetResult>>> semantic_search(SearchServices& services,
                                                                const SearchContext& context,
                                                                const SemanticWindow& window,
                                                                const QueryVector& query_vector,
                                                                LazyReadConnection& connection,
                                                                const std::function<bool()>& is_stale) {
  const ModelProfile* profile = find_search_profile(context.model);
  // Leaving here spares the encoding, since the query vector is only asked for once the profile is
  // known.
  if (profile == nullptr) return SemanticOutcome();
  QV_TRY(auto vector, query_vector(*profile));
  // Encoding can take long enough for a newer request to arrive, so staleness is checked again
  // before the vectors are ranked.
  if (!vector || is_stale()) return SemanticOutcome();

  // load_ranked_page sets the query's limit.
  vectors::VectorQuery query{profile->id, "image", std::move(*vector), profile->model_version, 0};
  QV_TRY(RankedPage page, load_ranked_page(*services.vector_store, std::move(query), window.start, window.page_size,
                                           profile->id, connection, is_stale));
  // store_had_hits separates "nothing ranked" from "window past the end": with 80 shown assets and
  // start 120, the answer is an empty list, not none.
  if (!page.store_had_hits || is_stale()) return SemanticOutcome();
  return SemanticOutcome(std::move(page.assets));
}

}  // namespace qv::app
