// The keyword search; see keyword_search.h.
#include "catalogue/keyword_search.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalogue/asset_listing.h"
#include "catalogue/asset_rows.h"
#include "catalogue/connection.h"
#include "catalogue/keyword_row_counts.h"
#include "catalogue/query.h"
#include "catalogue/scan_indexes.h"
#include "core/unicode.h"

namespace qv::catalogue {
namespace {

// The keyword query runs as two statements over one FTS5 evaluation: the
// matching index rows come unordered (rowid and score only: reading the
// stored asset id of every match would cost as much as bm25 itself, and
// SQLite's sort of every match would cost a third of it again), the code
// takes them from a heap in bm25 order, and each group of rows with an
// equal bm25 is joined to its visible locations, newest first, only until
// the page is full. One joined statement would join and sort every match
// first, which costs hundreds of milliseconds for a one-letter prefix at
// 100,000 assets; the rows and their order are the same. Groups of equal
// bm25 are common (names of the same shape score alike), so each group is
// handled in one statement through a JSON array of its index rowids.
//
// A group can hold thousands of rows of which a page needs a few dozen, so
// the statement first orders the group's index rows by their asset's
// last_seen_at alone (one look-up of the asset per row, through a bounded
// sort) and joins the locations, libraries and thumbnails of only the
// newest `?2` of them, skipping the `?4` already taken. Each index row's
// locations come together (the order is last_seen_at, asset id, index
// rowid, location id), so a batch that yields too few visible rows is
// simply followed by the next one. The CROSS JOINs fix the join order to
// follow those rowids.
//
// How a group's rows are ordered depends on the keyword-index map
// (scan_indexes.h). When it is in step, it holds each index row's asset id
// and last_seen_at, so the order comes from the map alone (below:
// kScoreGroupByMapSql, and the walk of its seen index for a large group).
// Otherwise the asset id of an index row is read from the index's own
// content table (asset_search_content, column c0 = asset_id: the table FTS5
// keeps the stored columns in) by its integer key, which costs a fifth of
// the same look-up through the virtual table. Should that table not be
// there (an index made some other way), the statement reads through the
// virtual table.
constexpr std::string_view kIndexHitsSql =
    "SELECT rowid, bm25(asset_search) FROM asset_search WHERE asset_search MATCH ?1";

// The batch carries the asset columns of the result rows out of its one
// look-up of each asset, so the outer joins start at the locations; the
// asset part of the visible-asset rule (asset_rows.h) is tested in the batch,
// the location and library parts outside it.
//
// Every group statement selects, after the six result columns, the rest of
// the row's sort key: its time, index row and location id (the score is the
// group's, the asset id the first column), so that the next page can be
// read after the last row of this one (listing_positions.h).
std::string score_group_sql(std::string_view index_row, std::string_view index_rows) {
  return "SELECT k.asset_id, k.file_name, COALESCE(k.extension, ''), l.path, t.thumb_path, ?3, k.seen, k.index_row,"
         " l.id FROM (SELECT " +
         std::string(index_row) +
         " AS index_row, a.id AS asset_id, a.last_seen_at AS seen, a.file_name AS file_name,"
         " a.extension AS extension FROM " +
         std::string(index_rows) +
         " WHERE a.status NOT IN ('deleted', 'missing', 'removed')"
         " ORDER BY a.last_seen_at DESC, a.id, index_row LIMIT ?2 OFFSET ?4) k"
         " CROSS JOIN asset_locations l ON l.asset_id = k.asset_id"
         " CROSS JOIN libraries lib ON lib.id = l.library_id"
         " LEFT JOIN thumbnails t INDEXED BY idx_thumbnails_ready_asset ON t.asset_id = k.asset_id AND t.status = 'ready'"
         " WHERE l.is_current = 1 AND lib.status = 'active'"
         " ORDER BY k.seen DESC, k.asset_id, k.index_row, l.id";
}

const std::string kScoreGroupSql = score_group_sql("s.id",
    "json_each(?1) j CROSS JOIN asset_search_content s ON s.id = j.value CROSS JOIN assets a ON a.id = s.c0");
const std::string kScoreGroupThroughIndexSql = score_group_sql("s.rowid",
    "json_each(?1) j CROSS JOIN asset_search s ON s.rowid = j.value CROSS JOIN assets a ON a.id = s.asset_id");

// With the keyword-index map in step (scan_indexes.h, search_rowids_in_step)
// a group is ordered by the map's own copy of each index row's asset id and
// last_seen_at: one look-up per row in a narrow table keyed by the index
// rowid, instead of one in the index's content table and one in assets. The
// map's copies equal the asset's values, so the order is the same; the
// visible-asset rule is tested after the cut, on the batch's rows only (a
// batch short of visible rows is followed by the next one, as above).
std::string score_group_by_map_sql(std::string_view after_condition, std::string_view after_location) {
  return "SELECT a.id, a.file_name, COALESCE(a.extension, ''), l.path, t.thumb_path, ?3, k.seen, k.index_row, l.id"
         " FROM (SELECT m.fts_rowid AS index_row, m.asset_id AS asset_id, m.seen AS seen"
         " FROM json_each(?1) j CROSS JOIN asset_search_rowids m ON m.fts_rowid = j.value" +
         std::string(after_condition) +
         " ORDER BY m.seen DESC, m.asset_id, m.fts_rowid LIMIT ?2 OFFSET ?4) k"
         " CROSS JOIN assets a ON a.id = k.asset_id"
         " CROSS JOIN asset_locations l ON l.asset_id = a.id"
         " CROSS JOIN libraries lib ON lib.id = l.library_id"
         " LEFT JOIN thumbnails t INDEXED BY idx_thumbnails_ready_asset ON t.asset_id = a.id AND t.status = 'ready'"
         " WHERE a.status NOT IN ('deleted', 'missing', 'removed') AND l.is_current = 1 AND lib.status = 'active'" +
         std::string(after_location) + " ORDER BY k.seen DESC, k.asset_id, k.index_row, l.id";
}
const std::string kScoreGroupByMapSql = score_group_by_map_sql("", "");

// The group's rows after the row with key (?5 time, ?6 asset id, ?7 index
// row, ?8 location id): its index row and the later ones (the map's copies
// are the order's own columns), less that index row's locations up to the
// key's. A page that ended inside a group is continued through it.
const std::string kScoreGroupAfterByMapSql = score_group_by_map_sql(
    " WHERE m.seen < ?5 OR (m.seen = ?5 AND (m.asset_id > ?6 OR (m.asset_id = ?6 AND m.fts_rowid >= ?7)))",
    " AND (k.index_row <> ?7 OR l.id > ?8)");

// The number of rows kScoreGroupByMapSql yields for a group (one per
// visible location of each index row's asset; an asset has one thumbnail
// row at most), counted without reading them: a page counted from the start
// only counts the groups wholly before it.
constexpr std::string_view kScoreGroupRowsByMapSql =
    "SELECT COUNT(*) FROM json_each(?1) j CROSS JOIN asset_search_rowids m ON m.fts_rowid = j.value"
    " CROSS JOIN assets a ON a.id = m.asset_id"
    " CROSS JOIN asset_locations l INDEXED BY idx_asset_locations_asset_current ON l.asset_id = a.id"
    " CROSS JOIN libraries lib ON lib.id = l.library_id"
    " WHERE a.status NOT IN ('deleted', 'missing', 'removed') AND l.is_current = 1 AND lib.status = 'active'";

// A page jumped to counts the groups before it from one pass over the
// catalogue (keyword_row_counts.h) once the rows it passes are more than
// the map's size / kCountPassFactor: the pass costs a step or two per map
// entry and per location, the group statement about kCountPassFactor times
// that per row it counts.
constexpr double kCountPassFactor = 8;

// Index rows joined per batch beyond what the page still needs: a few
// spare rows cover assets with no visible location without a second pass.
constexpr std::uint64_t kSpareGroupRows = 16;

// With the map in step, spare rows are mostly wasted joins (an index row
// of an asset that is not visible is the exception), and a batch that falls
// short costs one more statement: over the next part of the walk, or a sort
// of the group by map look-ups, cheaper than joining a dozen spare rows.
constexpr std::uint64_t kSpareWalkRows = 4;

// The rows of a page as the groups yield them, in order: the first `skip`
// are counted only (a page counted from the start passes them), the next
// up to `wanted` are mapped and kept, each time with the last kept row's
// key: (bm25, time, asset id, index row, location id).
class HitRows {
 public:
  HitRows(std::uint64_t skip, std::uint64_t limit)
      : skip_(skip), wanted_(skip > UINT64_MAX - limit ? UINT64_MAX : skip + limit) {}

  bool full() const { return passed_ >= wanted_; }
  // Rows still to pass before the page is full.
  std::uint64_t needed() const { return wanted_ - passed_; }
  // Rows still to pass before the page starts.
  std::uint64_t to_skip() const { return passed_ < skip_ ? skip_ - passed_ : 0; }
  // Passes `count` rows before the page, counted elsewhere.
  void pass(std::uint64_t count) { passed_ += count; }

  // Takes the current row of a group statement with score `bm25`.
  Status take(Row& row, double bm25) {
    if (passed_++ < skip_) return {};
    AssetResult asset = map_keyword_hit_row(row);
    QV_TRY_STATUS(row.status());
    rows_.push_back(std::move(asset));
    auto seen = row.try_get<std::string>(6);
    auto index_row = row.try_get<std::int64_t>(7);
    auto location = row.try_get<std::string>(8);
    if (seen.ok() && index_row.ok() && location.ok() && !std::isnan(bm25)) {
      last_ = ListingKey{bm25, *seen, rows_.back().id, *index_row, *location};
    } else {
      last_.reset();
    }
    return {};
  }

  ListingPage page() && { return ListingPage{std::move(rows_), std::move(last_)}; }

 private:
  std::uint64_t skip_;
  std::uint64_t wanted_;
  std::uint64_t passed_ = 0;
  std::vector<AssetResult> rows_;
  std::optional<ListingKey> last_;
};

// Appends the visible rows of one group of `group_size` index rows with an
// equal bm25, newest first, until the page is full. With `after` (the
// parameters ?5 to ?8 of kScoreGroupAfterByMapSql) only the rows after that
// key.
Status append_score_group(Statement& group, const std::string& json, std::uint64_t group_size, double bm25,
                          HitRows& rows, std::uint64_t spare = kSpareGroupRows,
                          const std::vector<SqlValue>* after = nullptr) {
  std::vector<SqlValue> params;
  for (std::uint64_t taken = 0; taken < group_size && !rows.full();) {
    const std::uint64_t batch = std::min<std::uint64_t>(rows.needed(), INT64_MAX - spare) + spare;
    params = {json, static_cast<std::int64_t>(batch), bm25, static_cast<std::int64_t>(taken)};
    if (after) params.insert(params.end(), after->begin(), after->end());
    QV_TRY_STATUS(group.bind_all(params));
    while (!rows.full()) {
      QV_TRY(bool has_row, group.step());
      if (!has_row) break;
      Row row = group.row();
      QV_TRY_STATUS(rows.take(row, bm25));
    }
    group.reset();
    taken += batch;
  }
  return {};
}

// Without the map, a large group takes another road to the same rows: the
// asset ids of all its index rows come from the content table by key
// (cheap), and the assets are then walked newest first through
// assets_seen_order (last_seen_at DESC, id: the group's own order), collecting the group's index rows of each
// asset met in rowid order, until a batch is ready; only that prefix of the
// group is handed to the statement above. The walk costs a step per asset
// passed, so it pays when the group is large against the catalogue:
// group_size^2 > page end * catalogue size / kWalkFactor.
constexpr std::string_view kGroupAssetsSql =
    "SELECT j.value, s.c0 FROM json_each(?1) j CROSS JOIN asset_search_content s ON s.id = j.value";
constexpr std::string_view kAssetsNewestFirstSql = "SELECT id FROM assets ORDER BY last_seen_at DESC, id";
constexpr double kWalkFactor = 12;

// The group's index rows by asset id, for the walk. Every id's text sits in
// one buffer and the rows of an asset form a chain, so a row costs no
// allocation of its own (the map is built once the buffer is complete).
class GroupRowsByAsset {
 public:
  explicit GroupRowsByAsset(std::size_t expected_rows) {
    rowids_.reserve(expected_rows);
    ends_.reserve(expected_rows);
  }

  void add(std::string_view asset_id, std::int64_t rowid) {
    ids_ += asset_id;
    ends_.push_back(ids_.size());
    rowids_.push_back(rowid);
  }

  // Call once, after the last add.
  void index() {
    next_.assign(rowids_.size(), kNone);
    chains_.reserve(rowids_.size());
    for (std::size_t i = 0; i < rowids_.size(); ++i) {
      auto [chain, added] = chains_.try_emplace(id(i), Chain{i, i});
      if (!added) {
        next_[chain->second.last] = i;
        chain->second.last = i;
      }
    }
  }

  // Hands the rowids of `asset_id` to `take` and forgets them; the number
  // handed (0 for an asset without rows in the group).
  template <typename Take>
  std::size_t take(std::string_view asset_id, Take&& take) {
    auto chain = chains_.find(asset_id);
    if (chain == chains_.end()) return 0;
    std::size_t count = 0;
    for (std::size_t i = chain->second.first; i != kNone; i = next_[i], ++count) take(rowids_[i]);
    chains_.erase(chain);
    return count;
  }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;
  struct Chain {
    std::size_t first;
    std::size_t last;
  };
  std::string_view id(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(ids_).substr(begin, ends_[i] - begin);
  }

  std::string ids_;                   // every row's asset id, back to back
  std::vector<std::size_t> ends_;     // where row i's id ends in ids_
  std::vector<std::int64_t> rowids_;  // row i's index rowid
  std::vector<std::size_t> next_;     // the next row of the same asset, or kNone
  std::unordered_map<std::string_view, Chain> chains_;  // keys point into ids_
};

// Column `column` of the current row as text; empty for NULL.
std::string_view text_column(Statement& stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.handle(), column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), column))};
}

bool walk_pays(std::uint64_t group_size, std::uint64_t wanted, std::int64_t catalogue_size) {
  const double g = static_cast<double>(group_size);
  return g * g * kWalkFactor > static_cast<double>(wanted) * static_cast<double>(catalogue_size);
}

// The walk; false (nothing appended) when the content table cannot be read,
// so the caller takes the statement instead.
Result<bool> append_score_group_by_walk(Connection& conn, Statement& group, const std::string& rowids_json,
                                        std::uint64_t group_size, double bm25, HitRows& rows) {
  auto assets_of_rows = prepare_bound(conn, kGroupAssetsSql, {rowids_json});
  if (!assets_of_rows.ok()) return false;
  GroupRowsByAsset rows_of_asset(group_size);
  for (;;) {
    QV_TRY(bool has_row, assets_of_rows->step());
    if (!has_row) break;
    // A row without an asset id joins no asset, as in the statement.
    if (sqlite3_column_type(assets_of_rows->handle(), 1) == SQLITE_NULL) continue;
    rows_of_asset.add(text_column(*assets_of_rows, 1), sqlite3_column_int64(assets_of_rows->handle(), 0));
  }
  rows_of_asset.index();
  QV_TRY(Statement walk, Statement::prepare(conn, kAssetsNewestFirstSql));
  std::uint64_t left = group_size;
  bool walked_all = false;
  while (!rows.full() && left > 0 && !walked_all) {
    const std::uint64_t batch = std::min<std::uint64_t>(rows.needed(), INT64_MAX - kSpareGroupRows) +
                                kSpareGroupRows;
    std::string prefix = "[";
    std::uint64_t in_prefix = 0;
    while (in_prefix < batch) {
      QV_TRY(bool has_asset, walk.step());
      if (!has_asset) {
        walked_all = true;
        break;
      }
      // The statement orders an asset's rows itself; their order here
      // does not matter.
      left -= rows_of_asset.take(text_column(walk, 0), [&](std::int64_t rowid) {
        if (in_prefix++ > 0) prefix += ',';
        prefix += std::to_string(rowid);
      });
    }
    if (in_prefix == 0) break;
    prefix += ']';
    QV_TRY_STATUS(append_score_group(group, prefix, in_prefix, bm25, rows));
  }
  return true;
}

// A large group with the map in step: the map's seen index lists every
// index row in the group's order (last_seen_at DESC, asset id, rowid), so a
// walk of it that keeps the rows of the group, found in a bitmap of their
// rowids, yields the group's newest rows without a look-up per row. It costs
// a step per map entry passed, about batch * map size / group size, so it
// pays when group_size^2 > page end * map size / kMapWalkFactor; the map
// look-ups of the statement cost about kMapWalkFactor steps each.
constexpr std::string_view kMapNewestFirstSql =
    "SELECT fts_rowid FROM asset_search_rowids INDEXED BY asset_search_rowids_seen"
    " ORDER BY seen DESC, asset_id, fts_rowid";
// The same walk from the entry with key (?1 time, ?2 asset id, ?3 index
// row) on, in three parts that each start where the index says: the rest
// of that asset's entries, the rest of that time's, the older ones.
constexpr std::string_view kMapFromKeySql[] = {
    "SELECT fts_rowid FROM asset_search_rowids INDEXED BY asset_search_rowids_seen"
    " WHERE seen = ?1 AND asset_id = ?2 AND fts_rowid >= ?3 ORDER BY fts_rowid",
    "SELECT fts_rowid FROM asset_search_rowids INDEXED BY asset_search_rowids_seen"
    " WHERE seen = ?1 AND asset_id > ?2 ORDER BY asset_id, fts_rowid",
    "SELECT fts_rowid FROM asset_search_rowids INDEXED BY asset_search_rowids_seen"
    " WHERE seen < ?1 ORDER BY seen DESC, asset_id, fts_rowid"};
constexpr double kMapWalkFactor = 4;

// The rows of a group not yet met on the walk: a bitmap over the rowids
// while they are dense enough (FTS5 numbers rows from 1, so nearly always),
// else a hash set, so that a far rowid costs no memory.
class GroupRowSet {
 public:
  explicit GroupRowSet(const std::vector<std::int64_t>& rowids) {
    std::int64_t highest = 0;
    bool negative = false;
    for (std::int64_t rowid : rowids) {
      highest = std::max(highest, rowid);
      negative = negative || rowid < 0;
    }
    const std::uint64_t words = static_cast<std::uint64_t>(highest) / 64 + 1;
    if (!negative && words <= kDenseWordsPerRow * rowids.size() + kDenseWordsAlways) {
      bits_.assign(static_cast<std::size_t>(words), 0);
      for (std::int64_t rowid : rowids) bits_[static_cast<std::size_t>(rowid / 64)] |= bit(rowid);
    } else {
      sparse_.insert(rowids.begin(), rowids.end());
    }
  }

  // True once for each rowid of the group.
  bool take(std::int64_t rowid) {
    if (bits_.empty()) return sparse_.erase(rowid) > 0;
    if (rowid < 0 || static_cast<std::uint64_t>(rowid / 64) >= bits_.size()) return false;
    std::uint64_t& word = bits_[static_cast<std::size_t>(rowid / 64)];
    if ((word & bit(rowid)) == 0) return false;
    word &= ~bit(rowid);
    return true;
  }

 private:
  static constexpr std::uint64_t kDenseWordsPerRow = 64;
  static constexpr std::uint64_t kDenseWordsAlways = 1 << 12;
  static std::uint64_t bit(std::int64_t rowid) { return std::uint64_t{1} << (rowid % 64); }

  std::vector<std::uint64_t> bits_;
  std::unordered_set<std::int64_t> sparse_;
};

// Hands a group's index rows, given in the group's order by `next` (false
// once none is left), to `group` batch by batch until the page is full; with
// `counts`, the index rows wholly before the page are passed by their count
// of rows instead of being joined. `after` as for append_score_group.
template <typename Next>
Status append_in_group_order(Statement& group, Next&& next, double bm25, HitRows& rows,
                             const KeywordRowCounts* counts, const std::vector<SqlValue>* after) {
  std::string prefix;
  bool drained = false;
  while (!rows.full() && !drained) {
    prefix = "[";
    std::uint64_t in_prefix = 0;
    // An index row is passed only while the batch is empty: the rows of one
    // kept in the batch come before those of every later one. The batch is
    // what the page needs once passing stops.
    while (in_prefix < std::min<std::uint64_t>(rows.needed(), INT64_MAX - kSpareWalkRows) + kSpareWalkRows) {
      std::int64_t rowid = 0;
      QV_TRY(bool has_rowid, next(rowid));
      if (!has_rowid) {
        drained = true;
        break;
      }
      if (counts && in_prefix == 0 && rows.to_skip() > 0) {
        const std::uint64_t yielded = counts->rows_of(rowid);
        if (yielded <= rows.to_skip()) {
          rows.pass(yielded);
          continue;
        }
      }
      if (in_prefix++ > 0) prefix += ',';
      prefix += std::to_string(rowid);
    }
    if (in_prefix == 0) break;
    prefix += ']';
    QV_TRY_STATUS(append_score_group(group, prefix, in_prefix, bm25, rows, kSpareWalkRows, after));
  }
  return {};
}

// The walk of the map from its start, or with `after` (?5 to ?8 of
// kScoreGroupAfterByMapSql) from that key on, the batches joined by `group`
// (the after-statement when there is a key).
Status append_score_group_by_map_walk(Connection& conn, Statement& group, const std::vector<std::int64_t>& group_rowids,
                                      double bm25, HitRows& rows, const std::vector<SqlValue>* after = nullptr,
                                      const KeywordRowCounts* counts = nullptr) {
  GroupRowSet in_group(group_rowids);
  std::vector<Statement*> parts;
  if (after) {
    // Each part takes the first one, two or three parts of the key.
    const std::vector<SqlValue> key(after->begin(), after->begin() + 3);
    for (std::size_t i = 0; i < std::size(kMapFromKeySql); ++i) {
      QV_TRY(Statement * part, conn.cached_statement(kMapFromKeySql[i]));
      QV_TRY_STATUS(part->bind_all(std::vector<SqlValue>(key.begin(), key.end() - static_cast<std::ptrdiff_t>(i))));
      parts.push_back(part);
    }
  } else {
    QV_TRY(Statement * part, conn.cached_statement(kMapNewestFirstSql));
    parts.push_back(part);
  }
  struct ResetParts {
    std::vector<Statement*>& parts;
    ~ResetParts() {
      for (Statement* part : parts) part->reset();
    }
  } reset_parts{parts};
  std::size_t part = 0;
  std::uint64_t left = group_rowids.size();
  const auto next = [&](std::int64_t& rowid) -> Result<bool> {
    while (left > 0 && part < parts.size()) {
      QV_TRY(bool has_entry, parts[part]->step());
      if (!has_entry) {
        ++part;
        continue;
      }
      rowid = sqlite3_column_int64(parts[part]->handle(), 0);
      if (!in_group.take(rowid)) continue;
      --left;
      return true;
    }
    return false;
  };
  return append_in_group_order(group, next, bm25, rows, counts, after);
}

// A group's index rows in its order, from the map's copies (one look-up of
// the map per row and a sort): for a page that starts inside the group and
// whose rows before it are passed by their counts.
constexpr std::string_view kGroupOrderByMapSql =
    "SELECT m.fts_rowid FROM json_each(?1) j CROSS JOIN asset_search_rowids m ON m.fts_rowid = j.value"
    " ORDER BY m.seen DESC, m.asset_id, m.fts_rowid";

Status append_score_group_in_map_order(Connection& conn, Statement& group, const std::string& json, double bm25,
                                       HitRows& rows, const KeywordRowCounts& counts) {
  QV_TRY(Statement * order, conn.cached_statement(kGroupOrderByMapSql));
  const ResetOnExit reset(*order);
  QV_TRY_STATUS(order->bind_all({json}));
  const auto next = [&](std::int64_t& rowid) -> Result<bool> {
    QV_TRY(bool has_row, order->step());
    if (has_row) rowid = sqlite3_column_int64(order->handle(), 0);
    return has_row;
  };
  return append_in_group_order(group, next, bm25, rows, &counts, nullptr);
}

// The map's highest index rowid: its size, as FTS5 numbers rows.
Result<std::int64_t> highest_map_rowid(Connection& conn) {
  QV_TRY(Statement * highest, conn.cached_statement("SELECT COALESCE(MAX(fts_rowid), 0) FROM asset_search_rowids"));
  const ResetOnExit reset(*highest);
  QV_TRY(bool has_row, highest->step());
  return has_row ? sqlite3_column_int64(highest->handle(), 0) : 0;
}

struct IndexHit {
  double score;
  std::int64_t rowid;
};

// Every matching index row with its bm25, as a heap whose top is the lowest
// score.
Result<std::vector<IndexHit>> index_hits_heap(Connection& conn, const std::string& expression) {
  QV_TRY(Statement * hits_statement, conn.cached_statement(kIndexHitsSql));
  Statement& hits = *hits_statement;
  const ResetOnExit hits_reset(hits);
  QV_TRY_STATUS(hits.bind_all({expression}));
  std::vector<IndexHit> heap;
  for (;;) {
    QV_TRY(bool has_hit, hits.step());
    if (!has_hit) break;
    // Both columns are always numbers (a rowid and bm25's double): read
    // them directly, as the bare query's sorter does, without a checked
    // row per hit.
    heap.push_back({sqlite3_column_double(hits.handle(), 1), sqlite3_column_int64(hits.handle(), 0)});
  }
  std::make_heap(heap.begin(), heap.end(), [](const IndexHit& a, const IndexHit& b) { return a.score > b.score; });
  return heap;
}

// A key of a page's last row (HitRows) in its parts: the bm25 and the
// parameters ?5 to ?8 of kScoreGroupAfterByMapSql.
struct HitKey {
  double bm25 = 0;
  std::vector<SqlValue> after;
};

std::optional<HitKey> read_hit_key(const ListingKey& key) {
  if (key.size() != 5) return std::nullopt;
  const auto* bm25 = std::get_if<double>(&key[0].storage());
  if (bm25 == nullptr || std::isnan(*bm25)) return std::nullopt;
  return HitKey{*bm25, {key[1], key[2], key[3], key[4]}};
}

// Rows of matching index rows, ordered by bm25 ascending, then by the
// asset's last_seen_at descending (then asset id, index row and location
// id), cut to the page: after `after` (a key HitRows made) when given and
// the keyword-index map can order the groups, else counted from the start.
Result<ListingPage> run_keyword_query(Connection& conn, const std::string& expression, const AssetPage& page,
                                      const std::optional<ListingKey>& after) {
  QV_TRY(std::vector<IndexHit> heap, index_hits_heap(conn, expression));
  // No match is common (a typo; the fallback answers it): it needs no group
  // statement.
  if (heap.empty()) return ListingPage{};
  // The map is used only when it is in step; otherwise, and should its
  // statement not prepare, the content table orders the groups.
  auto in_step = search_rowids_in_step(conn);
  // The statements are kept on the connection: a pooled one runs them on
  // every search, and preparing one costs about as much as a short run.
  bool map_statement = false;
  Statement* group = nullptr;
  if (in_step.ok() && *in_step) {
    auto by_map = conn.cached_statement(kScoreGroupByMapSql);
    if (by_map.ok()) {
      group = *by_map;
      map_statement = true;
    }
  }
  if (group == nullptr) {
    auto by_content = conn.cached_statement(kScoreGroupSql);
    if (!by_content.ok()) by_content = conn.cached_statement(kScoreGroupThroughIndexSql);
    if (!by_content.ok()) return fail(by_content.error());
    group = *by_content;
  }
  const ResetOnExit group_reset(*group);
  // Only the map orders a group's rows from a key on.
  const std::optional<HitKey> key = after && map_statement ? read_hit_key(*after) : std::nullopt;
  HitRows rows(key ? 0 : static_cast<std::uint64_t>(page.offset), static_cast<std::uint64_t>(page.limit));
  const auto lowest_on_top = [](const IndexHit& a, const IndexHit& b) { return a.score > b.score; };
  // Asked for only when a group is larger than a batch: the walk cannot pay
  // below that, and the query costs about as much as a small group.
  std::optional<std::int64_t> catalogue_size;
  const auto map_walk_pays = [&](std::uint64_t group_size) -> Result<bool> {
    const std::uint64_t needed = rows.needed();
    if (group_size <= needed + kSpareGroupRows) return false;
    if (!catalogue_size) {
      QV_TRY(catalogue_size, highest_map_rowid(conn));
    }
    return static_cast<double>(group_size) * static_cast<double>(group_size) * kMapWalkFactor >
           static_cast<double>(needed) * static_cast<double>(*catalogue_size);
  };

  std::vector<std::int64_t> group_rowids;
  std::string json;
  const auto group_json = [&]() -> const std::string& {
    // In rowid order the look-ups of the stored asset ids walk the content
    // table (or the map) forwards; the order of the rows in the result does
    // not depend on it.
    std::sort(group_rowids.begin(), group_rowids.end());
    json = "[";
    for (std::size_t i = 0; i < group_rowids.size(); ++i) {
      if (i > 0) json += ',';
      json += std::to_string(group_rowids[i]);
    }
    json += ']';
    return json;
  };

  if (key) {
    // The groups before the key's were on earlier pages: they are dropped
    // unread. The key's group is read from the key on, by the map's walk
    // from there or by its statement with the key as a bound.
    while (!heap.empty() && heap.front().score < key->bm25) {
      std::pop_heap(heap.begin(), heap.end(), lowest_on_top);
      heap.pop_back();
    }
    while (!heap.empty() && heap.front().score == key->bm25) {
      std::pop_heap(heap.begin(), heap.end(), lowest_on_top);
      group_rowids.push_back(heap.back().rowid);
      heap.pop_back();
    }
    if (!group_rowids.empty()) {
      QV_TRY(Statement * group_after, conn.cached_statement(kScoreGroupAfterByMapSql));
      const ResetOnExit after_reset(*group_after);
      QV_TRY(bool walk, map_walk_pays(group_rowids.size()));
      if (walk) {
        QV_TRY_STATUS(
            append_score_group_by_map_walk(conn, *group_after, group_rowids, key->bm25, rows, &key->after));
      } else {
        QV_TRY_STATUS(append_score_group(*group_after, group_json(), group_rowids.size(), key->bm25, rows,
                                         kSpareWalkRows, &key->after));
      }
      group_rowids.clear();
    }
  }

  // The rows the current group yields, when counting them pays: always
  // with the counts of one pass, read on the first group a deep jump passes;
  // else by the group's statement for a group no larger than what is left
  // to skip, which is most likely wholly before the page (counting its rows
  // costs a fraction of joining them; the count is wasted at most once a
  // page, on a group that reaches into the page).
  std::optional<KeywordRowCounts> row_counts;
  bool row_counts_weighed = false;
  const auto count_group_rows = [&]() -> Result<std::optional<std::uint64_t>> {
    if (!row_counts_weighed) {
      row_counts_weighed = true;
      if (!catalogue_size) {
        QV_TRY(catalogue_size, highest_map_rowid(conn));
      }
      if (static_cast<double>(rows.to_skip()) * kCountPassFactor > static_cast<double>(*catalogue_size)) {
        // Should the pass fail (an index it names is missing), the groups
        // are counted one by one as for a shallow jump.
        auto read = KeywordRowCounts::read(conn);
        if (read.ok()) row_counts = std::move(*read);
      }
    }
    if (row_counts) {
      std::uint64_t count = 0;
      for (std::int64_t rowid : group_rowids) count += row_counts->rows_of(rowid);
      return std::optional<std::uint64_t>(count);
    }
    if (group_rowids.size() > rows.to_skip()) return std::optional<std::uint64_t>();
    QV_TRY(Statement * count_statement, conn.cached_statement(kScoreGroupRowsByMapSql));
    const ResetOnExit count_reset(*count_statement);
    QV_TRY_STATUS(count_statement->bind_all({group_json()}));
    QV_TRY(bool has_count, count_statement->step());
    return std::optional<std::uint64_t>(
        has_count ? static_cast<std::uint64_t>(sqlite3_column_int64(count_statement->handle(), 0)) : 0);
  };

  std::optional<double> group_score;
  while (!rows.full()) {
    const bool has_hit = !heap.empty();
    std::optional<double> score;
    std::int64_t rowid = 0;
    if (has_hit) {
      std::pop_heap(heap.begin(), heap.end(), lowest_on_top);
      score = heap.back().score;
      rowid = heap.back().rowid;
      heap.pop_back();
    }
    if (group_score && score != group_score) {
      // The map's walk needs neither the order nor the JSON text.
      const std::uint64_t group_size = group_rowids.size();
      bool done = false;
      if (map_statement && rows.to_skip() > 0) {
        QV_TRY(std::optional<std::uint64_t> count, count_group_rows());
        if (count && *count <= rows.to_skip()) {
          rows.pass(*count);
          done = true;
        }
      }
      if (!done && map_statement) {
        QV_TRY(bool walk, map_walk_pays(group_size));
        if (walk) {
          QV_TRY_STATUS(append_score_group_by_map_walk(conn, *group, group_rowids, *group_score, rows, nullptr,
                                                       row_counts ? &*row_counts : nullptr));
          done = true;
        } else if (row_counts && rows.to_skip() > 0) {
          // The page starts inside this group: its rows before the page are
          // passed by their counts, in the group's order.
          QV_TRY_STATUS(
              append_score_group_in_map_order(conn, *group, group_json(), *group_score, rows, *row_counts));
          done = true;
        }
      } else if (!done && group_size > rows.needed() + kSpareGroupRows) {
        if (!catalogue_size) {
          QV_TRY(catalogue_size, query_value<std::int64_t>(conn, "SELECT COALESCE(MAX(rowid), 0) FROM assets"));
        }
        if (walk_pays(group_size, rows.needed(), *catalogue_size)) {
          QV_TRY(done, append_score_group_by_walk(conn, *group, group_json(), group_size, *group_score, rows));
        }
      }
      if (!done) {
        QV_TRY_STATUS(append_score_group(*group, group_json(), group_size, *group_score, rows,
                                         map_statement ? kSpareWalkRows : kSpareGroupRows));
      }
      group_score.reset();
      group_rowids.clear();
    }
    if (!has_hit) break;
    if (!group_score) group_score = score;
    group_rowids.push_back(rowid);
  }
  return std::move(rows).page();
}

bool is_term_character(char32_t c) { return c == U'_' || is_alphabetic(c) || is_numeric_nd_nl_no(c); }

// The connection's LIKE pattern limit in bytes (SQLite's default is 50,000).
std::size_t like_pattern_limit(Connection& conn) {
  const int limit = sqlite3_limit(conn.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  return limit > 0 ? static_cast<std::size_t>(limit) : 0;
}

}  // namespace

std::string normalize_keyword_query(std::string_view query) { return to_lower_full(trim_white_space(query)); }

std::string build_match_expression(std::string_view normalized_query) {
  std::string expression;
  std::string piece;
  std::size_t terms = 0;
  auto finish_piece = [&] {
    if (piece.empty() || terms == kMaxKeywordTerms) {
      piece.clear();
      return;
    }
    if (!expression.empty()) expression += ' ';
    expression += piece;
    expression += '*';
    ++terms;
    piece.clear();
  };
  for (const Utf8Char& c : Utf8Chars(normalized_query)) {
    if (c.valid && is_white_space(c.code_point)) {
      finish_piece();
    } else if (c.valid && is_term_character(c.code_point)) {
      piece.append(normalized_query.substr(c.offset, c.length));
    }
  }
  finish_piece();
  return expression;
}

std::string make_fallback_pattern(std::string_view normalized_query, std::size_t max_pattern_bytes) {
  std::string body;
  body.reserve(normalized_query.size() + 8);
  for (char c : normalized_query) {
    if (c == '%') body += '\\';
    body += c;
  }
  if (body.size() + 2 > max_pattern_bytes) {
    // Cut at a unit LIKE reads as one: a whole UTF-8 character, or a
    // backslash together with the character it escapes.
    const std::size_t budget = max_pattern_bytes >= 2 ? max_pattern_bytes - 2 : 0;
    std::size_t keep = 0;
    Utf8Chars chars(body);
    for (auto it = chars.begin(); it != chars.end(); ++it) {
      std::size_t end = it->offset + it->length;
      if (body[it->offset] == '\\') {
        auto next = it;
        ++next;
        if (next != chars.end()) {
          end = next->offset + next->length;
          it = next;
        }
      }
      if (end > budget) break;
      keep = end;
    }
    body.resize(keep);
  }
  return "%" + body + "%";
}

namespace {

// Both forms on an open connection; the listings through `positions` when given.
Result<std::vector<AssetResult>> search_assets_by_keyword(Connection& conn, ListingPositions* positions,
                                                          std::string_view query, std::optional<std::int64_t> limit,
                                                          std::optional<std::int64_t> offset) {
  const AssetPage page = bound_asset_page(limit, offset);
  auto listing = [&](const std::optional<std::string>& pattern) {
    return positions ? list_assets(conn, *positions, page.limit, page.offset, pattern)
                     : list_assets(conn, page.limit, page.offset, pattern);
  };
  const std::string normalized = normalize_keyword_query(query);
  if (normalized.empty()) return listing(std::nullopt);

  const std::string expression = build_match_expression(normalized);
  if (!expression.empty()) {
    const auto read = [&](const std::optional<ListingKey>& after) {
      return run_keyword_query(conn, expression, page, after);
    };
    auto hits = [&]() -> Result<std::vector<AssetResult>> {
      if (positions) return positions->read_page(conn, "match " + expression, page.limit, page.offset, read);
      QV_TRY(ListingPage counted, read(std::nullopt));
      return std::move(counted.rows);
    }();
    // Any failure of this one query (an expression FTS5 cannot parse, a
    // row that cannot be read) is deliberately not reported: the fallback
    // answers instead.
    if (hits.ok() && !hits->empty()) return hits;
  }
  return listing(make_fallback_pattern(normalized, like_pattern_limit(conn)));
}

}  // namespace

Result<std::vector<AssetResult>> search_assets_by_keyword(Connection& conn, std::string_view query,
                                                          std::optional<std::int64_t> limit,
                                                          std::optional<std::int64_t> offset) {
  return search_assets_by_keyword(conn, nullptr, query, limit, offset);
}

Result<std::vector<AssetResult>> search_assets_by_keyword(Connection& conn, ListingPositions& positions,
                                                          std::string_view query, std::optional<std::int64_t> limit,
                                                          std::optional<std::int64_t> offset) {
  return search_assets_by_keyword(conn, &positions, query, limit, offset);
}

Result<std::vector<AssetResult>> search_assets_by_keyword(const std::filesystem::path& catalogue_path,
                                                          std::string_view query, std::optional<std::int64_t> limit,
                                                          std::optional<std::int64_t> offset) {
  QV_TRY(Connection conn, open_connection(catalogue_path));
  return search_assets_by_keyword(conn, query, limit, offset);
}

}  // namespace qv::catalogue
