// search_image's body: the assets that look most like a reference image. The
// image is encoded by the local model in this process (waiting for the model
// when a text search or another image search is using it), the profile's
// stored image vectors are scored by cosine similarity (at most 500 hits), the
// visible assets are loaded, and the list is ordered with the reference
// image's own asset first, then by score, file name and id. Without a usable
// model or without hits the answer is the newest assets instead. The kind and
// tag filters apply to either answer, after the page is cut.
//
// Unlike text search there is no keyword phase, no offset and no request
// number: an image search never becomes stale and never raises the text
// searches' counter.
//
// The similarity search is the steps both searches share (semantic_search.h),
// with the reference image encoded by a runner that is waited for.
//
// search_image, the command's body, first chooses the model (search_model.h).
//
// Errors: "app state lock poisoned" from the model choice; encode_image's (a missing or undecodable reference image is an
// error, not a fallback), the vector search's and the catalogue's texts
// unchanged; "model runner lock was poisoned".
//
// Thread rule: runs on a thread of the blocking pool; counts itself in
// searches_in_flight for its whole run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/read_connections.h"
#include "app/search_model.h"
#include "app/search_services.h"
#include "core/records/asset_result.h"
#include "core/records/database_status.h"
#include "core/result.h"
#include "state/app_state.h"

namespace qv::app {

struct ImageSearchRequest {
  std::string image_path;
  std::vector<std::string> kinds;
  std::vector<std::string> tags;
  std::optional<std::uint64_t> limit;
};

// The command's body: the model chosen from `state`, then run_image_search.
Result<std::vector<AssetResult>> search_image(state::AppState& state, const DatabaseStatus& database,
                                              SearchServices& services, const SearchModelOptions& model,
                                              const ImageSearchRequest& request);

Result<std::vector<AssetResult>> run_image_search(SearchServices& services, const SearchContext& context,
                                                  const ImageSearchRequest& request);

// The similarity search alone: none when there is no usable model or no hit,
// else the loaded and ordered list (possibly empty when no hit is visible).
Result<std::optional<std::vector<AssetResult>>> search_similar_images(SearchServices& services,
                                                                      const SearchContext& context,
                                                                      const ImageSearchRequest& request,
                                                                      LazyReadConnection& connection);

// The number of hits, and of fallback assets: 60 when absent, 0 raised to 1,
// at most 500.
std::uint64_t image_search_limit(std::optional<std::uint64_t> limit);

// The path as compared with the reference: every "\" written as "/", then
// fully lower-cased (Unicode).
std::string normalize_path_for_compare(std::string_view path);

// Whether `a` stands before `b`, the first rule that tells them apart
// deciding: the reference image's own asset (normalised path equal to
// `reference_key`) first; higher score first, a NaN score after every number
// (two NaN scores are equal here); file name, then id, ascending byte order.
// A strict weak order, NaN scores included.
bool is_image_hit_before(const std::string& reference_key, const AssetResult& a, const AssetResult& b);

// Sorts `hits` stably by is_image_hit_before for `reference_path`.
void sort_image_hits(std::vector<AssetResult>& hits, std::string_view reference_path);

}  // namespace qv::app
