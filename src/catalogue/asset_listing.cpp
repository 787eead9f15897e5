// Listings, ranked loading and path lookup; see asset_listing.h.
#include "catalogue/asset_listing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "catalogue/asset_rows.h"
#include "catalogue/like_trigrams.h"
#include "catalogue/query.h"
#include "catalogue/scan_indexes.h"
#include "catalogue/transaction.h"

namespace qv::catalogue {
namespace {

// Two fixed forms of the same listing.
//
// Without a pattern, the listing merges two ordered streams so that a page
// costs a few index probes instead of a sort of every visible asset: assets
// "discovered" (the status of nearly every visible asset) in last_seen_at
// order straight from idx_assets_status_last_seen, and assets of any other
// visible status, found through the same index by the ranges between the
// hidden words and sorted. Together they are exactly the assets whose status
// is none of "deleted", "missing", "removed". The index is named and CROSS
// JOIN keeps `assets` the outer loop so the index order carries through the
// joins: statistics sampled from a large library (a status "holds a thousand
// rows", "there are two libraries") otherwise made the second arm a pass over
// every asset per library and a sort of them all, for each page.
//
// With a pattern, the rows the plain join of every visible row filtered by
// the pattern and sorted would give: when the pattern holds a literal run of
// three characters and the trigram tables exist, a join of only the rows
// the trigram tables name; otherwise a walk in listing order (below).
std::string listing_arm(std::string_view status_condition, std::string_view seen_column) {
  return std::string("SELECT ") + std::string(kAssetRowColumns) + ", " + std::string(seen_column) +
         " FROM assets a INDEXED BY idx_assets_status_last_seen CROSS JOIN asset_locations l ON l.asset_id = a.id"
         " CROSS JOIN libraries lib ON lib.id = l.library_id"
         " LEFT JOIN thumbnails t ON t.asset_id = a.id AND t.status = 'ready'"
         " WHERE " + std::string(status_condition) + " AND l.is_current = 1 AND lib.status = 'active'"
         " AND ?2 IS NULL";
}

// The second arm's sort column is "+a.last_seen_at" so the planner keeps to
// the status ranges: ordered by assets_seen_order (scan_indexes.h) it would
// walk every asset to find the few of other statuses.
const std::string kListAssetsSql =
    listing_arm("a.status = 'discovered'", "a.last_seen_at") + " UNION ALL " +
    listing_arm("(a.status < 'deleted' OR (a.status > 'deleted' AND a.status < 'discovered')"
                " OR (a.status > 'discovered' AND a.status < 'missing')"
                " OR (a.status > 'missing' AND a.status < 'removed') OR a.status > 'removed')",
                "+a.last_seen_at") +
    " ORDER BY 6 DESC LIMIT ?1 OFFSET ?3";

// Rows that tie on last_seen_at come in asset id, then location id order, so
// the indexed forms and the walk page identically.
constexpr std::string_view kMatchingTail =
    " AND (lower(a.file_name) LIKE ?2 ESCAPE '\\' OR lower(l.path) LIKE ?2 ESCAPE '\\')"
    " ORDER BY a.last_seen_at DESC, a.id, l.id LIMIT ?1 OFFSET ?3";

// The visible rows of the assets a `candidates(asset_id)` table names, tested
// and paged like the walk.
const std::string kCandidateRowsSql =
    std::string(kAssetRowColumns) +
    " FROM candidates h CROSS JOIN assets a ON a.id = h.asset_id"
    " CROSS JOIN asset_locations l ON l.asset_id = a.id"
    " CROSS JOIN libraries lib ON lib.id = l.library_id"
    " LEFT JOIN thumbnails t ON t.asset_id = a.id AND t.status = 'ready'"
    " WHERE " + std::string(kVisibleAssetCondition) + std::string(kMatchingTail);

// The same rows, found from the trigram tables (scan_indexes.h): only assets
// whose file name or one of whose paths holds every literal run of the
// pattern (?4) are joined and tested, so a pattern that matches nothing costs
// a few index look-ups instead of a test of every visible row.
const std::string kListMatchingCandidatesSql =
    std::string("WITH candidates(asset_id) AS ("
                " SELECT a.id FROM asset_name_trigrams n CROSS JOIN assets a ON a.rowid = n.rowid"
                " WHERE asset_name_trigrams MATCH ?4"
                " UNION"
                " SELECT c.asset_id FROM location_path_trigrams p CROSS JOIN asset_locations c ON c.rowid = p.rowid"
                " WHERE location_path_trigrams MATCH ?4) SELECT ") +
    kCandidateRowsSql;

// A pattern without a literal run of three characters (a one- or
// two-letter query) has no trigram to look up. Its rows are found by
// walking the visible rows in listing order (assets_seen_order, then each
// asset's locations by id) with the LIKE test as a column, so the walk stops
// once the page is full: a letter most names hold costs a few dozen rows.
// A letter few names hold would walk the whole catalogue, so after a budget
// of rows the walk gives way to the instance views (scan_indexes.h): every
// asset whose name, or one of whose paths, holds a trigram that starts with
// the pattern's short literal (?4 <= term < ?5), joined and tested as above.
const std::string kWalkMatchingSql =
    std::string("SELECT ") + std::string(kAssetRowColumns) +
    ", lower(a.file_name) LIKE ?1 ESCAPE '\\' OR lower(l.path) LIKE ?1 ESCAPE '\\'"
    " FROM assets a CROSS JOIN asset_locations l ON l.asset_id = a.id"
    " CROSS JOIN libraries lib ON lib.id = l.library_id"
    " LEFT JOIN thumbnails t ON t.asset_id = a.id AND t.status = 'ready'"
    " WHERE " + std::string(kVisibleAssetCondition) + " ORDER BY a.last_seen_at DESC, a.id, l.id";

const std::string kListShortLiteralCandidatesSql =
    std::string("WITH candidates(asset_id) AS ("
                " SELECT a.id FROM (SELECT DISTINCT doc FROM asset_name_trigram_instances"
                " WHERE term >= ?4 AND term < ?5) n CROSS JOIN assets a ON a.rowid = n.doc"
                " UNION"
                " SELECT c.asset_id FROM (SELECT DISTINCT doc FROM location_path_trigram_instances"
                " WHERE term >= ?4 AND term < ?5) p CROSS JOIN asset_locations c ON c.rowid = p.doc) SELECT ") +
    kCandidateRowsSql;

// Up to ?3 trigram instances that start with the literal, names and paths
// together: few of them mean few candidates, looked up at once.
constexpr std::string_view kShortLiteralInstancesSql =
    "SELECT COUNT(*) FROM (SELECT 1 FROM asset_name_trigram_instances WHERE term >= ?1 AND term < ?2"
    " UNION ALL SELECT 1 FROM location_path_trigram_instances WHERE term >= ?1 AND term < ?2 LIMIT ?3)";

// Below this many instances the candidates are cheaper than any walk.
constexpr std::int64_t kFewInstances = 512;

// Rows the walk tests before the instance views take over. Walking costs a
// few microseconds a row and the candidates about as much each, so the
// budget grows with the square root of page end times catalogue size,
// which bounds the sum of the two for a letter of any frequency.
std::uint64_t walk_budget(Connection& conn, std::uint64_t wanted) {
  auto assets = query_value<std::int64_t>(conn, "SELECT COALESCE(MAX(rowid), 0) FROM assets");
  const double size = assets.ok() ? static_cast<double>(std::max<std::int64_t>(*assets, 0)) : 0.0;
  const auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(wanted) * size));
  return std::max<std::uint64_t>({1024, 4 * wanted, root});
}

// The walk; absent when it used up `budget` rows (never when it has none)
// before the page was full.
Result<std::optional<std::vector<AssetResult>>> walk_matching(Connection& conn, std::int64_t limit,
                                                              std::int64_t offset, const std::string& pattern,
                                                              std::optional<std::uint64_t> budget) {
  QV_TRY(Statement walk, prepare_bound(conn, kWalkMatchingSql, {pattern}));
  const auto skip = static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0));
  std::vector<AssetResult> rows;
  std::uint64_t matched = 0;
  for (std::uint64_t walked = 0; limit < 0 || rows.size() < static_cast<std::uint64_t>(limit); ++walked) {
    if (budget && walked == *budget) return std::optional<std::vector<AssetResult>>();
    QV_TRY(bool has_row, walk.step());
    if (!has_row) break;
    Row row = walk.row();
    const auto matches = row.get<std::int64_t>(5);
    QV_TRY_STATUS(row.status());
    if (matches == 0) continue;
    if (matched++ < skip) continue;
    AssetResult asset = map_asset_row(row);
    QV_TRY_STATUS(row.status());
    rows.push_back(std::move(asset));
  }
  return std::optional<std::vector<AssetResult>>(std::move(rows));
}

// The listing of a pattern without a three-character literal run; the walk
// budget is the given one, or else walk_budget's.
Result<std::vector<AssetResult>> list_short_pattern(Connection& conn, std::int64_t limit, std::int64_t offset,
                                                    const std::string& pattern,
                                                    std::optional<std::uint64_t> given_budget) {
  std::optional<std::string> literal = like_short_literal(pattern);
  if (literal) {
    QV_TRY(bool indexed, has_name_trigrams(conn));
    if (!indexed) literal.reset();
  }
  std::optional<std::uint64_t> budget;
  if (literal && limit >= 0) {
    const std::uint64_t wanted =
        static_cast<std::uint64_t>(limit) + static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0));
    budget = given_budget ? *given_budget : walk_budget(conn, wanted);
  }
  // The literal is ASCII: the next byte value bounds the terms it starts.
  std::string end = literal ? *literal : std::string();
  if (literal) end.back() = static_cast<char>(end.back() + 1);
  bool walk = true;
  if (literal && !given_budget) {
    QV_TRY(auto instances, query_value<std::int64_t>(conn, kShortLiteralInstancesSql, {*literal, end, kFewInstances}));
    walk = instances >= kFewInstances;
  }
  if (walk) {
    QV_TRY(auto walked, walk_matching(conn, limit, offset, pattern, budget));
    if (walked) return std::move(*walked);
  }
  return query_rows(conn, kListShortLiteralCandidatesSql, {limit, pattern, offset, *literal, end}, map_asset_row);
}

constexpr std::string_view kPrepareRankedHits =
    "CREATE TEMP TABLE IF NOT EXISTS ranked_hits ("
    " asset_id TEXT PRIMARY KEY, hit_rank INTEGER NOT NULL, score REAL NOT NULL);"
    " DELETE FROM ranked_hits;";

// The hits drive the join. The temporary table has no statistics, so SQLite
// guesses it holds about a million rows and would otherwise walk every
// current location of the catalogue (or build a Bloom filter over every
// asset) to meet them: ~120 ms at 100,000 assets even for a page of 60 hits.
// The LIMIT, never below the table's real size, gives the planner a true
// upper bound, and the CROSS JOINs keep the hits as the outer loop.
const std::string kSelectRankedSql =
    std::string("SELECT ") + std::string(kAssetRowColumns) +
    ", h.score FROM (SELECT asset_id, hit_rank, score FROM ranked_hits LIMIT " + std::to_string(kMaxRankedHits) +
    ") h CROSS JOIN assets a ON a.id = h.asset_id"
    " CROSS JOIN asset_locations l ON l.asset_id = a.id"
    " CROSS JOIN libraries lib ON lib.id = l.library_id"
    " LEFT JOIN thumbnails t ON t.asset_id = a.id AND t.status = 'ready'"
    " WHERE " + std::string(kVisibleAssetCondition) + " ORDER BY h.hit_rank ASC";

const std::string kAssetPathSql = std::string(
                                      "SELECT l.path FROM asset_locations l"
                                      " JOIN assets a ON a.id = l.asset_id"
                                      " JOIN libraries lib ON lib.id = l.library_id"
                                      " WHERE l.asset_id = ?1 AND ") +
                                  std::string(kVisibleAssetCondition) + " LIMIT 1";

}  // namespace

AssetPage bound_asset_page(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  AssetPage page;
  page.limit = (!limit || *limit < 0) ? kDefaultAssetPageLimit : *limit;
  page.limit = std::clamp<std::int64_t>(page.limit, 1, kMaxAssetPageLimit);
  page.offset = (!offset || *offset < 0) ? 0 : *offset;
  return page;
}

Result<std::vector<AssetResult>> list_assets(Connection& conn, std::int64_t limit, std::int64_t offset,
                                             const std::optional<std::string>& name_pattern) {
  if (!name_pattern) return query_rows(conn, kListAssetsSql, {limit, name_pattern, offset}, map_asset_row);
  if (auto expression = like_trigram_expression(*name_pattern)) {
    QV_TRY(bool indexed, has_name_trigrams(conn));
    if (indexed) {
      return query_rows(conn, kListMatchingCandidatesSql, {limit, name_pattern, offset, *expression},
                        map_asset_row);
    }
  }
  return list_short_pattern(conn, limit, offset, *name_pattern, std::nullopt);
}

Result<std::vector<AssetResult>> list_assets_with_walk_budget(Connection& conn, std::int64_t limit,
                                                              std::int64_t offset, const std::string& name_pattern,
                                                              std::uint64_t walk_budget) {
  if (like_trigram_expression(name_pattern)) {
    QV_TRY(bool indexed, has_name_trigrams(conn));
    if (indexed) return list_assets(conn, limit, offset, name_pattern);
  }
  return list_short_pattern(conn, limit, offset, name_pattern, walk_budget);
}

Result<std::vector<AssetResult>> load_ranked_assets(Connection& conn, const std::vector<RankedHit>& hits,
                                                    const std::string& profile_id) {
  if (hits.empty()) return std::vector<AssetResult>{};
  // The temporary table lives in this connection's memory only, so
  // concurrent searches never see each other's hits.
  QV_TRY_STATUS(execute_batch(conn, kPrepareRankedHits));
  return in_transaction(conn, [&]() -> Result<std::vector<AssetResult>> {
    QV_TRY(Statement insert, Statement::prepare(conn,
                                                "INSERT OR REPLACE INTO ranked_hits (asset_id, hit_rank, score)"
                                                " VALUES (?1, ?2, ?3)"));
    const std::size_t count = std::min(hits.size(), kMaxRankedHits);
    for (std::size_t rank = 0; rank < count; ++rank) {
      QV_TRY_STATUS(insert.bind_all({hits[rank].asset_id, static_cast<std::int64_t>(rank),
                                     static_cast<double>(hits[rank].score)}));
      QV_TRY_STATUS(insert.run_to_end());
      insert.reset();
    }
    return query_rows(conn, kSelectRankedSql, {},
                      [&profile_id](Row& row) { return map_ranked_hit_row(row, profile_id); });
  });
}

Result<std::vector<AssetResult>> load_ranked_assets(const std::filesystem::path& catalogue_path,
                                                    const std::vector<RankedHit>& hits, const std::string& profile_id) {
  if (hits.empty()) return std::vector<AssetResult>{};
  QV_TRY(Connection conn, open_connection(catalogue_path));
  return load_ranked_assets(conn, hits, profile_id);
}

Result<std::string> get_asset_path(Connection& conn, const std::string& asset_id) {
  QV_TRY(auto path, query_optional_value<std::string>(conn, kAssetPathSql, {asset_id}));
  if (!path) return fail(kAssetPathNotFound);
  return std::move(*path);
}

Result<std::string> get_asset_path(const std::filesystem::path& catalogue_path, const std::string& asset_id) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return get_asset_path(conn, asset_id);
}

}  // namespace qv::catalogue
