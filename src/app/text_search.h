// search_text's body: one page of assets for a text query. Keyword phase
// first (the catalogue's keyword index); only when that page is empty after
// the kind and tag filters, a semantic phase: the query is encoded by the
// local model in this process, the profile's stored image vectors are scored
// by cosine similarity, and the best visible assets are loaded in score order.
//
//   mode (semanticMode)  | SemanticMode   | keyword phase | semantic phase
//   ---------------------|----------------|---------------|---------------------
//   "lexical", "off"     | kKeywordOnly   | yes           | never
//   "semanticOnly"       | kSemanticOnly  | no            | yes (unless the
//                        |                |               | query is blank)
//   absent or any other  | kFallback      | yes           | when the filtered
//                        |                |               | page is empty and
//                        |                |               | the query is not
//                        |                |               | blank
//
// Staleness: a request with a requestId below the highest one seen
// (SearchGeneration) answers an empty list at its next check: at the start,
// before the semantic phase, before and after encoding, and after the vector
// search. A stale request whose keyword page is already found still answers it.
//
// The model is never waited for: the runner's lock is only tried, and a busy
// runner (an image search is encoding) means no semantic result; a cached query
// vector needs no runner at all. A semantic phase without result (unknown
// profile, model not installed, runner busy, no hits, stale) answers the
// empty keyword page, never an error.
//
// The semantic phase is the steps both searches share (semantic_search.h),
// with the query vector from the cache or a runner that is never waited for.
//
// search_text, the command's body, first chooses the model (search_model.h).
//
// Errors: the keyword search's, encode_text's, the vector search's and the
// ranked loading's texts unchanged; "model runner lock was poisoned"; "app
// state lock poisoned" from the model choice.
//
// Thread rule: runs on a thread of the blocking pool; counts itself in
// searches_in_flight for its whole run. Reads the catalogue on a leased
// connection of the search's own (read_connections.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/read_connections.h"
#include "app/search_model.h"
#include "app/search_services.h"
#include "core/records/asset_result.h"
#include "core/records/database_status.h"
#include "core/result.h"
#include "state/app_state.h"

namespace qv::app {

struct TextSearchRequest {
  std::string query;
  std::vector<std::string> kinds;
  std::vector<std::string> tags;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> request_id;
  std::optional<std::string> semantic_mode;
};

// The request's semanticMode, decoded once (table above).
enum class SemanticMode { kFallback, kKeywordOnly, kSemanticOnly };
SemanticMode decode_semantic_mode(const std::optional<std::string>& mode);

// The command's body: the model chosen from `state`, then run_text_search.
Result<std::vector<AssetResult>> search_text(state::AppState& state, const DatabaseStatus& database,
                                             SearchServices& services, const SearchModelOptions& model,
                                             const TextSearchRequest& request);

Result<std::vector<AssetResult>> run_text_search(SearchServices& services, const SearchContext& context,
                                                 const TextSearchRequest& request);

// The semantic phase alone: none when it has no result (see above), else the
// loaded page (possibly empty, filters not applied). `is_stale` is asked at
// each staleness check.
Result<std::optional<std::vector<AssetResult>>> search_semantic_text(SearchServices& services,
                                                                     const SearchContext& context,
                                                                     const TextSearchRequest& request,
                                                                     LazyReadConnection& connection,
                                                                     const std::function<bool()>& is_stale);

// The semantic page size: 60 when absent, 0 raised to 1, at most 500.
std::uint64_t semantic_page_size(std::optional<std::uint64_t> limit);

}  // namespace qv::app
