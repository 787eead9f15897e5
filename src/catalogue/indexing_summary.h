// The library-wide indexing counters (discovered, thumbnails, indexed,
// pending, errors) computed from the catalogue. The application core calls it
// at start-up and whenever the counters may have changed; the library state
// (folders plus summary) is built on it.
#pragma once

#include <string_view>

#include "catalogue/asset_counts.h"
#include "catalogue/connection.h"
#include "core/records/library_state.h"
#include "core/result.h"

namespace qv::catalogue {

// Takes the per-asset counts on `conn` (asset_counts.h: one merge of sorted
// asset ids, the failed thumbnails among them) and counts the failed jobs
// of other types and the open error items with two small queries (the
// caller opened the connection and keeps it; no transaction is begun), and
// fills an IndexingSummary:
//   discovered  distinct assets with a current location in an active library
//   thumbnails  of those, the ones with a ready thumbnail
//   indexed     visible assets holding a usable vector of any profile (a ready
//               embedding row, or an error row that still carries the vector
//               of an earlier success: see embedding_records.h)
//   pending     discovered - indexed - unresolvable, each step floored at 0
//   errors      failed embeddings + failed jobs of other types + failed
//               thumbnails + open error items
//   error_assets  (counted only when errors is above 0) the same failures
//               with each asset once, a failure about no asset on its own;
//               should that count fail it reads as errors
// `priority_strategy` is copied; `is_paused` is false (the caller sets it).
// A failing count but that of open error items ends the call with SQLite's
// message; a failing count of open error items is taken as 0.
Result<IndexingSummary> load_indexing_summary(Connection& conn, std::string_view priority_strategy);
// The same from `counts` already taken on `conn` with
// AssetCountScope::kLibrariesAndSummary (the library state takes them once
// for its folders and its summary).
Result<IndexingSummary> load_indexing_summary(Connection& conn, std::string_view priority_strategy,
                                              const AssetCounts& counts);

}  // namespace qv::catalogue
