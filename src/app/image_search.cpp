/*
 * Ranks assets by likeness to a reference image, falling back to a plain listing. The command body
 * chooses a context and hands it to run_image_search, which tries the similarity search first and
 * lists assets only if that gives no list at all. Both attempts share one lazily opened
 * connection, the same limit rule and the same filter step. An error in the similarity search is
 * returned and does not lead to the fallback.
 */
#include "app/image_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "app/search_filters.h"
#include "app/semantic_search.h"
#include "catalogue/asset_listing.h"
#include "core/unicode.h"
#include "embedding/image_search_order.h"

namespace qv::app {

namespace {

constexpr std::uint64_t kDefaultImageLimit = 60;
constexpr std::uint64_t kMaxImageLimit = 500;

}  // namespace

// Absent gives 60, 0 gives 1 and 501 gives 500, while 2^63 is past the signed range and gives 60,
// not 500.
std::uint64_t image_search_limit(std::optional<std::uint64_t> limit) {
  // The catalogue pages by signed counts; a count beyond them is no real
  // request and gets the default, as an absent one.
  if (!limit || *limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return kDefaultImageLimit;
  }
  return std::clamp<std::uint64_t>(*limit, 1, kMaxImageLimit);
}

// Gives a key for comparison only, not a path to open: "C:\Pics\A.JPG" becomes "c:/pics/a.jpg".
std::string normalize_path_for_compare(std::string_view path) {
  std::string slashes(path);
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  return to_lower_full(slashes);
}

bool is_image_hit_before(const std::string& reference_key, const AssetResult& a, const AssetResult& b) {
  const bool a_is_reference = normalize_path_for_compare(a.path) == reference_key;
  const bool b_is_reference = normalize_path_for_compare(b.path) == reference_key;
  // When both or neither match the reference, this rule decides nothing and the score is looked at
  // next.
  if (a_is_reference != b_is_reference) return a_is_reference;
  // NaN scores go last, so the comparison stays a strict weak order (the sort
  // relies on it) and the order of a list with a NaN score is still fixed.
  const bool a_nan = std::isnan(a.match_score);
  const bool b_nan = std::isnan(b.match_score);
  // Exactly one score is NaN here, so a goes first when that one is b's.
  if (a_nan != b_nan) return b_nan;
  // Two NaN scores must skip this line: NaN differs even from itself, so they would return false
  // both ways and never reach the file name.
  if (!a_nan && a.match_score != b.match_score) return a.match_score > b.match_score;
  if (a.file_name != b.file_name) return a.file_name < b.file_name;
  return a.id < b.id;
}

void sort_image_hits(std::vector<AssetResult>& hits, std::string_view reference_path) {
  // The reference is normalised once for the whole sort, and is_image_hit_before expects it in
  // that form.
  const std::string reference_key = normalize_path_for_compare(reference_path);
  embedding::sort_image_search_hits(
      hits, [&](const AssetResult& a, const AssetResult& b) { return is_image_hit_before(reference_key, a, b); });
}

Result<std::optional<std::vector<AssetResult>>> search_similar_images(SearchServices& services,
                                                                      const SearchContext& context,
                                                                      const ImageSearchRequest& request,
                                                                      LazyReadConnection& connection) {
  const std::uint64_t limit = image_search_limit(request.limit);
  // The encoding is handed over as a callback that ignores the profile it is given; an error from
  // encode_image travels back through it.
  const auto encode_reference = [&](const ModelProfile&) {
    return encode_for_search(services, context, RunnerWait::kWait, [&](embedding::EmbeddingRunner& runner) {
      return runner.encode_image(request.image_path);
    });
  };
  // The window starts at 0 because image requests carry no offset, and the last callback always
  // answers false since this search never becomes stale.
  QV_TRY(auto similar, semantic_search(services, context, SemanticWindow{0, limit}, encode_reference,
                                       connection, [] { return false; }));
  if (similar) sort_image_hits(*similar, request.image_path);
  return similar;
}

Result<std::vector<AssetResult>> search_image(state::AppState& state, const DatabaseStatus& database,
                                              SearchServices& services, const SearchModelOptions& model,
                                              const ImageSearchRequest& request) {
  QV_TRY(SearchContext context, choose_search_context(state, database, model));
  return run_image_search(services, context, request);
}

Result<std::vector<AssetResult>> run_image_search(SearchServices& services, const SearchContext& context,
                                                  const ImageSearchRequest& request) {
  auto counted = services.activity->track_search();
  LazyReadConnection connection(*services.connections, context.database.sqlite_path);
  QV_TRY(auto similar, search_similar_images(services, context, request, connection));
  // This tests whether a list exists, not whether it has entries, so an empty list is returned as
  // the answer without the fallback. Filtering can shorten the page and nothing refills it: 60
  // hits of which 10 match give 10.
  if (similar) return apply_search_filters(std::move(*similar), request.kinds, request.tags);

  QV_TRY(catalogue::Connection * conn, connection.get());
  // The cast cannot overflow, as image_search_limit returns 1 to 500.
  QV_TRY(auto newest, catalogue::list_assets(*conn, static_cast<std::int64_t>(image_search_limit(request.limit)), 0,
                                             std::nullopt));
  return apply_search_filters(std::move(newest), request.kinds, request.tags);
}

}  // namespace qv::app
