// The keyword phase of every text search: a query becomes at most 12 FTS5
// prefix terms over the `asset_search` index, ranked by bm25 and then by
// last-seen time; when that finds nothing (or FTS5 rejects it), a plain
// LIKE match over file names and paths answers instead. The application
// core runs it on its blocking pool.
//
// Every value is a bound parameter; query text never reaches SQL text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/connection.h"
#include "catalogue/listing_positions.h"
#include "core/records/asset_result.h"
#include "core/result.h"

namespace qv::catalogue {

// Match terms beyond this many are ignored.
inline constexpr std::size_t kMaxKeywordTerms = 12;

// The query as searched: White_Space-trimmed at both ends, then fully
// lower-cased (Unicode).
std::string normalize_keyword_query(std::string_view query);

// The FTS5 match expression of a normalised query: each White_Space-separated
// piece keeps only Alphabetic, Nd/Nl/No and "_" characters; empty pieces are
// dropped; the first 12 become "piece*" joined by one blank (all required).
// Empty when no term remains.
std::string build_match_expression(std::string_view normalized_query);

// The LIKE pattern of the fallback: "%" + query + "%", every "%" of the query
// written as "\%" and nothing else escaped. A pattern longer than
// `max_pattern_bytes` (SQLite's LIKE pattern limit) keeps only the leading
// characters of the query that fit, never splitting a character or a
// backslash escape, so an over-long query searches for its beginning instead
// of failing.
std::string make_fallback_pattern(std::string_view normalized_query, std::size_t max_pattern_bytes);

// The keyword search. The page is bounded as bound_asset_page says. An empty
// normalised query lists the newest visible assets; otherwise the FTS5 query
// runs, and when it fails in any way or yields no row, the LIKE fallback
// (list_assets with the pattern) answers. FTS rows carry the keyword score in
// [0, 1]; listing and fallback rows carry 0. Opens a configured connection;
// only a failure to open it or of the listing/fallback statement is reported
// (SQLite's text).
Result<std::vector<AssetResult>> search_assets_by_keyword(const std::filesystem::path& catalogue_path,
                                                          std::string_view query,
                                                          std::optional<std::int64_t> limit,
                                                          std::optional<std::int64_t> offset);
// The same on an open connection from open_connection.
Result<std::vector<AssetResult>> search_assets_by_keyword(Connection& conn, std::string_view query,
                                                          std::optional<std::int64_t> limit,
                                                          std::optional<std::int64_t> offset);
// The same, with every listing paged through `positions`
// (listing_positions.h): the keyword query's results, read from the last
// page's end (its bm25, time, asset id, index row and location) when the
// keyword-index map orders them, and the empty query's and the fallback's
// (list_assets of asset_listing.h).
Result<std::vector<AssetResult>> search_assets_by_keyword(Connection& conn, ListingPositions& positions,
                                                          std::string_view query, std::optional<std::int64_t> limit,
                                                          std::optional<std::int64_t> offset);

}  // namespace qv::catalogue
