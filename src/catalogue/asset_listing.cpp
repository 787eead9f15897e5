// Listings, ranked loading and path lookup; see asset_listing.h.
#include "catalogue/asset_listing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "catalogue/asset_rows.h"
#include "catalogue/like_trigrams.h"
#include "catalogue/listing_order.h"
#include "catalogue/listing_positions.h"
#include "catalogue/matching_order.h"
#include "catalogue/query.h"
#include "catalogue/scan_indexes.h"
#include "catalogue/transaction.h"

namespace qv::catalogue {
namespace {

// Two fixed forms of the same listing.
//
// Without a pattern, the listing merges ordered streams so that a page costs
// a few index probes instead of a sort of every visible asset: assets
// "discovered" (the status of nearly every visible asset) in last_seen_at
// order straight from idx_assets_status_last_seen, and assets of any other
// visible status, found through the same index by each range between the
// hidden words and sorted. Together they are exactly the assets whose status
// is none of "deleted", "missing", "removed".
//
// With a pattern, the rows the plain join of every visible row filtered by
// the pattern and sorted would give: a join of only the rows the trigram
// tables name when they name few, else a walk in listing order that stops
// once the page is full (below), giving way to that join after a budget of
// rows when the pattern turns out rare.
//
// Every index is named and CROSS JOIN fixes the order of the tables, so a
// page reads what it shows whatever statistics the catalogue holds. Left
// free, statistics sampled from a large library (a status "holds a thousand
// rows", "there are two libraries") made the other statuses a pass over
// every asset per library and a sort of them all, for each page; those a
// one-file library leaves (every index "holds one row") made every arm read
// all locations and thumbnails for each asset, and the other statuses a
// pass over the whole status index.
//
// Every form also selects the sort key of its rows (after the five result
// columns and any column of its own), so that the next page can be read
// after the last row of this one (listing_positions.h) rather than past
// every row before it.
//
// The plain listing's order, in full: last_seen_at descending; on a tie the
// "discovered" arm first, then the other statuses' arms in the order of
// their ranges (the merge takes its left input first), each arm's rows in
// its index order: status, asset rowid, location rowid (each asset's current
// locations come through the (asset_id, is_current) index; a sorted arm
// keeps the order it read its rows in). Its key is (last_seen_at, arm,
// asset rowid, location rowid); only a row of the first arm is continued
// from.
constexpr std::string_view kLocationsAndThumbnail =
    " CROSS JOIN asset_locations l INDEXED BY idx_asset_locations_asset_current ON l.asset_id = a.id"
    " CROSS JOIN libraries lib ON lib.id = l.library_id"
    " LEFT JOIN thumbnails t INDEXED BY idx_thumbnails_ready_asset ON t.asset_id = a.id AND t.status = 'ready'";

std::string listing_arm(std::string_view status_condition, std::string_view seen_column, std::string_view arm) {
  return std::string("SELECT ") + std::string(kAssetRowColumns) + ", " + std::string(seen_column) + ", " +
         std::string(arm) + ", a.rowid, l.rowid FROM assets a INDEXED BY idx_assets_status_last_seen" +
         std::string(kLocationsAndThumbnail) + " WHERE " + std::string(status_condition) +
         " AND l.is_current = 1 AND lib.status = 'active' AND ?2 IS NULL";
}

// The arms of the statuses other than "discovered", one per range between
// the hidden words, each with `also` (a further condition). Their sort
// column is "+a.last_seen_at" so the planner keeps to the status range:
// ordered by assets_seen_order (scan_indexes.h) it would walk every asset
// to find the few of other statuses.
std::string other_status_arms(std::string_view also) {
  static constexpr std::string_view kRanges[] = {
      "a.status < 'deleted'", "a.status > 'deleted' AND a.status < 'discovered'",
      "a.status > 'discovered' AND a.status < 'missing'", "a.status > 'missing' AND a.status < 'removed'",
      "a.status > 'removed'"};
  std::string arms;
  for (std::string_view range : kRanges) {
    arms += " UNION ALL " + listing_arm(std::string(range) + std::string(also), "+a.last_seen_at", "1");
  }
  return arms;
}

const std::string kListAssetsSql = listing_arm("a.status = 'discovered'", "a.last_seen_at", "0") +
                                   other_status_arms("") + " ORDER BY 6 DESC LIMIT ?1 OFFSET ?3";

// The rows after the first-arm row (?4 last_seen_at, ?5 asset rowid, ?6
// location rowid), in the same order: the rest of its tie in the first arm
// (the index searched from that asset's rowid; the unary + keeps the
// locations found by asset), then the older first-arm rows, merged with the
// other arms' rows of that time or older (those of the same time follow the
// whole tie of the first arm). Each first-arm part starts where the index
// says, so a page costs the same at any depth.
const std::string kListAssetsAfterSql =
    listing_arm("a.status = 'discovered' AND a.last_seen_at = ?4 AND a.rowid >= ?5 AND (a.rowid > ?5 OR +l.rowid > ?6)",
                "a.last_seen_at", "0") +
    " UNION ALL " + listing_arm("a.status = 'discovered' AND a.last_seen_at < ?4", "a.last_seen_at", "0") +
    other_status_arms(" AND +a.last_seen_at <= ?4") + " ORDER BY 6 DESC LIMIT ?1 OFFSET ?3";

// A plain listing row's key, when the row is one to continue from.
std::optional<ListingKey> plain_listing_key(Row& row) {
  auto seen = row.try_get<std::string>(5);
  auto arm = row.try_get<std::int64_t>(6);
  auto asset = row.try_get<std::int64_t>(7);
  auto location = row.try_get<std::int64_t>(8);
  if (!seen.ok() || !arm.ok() || *arm != 0 || !asset.ok() || !location.ok()) return std::nullopt;
  return ListingKey{*seen, *asset, *location};
}

// Rows that tie on last_seen_at come in asset id, then location id order, so
// the indexed forms and the walk page identically. Their key is
// (last_seen_at, asset id, location id), selected after the form's columns.
constexpr std::string_view kMatchingCondition =
    " AND (lower(a.file_name) LIKE ?2 ESCAPE '\\' OR lower(l.path) LIKE ?2 ESCAPE '\\')";
constexpr std::string_view kMatchingOrder = " ORDER BY a.last_seen_at DESC, a.id, l.id LIMIT ?1 OFFSET ?3";

// The rows after the one with key (?6, ?7, ?8). The unary + keeps the three
// columns out of index choice: the assets and locations are looked up by the
// candidates, never searched by time.
constexpr std::string_view kMatchingAfterCondition =
    " AND (+a.last_seen_at < ?6 OR (+a.last_seen_at = ?6 AND (+a.id > ?7 OR (+a.id = ?7 AND +l.id > ?8))))";

std::optional<ListingKey> matching_key(Row& row, int seen_column) {
  auto seen = row.try_get<std::string>(seen_column);
  auto asset = row.try_get<std::string>(0);
  auto location = row.try_get<std::string>(seen_column + 1);
  if (!seen.ok() || !asset.ok() || !location.ok()) return std::nullopt;
  return ListingKey{*seen, *asset, *location};
}

// The asset id of an asset row, or of a location row's asset, named by the
// trigram tables' row numbers: a look-up by rowid in a subquery of its own,
// which SQLite plans as a search whatever its statistics say (joined, with
// statistics of a one-file catalogue, it read the whole table per row); a
// row number without a row gives null, which joins nothing below.
std::string asset_of_row(std::string_view row) {
  return "(SELECT a.id FROM assets a WHERE a.rowid = " + std::string(row) + ")";
}
std::string location_asset_of_row(std::string_view row) {
  return "(SELECT c.asset_id FROM asset_locations c WHERE c.rowid = " + std::string(row) + ")";
}

// The visible rows of the assets a `candidates(asset_id)` table names, tested
// and paged like the walk (after a key when `after`).
std::string candidate_rows_sql(bool after) {
  return std::string(kAssetRowColumns) +
         ", a.last_seen_at, l.id FROM candidates h CROSS JOIN assets a ON a.id = h.asset_id" +
         std::string(kLocationsAndThumbnail) + " WHERE " + std::string(kVisibleAssetCondition) +
         std::string(kMatchingCondition) +
         (after ? std::string(kMatchingAfterCondition) : std::string()) + std::string(kMatchingOrder);
}

// The same rows, found from the trigram tables (scan_indexes.h): only assets
// whose file name or one of whose paths holds every literal run of the
// pattern (?4) are joined and tested, so a pattern that matches nothing costs
// a few index look-ups instead of a test of every visible row.
std::string matching_candidates_sql(bool after) {
  return "WITH candidates(asset_id) AS (SELECT " + asset_of_row("n.rowid") +
         " FROM asset_name_trigrams n WHERE asset_name_trigrams MATCH ?4"
         " UNION SELECT " + location_asset_of_row("p.rowid") +
         " FROM location_path_trigrams p WHERE location_path_trigrams MATCH ?4) SELECT " + candidate_rows_sql(after);
}
const std::string kListMatchingCandidatesSql = matching_candidates_sql(false);
const std::string kListMatchingCandidatesAfterSql = matching_candidates_sql(true);

// A pattern without a literal run of three characters (a one- or
// two-letter query) has no trigram to look up. Its rows are found by
// walking the visible rows in listing order (assets_seen_order, then each
// asset's locations by id) with the LIKE test as a column, so the walk stops
// once the page is full: a letter most names hold costs a few dozen rows.
// A letter few names hold would walk the whole catalogue, so after a budget
// of rows the walk gives way to the instance views (scan_indexes.h): every
// asset whose name, or one of whose paths, holds a trigram that starts with
// the pattern's short literal (?4 <= term < ?5), joined and tested as above.
//
// The walk names assets_seen_order where the catalogue has it (a catalogue
// whose scan indexes were never made sorts its rows instead), so each walk
// starts where the index says however few rows the statistics promise.
struct WalkStatements {
  std::string from_start;
  // After the row with key (?2, ?3, ?4), in two walks: the rest of its tie,
  // then the older rows.
  std::string rest_of_tie;
  std::string older;
};

std::string walk_matching_sql(std::string_view assets, std::string_view range) {
  return std::string("SELECT ") + std::string(kAssetRowColumns) +
         ", lower(a.file_name) LIKE ?1 ESCAPE '\\' OR lower(l.path) LIKE ?1 ESCAPE '\\', a.last_seen_at, l.id"
         " FROM " + std::string(assets) + std::string(kLocationsAndThumbnail) +
         " WHERE " + std::string(kVisibleAssetCondition) + std::string(range) +
         " ORDER BY a.last_seen_at DESC, a.id, l.id";
}

WalkStatements walk_statements(std::string_view assets) {
  return {walk_matching_sql(assets, ""),
          walk_matching_sql(assets, " AND a.last_seen_at = ?2 AND a.id >= ?3 AND (a.id > ?3 OR +l.id > ?4)"),
          walk_matching_sql(assets, " AND a.last_seen_at < ?2")};
}

const WalkStatements kIndexedWalk = walk_statements("assets a INDEXED BY assets_seen_order");
const WalkStatements kUnindexedWalk = walk_statements("assets a");

constexpr std::string_view kSeenOrderPresentSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'assets_seen_order'";

std::string short_literal_candidates_sql(bool after) {
  return "WITH candidates(asset_id) AS (SELECT " + asset_of_row("n.doc") +
         " FROM (SELECT DISTINCT doc FROM asset_name_trigram_instances WHERE term >= ?4 AND term < ?5) n"
         " UNION SELECT " + location_asset_of_row("p.doc") +
         " FROM (SELECT DISTINCT doc FROM location_path_trigram_instances WHERE term >= ?4 AND term < ?5) p) SELECT " +
         candidate_rows_sql(after);
}
const std::string kListShortLiteralCandidatesSql = short_literal_candidates_sql(false);
const std::string kListShortLiteralCandidatesAfterSql = short_literal_candidates_sql(true);

// Up to ?3 trigram instances that start with the literal (?1 <= term < ?2),
// names and paths together: few of them mean few candidates, looked up at
// once.
constexpr std::string_view kShortLiteralInstancesSql =
    "SELECT COUNT(*) FROM (SELECT 1 FROM asset_name_trigram_instances WHERE term >= ?1 AND term < ?2"
    " UNION ALL SELECT 1 FROM location_path_trigram_instances WHERE term >= ?1 AND term < ?2 LIMIT ?3)";

// Up to ?3 names and paths that hold every literal run of the pattern (?1;
// ?2 is not used). A run most names or paths hold (a common word such as
// "room") names most of the catalogue as candidates, and joining and
// sorting every one of them cost a second a page at 100,000 assets; such a
// pattern is walked in listing order instead, as a short one is.
constexpr std::string_view kTrigramMatchesSql =
    "SELECT COUNT(*) FROM (SELECT 1 FROM asset_name_trigrams WHERE asset_name_trigrams MATCH ?1"
    " UNION ALL SELECT 1 FROM location_path_trigrams WHERE location_path_trigrams MATCH ?1 LIMIT ?3)";

// Below this many instances (or names and paths) the candidates are cheaper
// than any walk.
constexpr std::int64_t kFewInstances = 512;

// The highest asset rowid: about the number of assets.
double catalogue_size(Connection& conn) {
  auto assets = query_value<std::int64_t>(conn, "SELECT COALESCE(MAX(rowid), 0) FROM assets");
  return assets.ok() ? static_cast<double>(std::max<std::int64_t>(*assets, 0)) : 0.0;
}

// Rows the walk tests before the instance views take over. Walking costs a
// few microseconds a row and the candidates about as much each, so the
// budget grows with the square root of page end times catalogue size,
// which bounds the sum of the two for a letter of any frequency.
std::uint64_t walk_budget(Connection& conn, std::uint64_t wanted) {
  const auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(wanted) * catalogue_size(conn)));
  return std::max<std::uint64_t>({1024, 4 * wanted, root});
}

// Reads a page of listing rows; the page's key is `key_of` of its last row.
using ListingKeyReader = std::optional<ListingKey> (*)(Row& row);

Result<ListingPage> read_page_rows(Connection& conn, std::string_view sql, Params params, ListingKeyReader key_of) {
  ListingPage page;
  QV_TRY(page.rows, query_rows(conn, sql, params, [&](Row& row) {
    page.last = key_of(row);
    return map_asset_row(row);
  }));
  return page;
}

std::optional<ListingKey> candidate_key(Row& row) { return matching_key(row, 5); }

// One statement of a walk, with its parameters.
struct WalkPart {
  std::string_view sql;
  std::vector<SqlValue> params;
};

// The walk over `parts` in turn, past `skip` matching rows; absent when it
// used up `budget` rows (never when it has none) before the page was full.
Result<std::optional<ListingPage>> walk_matching(Connection& conn, std::int64_t limit, std::uint64_t skip,
                                                 const std::vector<WalkPart>& parts,
                                                 std::optional<std::uint64_t> budget) {
  ListingPage page;
  std::uint64_t matched = 0;
  std::uint64_t walked = 0;
  for (const WalkPart& part : parts) {
    QV_TRY(Statement walk, prepare_bound(conn, part.sql, part.params));
    while (limit < 0 || page.rows.size() < static_cast<std::uint64_t>(limit)) {
      if (budget && walked == *budget) return std::optional<ListingPage>();
      ++walked;
      QV_TRY(bool has_row, walk.step());
      if (!has_row) break;
      Row row = walk.row();
      const auto matches = row.get<std::int64_t>(5);
      QV_TRY_STATUS(row.status());
      if (matches == 0) continue;
      if (matched++ < skip) continue;
      AssetResult asset = map_asset_row(row);
      QV_TRY_STATUS(row.status());
      page.last = matching_key(row, 6);
      page.rows.push_back(std::move(asset));
    }
  }
  return std::optional<ListingPage>(std::move(page));
}

// Where the trigram tables name a pattern's candidates: the statements that
// join them (from the start, and after a key), their terms (?4 and ?5 of
// those, ?1 and ?2 of `count_sql`; a statement without a second term has
// no ?5 from the start and an unused one after a key), and the count of up
// to ?3 of the entries that name them.
struct CandidateLookup {
  const std::string* from_start;
  const std::string* after;
  std::string first_term;
  std::optional<std::string> second_term;
  std::string_view count_sql;
  // Whether count_sql counts the candidates themselves (names and paths),
  // not trigram instances (several a text).
  bool counts_candidates = false;
};

// A listing with a pattern: the walk in listing order, which stops once the
// page is full, giving way after a budget of rows to the candidates `lookup`
// names (when there is one); a pattern whose candidates are few goes to them
// at once. The budget is the given one, or else walk_budget's. After a key,
// nothing is skipped: the walk and the candidates start after it.
Result<ListingPage> list_walked_pattern(Connection& conn, std::int64_t limit, std::int64_t offset,
                                        const std::string& pattern, const std::optional<CandidateLookup>& lookup,
                                        std::optional<std::uint64_t> given_budget,
                                        const std::optional<ListingKey>& after) {
  const std::uint64_t skip = after ? 0 : static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0));
  // Without a limit the walk would pass every row anyway.
  const bool walk = !lookup || limit >= 0;
  std::optional<std::uint64_t> budget;
  if (lookup && walk) {
    const std::uint64_t wanted = static_cast<std::uint64_t>(limit) + skip;
    budget = given_budget ? *given_budget : walk_budget(conn, wanted);
  }
  const SqlValue second_term = lookup && lookup->second_term ? SqlValue(*lookup->second_term) : SqlValue(nullptr);
  bool many = walk;
  if (lookup && walk && !given_budget) {
    // A page far from the start (a jump) walks past every row before it, about
    // page end x catalogue / candidates rows, where the candidates cost about
    // as much each: the walk pays only when they number more than the square
    // root of page end x catalogue, which a first page's walk nearly always
    // finds for a substring most names or paths hold.
    std::int64_t enough = kFewInstances;
    if (lookup->counts_candidates) {
      const double root = std::sqrt(static_cast<double>(static_cast<std::uint64_t>(limit) + skip) * catalogue_size(conn));
      enough = std::max<std::int64_t>(enough, static_cast<std::int64_t>(std::min(root, 1e15)));
    }
    QV_TRY(auto entries, query_value<std::int64_t>(conn, lookup->count_sql,
                                                   {lookup->first_term, second_term, enough}));
    many = entries >= enough;
  }
  if (many) {
    QV_TRY(auto seen_order, count_rows(conn, kSeenOrderPresentSql));
    const WalkStatements& statements = seen_order > 0 ? kIndexedWalk : kUnindexedWalk;
    std::vector<WalkPart> parts;
    if (after) {
      parts.push_back({statements.rest_of_tie, {pattern, (*after)[0], (*after)[1], (*after)[2]}});
      parts.push_back({statements.older, {pattern, (*after)[0]}});
    } else {
      parts.push_back({statements.from_start, {pattern}});
    }
    QV_TRY(auto walked, walk_matching(conn, limit, skip, parts, budget));
    if (walked) return std::move(*walked);
  }
  if (after) {
    return read_page_rows(conn, *lookup->after,
                          {limit, pattern, 0, lookup->first_term, second_term, (*after)[0], (*after)[1], (*after)[2]},
                          candidate_key);
  }
  if (lookup->second_term) {
    return read_page_rows(conn, *lookup->from_start,
                          {limit, pattern, offset, lookup->first_term, *lookup->second_term}, candidate_key);
  }
  return read_page_rows(conn, *lookup->from_start, {limit, pattern, offset, lookup->first_term}, candidate_key);
}

// The listing of a pattern without a three-character literal run: its
// candidates are the names and paths holding a trigram that starts with its
// short literal.
Result<ListingPage> list_short_pattern(Connection& conn, std::int64_t limit, std::int64_t offset,
                                       const std::string& pattern, std::optional<std::uint64_t> given_budget,
                                       const std::optional<ListingKey>& after) {
  std::optional<std::string> literal = like_short_literal(pattern);
  if (literal) {
    QV_TRY(bool indexed, has_name_trigrams(conn));
    if (!indexed) literal.reset();
  }
  std::optional<CandidateLookup> lookup;
  if (literal) {
    // The literal is ASCII: the next byte value bounds the terms it starts.
    std::string end = *literal;
    end.back() = static_cast<char>(end.back() + 1);
    lookup = CandidateLookup{&kListShortLiteralCandidatesSql, &kListShortLiteralCandidatesAfterSql, *literal,
                             std::move(end), kShortLiteralInstancesSql};
  }
  return list_walked_pattern(conn, limit, offset, pattern, lookup, given_budget, after);
}

// A page of the listing: after `after` (a key of this listing's rows) when
// given, else at `offset`.
// The plain listing's page after the first-arm row with key `after`, past
// `skip` more rows.
Result<ListingPage> read_plain_page_after(Connection& conn, std::int64_t limit, const ListingKey& after,
                                          std::int64_t skip) {
  return read_page_rows(conn, kListAssetsAfterSql, {limit, nullptr, skip, after[0], after[1], after[2]},
                        plain_listing_key);
}

Result<ListingPage> read_listing_page(Connection& conn, std::int64_t limit, std::int64_t offset,
                                      const std::optional<std::string>& name_pattern,
                                      std::optional<std::uint64_t> given_budget, std::optional<ListingKey> after) {
  if (after && after->size() != 3) after.reset();
  if (!name_pattern) {
    if (after) return read_plain_page_after(conn, limit, *after, 0);
    return read_page_rows(conn, kListAssetsSql, {limit, name_pattern, offset}, plain_listing_key);
  }
  if (auto expression = like_trigram_expression(*name_pattern)) {
    QV_TRY(bool indexed, has_name_trigrams(conn));
    if (indexed) {
      return list_walked_pattern(conn, limit, offset, *name_pattern,
                                 CandidateLookup{&kListMatchingCandidatesSql, &kListMatchingCandidatesAfterSql,
                                                 *expression, std::nullopt, kTrigramMatchesSql, true},
                                 given_budget, after);
    }
  }
  return list_short_pattern(conn, limit, offset, *name_pattern, given_budget, after);
}

std::string listing_name(const std::optional<std::string>& name_pattern) {
  return name_pattern ? "like " + *name_pattern : "all";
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
  QV_TRY(ListingPage page, read_listing_page(conn, limit, offset, name_pattern, std::nullopt, std::nullopt));
  return std::move(page.rows);
}

Result<std::vector<AssetResult>> list_assets(Connection& conn, ListingPositions& positions, std::int64_t limit,
                                             std::int64_t offset, const std::optional<std::string>& name_pattern) {
  if (!name_pattern) {
    return positions.read_page(
        conn, listing_name(name_pattern), limit, offset,
        [&](const std::optional<ListingStart>& start) -> Result<ListingPage> {
          if (start && start->after.size() == 3) return read_plain_page_after(conn, limit, start->after, start->skip);
          return read_listing_page(conn, limit, offset, name_pattern, std::nullopt, std::nullopt);
        },
        [](Connection& on) -> Result<std::shared_ptr<const ListingOrderTable>> {
          QV_TRY(auto order, PlainListingOrder::read(on));
          return std::shared_ptr<const ListingOrderTable>(std::move(order));
        });
  }
  return positions.read_page(
      conn, listing_name(name_pattern), limit, offset,
      [&](const std::optional<ListingStart>& start) {
        std::optional<ListingKey> after;
        if (start) after = start->after;
        return read_listing_page(conn, limit, offset, name_pattern, std::nullopt, after);
      },
      [pattern = *name_pattern](Connection& on) -> Result<std::shared_ptr<const ListingOrderTable>> {
        QV_TRY(auto order, MatchingListingOrder::read(on, pattern));
        return std::shared_ptr<const ListingOrderTable>(std::move(order));
      },
      /*order_on_demand=*/false);
}

Result<std::vector<AssetResult>> list_assets_with_walk_budget(Connection& conn, std::int64_t limit,
                                                              std::int64_t offset, const std::string& name_pattern,
                                                              std::uint64_t walk_budget) {
  QV_TRY(ListingPage page, read_listing_page(conn, limit, offset, name_pattern, walk_budget, std::nullopt));
  return std::move(page.rows);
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
