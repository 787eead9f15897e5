/*
 * Answers a text query with one page of assets, trying keywords first and image vectors only when
 * the mode and an empty filtered page call for it. run_text_search drives both phases with one
 * connection object and one staleness test, which it hands down to the semantic steps. Those steps
 * call back into query_vector here, which consults the cache before it tries a runner. The request
 * id has to be raised before the first staleness test, and filters run last in each phase, on a
 * page that is already cut.
 */
#include "app/text_search.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/search_filters.h"
#include "app/semantic_search.h"
#include "catalogue/keyword_search.h"
#include "core/unicode.h"

namespace qv::app {

namespace {

constexpr std::uint64_t kDefaultPageSize = 60;
// Bounds the semantic page only; the keyword phase passes the request's limit on without this cap.
constexpr std::uint64_t kMaxPageSize = 500;

// The keyword search pages by signed counts; a count beyond their range asks
// for "as many as possible", which the catalogue then bounds.
std::optional<std::int64_t> as_signed_count(std::optional<std::uint64_t> count) {
  if (!count) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The minimum is taken before the cast, because 9223372036854775808 would otherwise turn into a
  // negative count; it becomes 9223372036854775807.
  return static_cast<std::int64_t>(std::min(*count, kMax));
}

// The query's vector from the cache, or encoded now (and cached). None when
// the semantic phase has no result: stale, model unavailable, runner busy.
Result<std::optional<std::vector<float>>> query_vector(SearchServices& services, const SearchContext& context,
                                                       const ModelProfile& profile, const std::string& query,
                                                       const std::function<bool()>& is_stale) {
  using Answer = std::optional<std::vector<float>>;
  // Model version and provider are part of the key, so a vector made under one combination is not
  // found under another.
  const std::string key =
      query_embedding_key(profile.id, profile.model_version, context.model.runtime_provider_id, query);
  // A hit is returned even for a stale request; semantic_search tests staleness right after it
  // receives the vector.
  if (auto cached = services.query_cache->find(key)) return Answer(std::move(*cached));
  if (is_stale()) return Answer();
  QV_TRY(Answer vector, encode_for_search(services, context, RunnerWait::kGiveUp,
                                          [&](embedding::EmbeddingRunner& runner) { return runner.encode_text(query); }));
  // An empty vector here means the model was unavailable or busy; neither is cached, so a later
  // search tries again.
  if (!vector || is_stale()) return Answer();
  services.query_cache->insert(key, *vector);
  return vector;
}

}  // namespace

std::uint64_t semantic_page_size(std::optional<std::uint64_t> limit) {
  if (!limit) return kDefaultPageSize;
  // A limit of 0 gives 1, 20 stays 20 and 1000 gives 500.
  return std::clamp<std::uint64_t>(*limit, 1, kMaxPageSize);
}

Result<std::optional<std::vector<AssetResult>>> search_semantic_text(SearchServices& services,
                                                                     const SearchContext& context,
                                                                     const TextSearchRequest& request,
                                                                     LazyReadConnection& connection,
                                                                     const std::function<bool()>& is_stale) {
  // Tested here as well as in run_text_search, since this function can be called on its own.
  if (is_blank(request.query)) return std::optional<std::vector<AssetResult>>();
  const std::uint64_t page_size = semantic_page_size(request.limit);
  // With offset 40 and limit 20 the window covers places 40 to 59 of the ranking.
  const std::uint64_t start = request.offset.value_or(0);
  const SemanticWindow window{start, page_size};
  return semantic_search(
      services, context, window,
      [&](const ModelProfile& profile) { return query_vector(services, context, profile, request.query, is_stale); },
      connection, is_stale);
}

SemanticMode decode_semantic_mode(const std::optional<std::string>& mode) {
  if (!mode) return SemanticMode::kFallback;
  if (*mode == "semanticOnly") return SemanticMode::kSemanticOnly;
  // The comparison is exact, so "Lexical" with a capital falls through to kFallback.
  if (*mode == "lexical" || *mode == "off") return SemanticMode::kKeywordOnly;
  return SemanticMode::kFallback;
}

Result<std::vector<AssetResult>> search_text(state::AppState& state, const DatabaseStatus& database,
                                             SearchServices& services, const SearchModelOptions& model,
                                             const TextSearchRequest& request) {
  QV_TRY(SearchContext context, choose_search_context(state, database, model));
  return run_text_search(services, context, request);
}

Result<std::vector<AssetResult>> run_text_search(SearchServices& services, const SearchContext& context,
                                                 const TextSearchRequest& request) {
  SearchGeneration& generation = *services.generation;
  // Raising first makes older requests stale as soon as this one starts: after request 9, request
  // 7 fails the test below.
  if (request.request_id) generation.raise_to(*request.request_id);
  // Held in a named local so that the search stays counted until whichever return is taken.
  auto counted = services.activity->track_search();
  const auto is_stale = [&] { return generation.is_stale(request.request_id); };
  if (is_stale()) return std::vector<AssetResult>{};

  const SemanticMode mode = decode_semantic_mode(request.semantic_mode);
  LazyReadConnection connection(*services.connections, context.database.sqlite_path);

  std::vector<AssetResult> page;
  if (mode != SemanticMode::kSemanticOnly) {
    QV_TRY(catalogue::Connection * conn, connection.get());
    QV_TRY(auto found, catalogue::search_assets_by_keyword(*conn, *services.listings, request.query,
                                                           as_signed_count(request.limit),
                                                           as_signed_count(request.offset)));
    // Filtering follows the paging, so a page whose matches all fail the filters is empty here and
    // can lead to the semantic phase.
    page = apply_search_filters(std::move(found), request.kinds, request.tags);
  }
  if (!page.empty() || is_blank(request.query) || mode == SemanticMode::kKeywordOnly) return page;
  if (is_stale()) return std::vector<AssetResult>{};

  QV_TRY(auto semantic, search_semantic_text(services, context, request, connection, is_stale));
  // `page` is empty at this point in every mode, so a missing semantic result gives an empty
  // answer.
  if (!semantic) return page;
  // The window was loaded before filtering, so fewer assets than the page size may remain.
  return apply_search_filters(std::move(*semantic), request.kinds, request.tags);
}

}  // namespace qv::app
