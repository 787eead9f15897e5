// Result rows per keyword-index row; see keyword_row_counts.h.
#include "catalogue/keyword_row_counts.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "catalogue/statement.h"

namespace qv::catalogue {
namespace {

// The active libraries, and the current locations of one of them in asset
// id order: the index holds is_current, library_id and asset_id, so each
// location costs a step and no look-up.
constexpr std::string_view kActiveLibrariesSql = "SELECT id FROM libraries WHERE status = 'active'";
constexpr std::string_view kLibraryLocationsSql =
    "SELECT asset_id FROM asset_locations INDEXED BY idx_asset_locations_current_library_asset"
    " WHERE is_current = 1 AND library_id = ?1 ORDER BY asset_id";

// The assets the visible-asset rule leaves out (status is never NULL).
constexpr std::string_view kHiddenAssetsSql =
    "SELECT id FROM assets INDEXED BY idx_assets_status_last_seen WHERE status IN ('deleted', 'missing', 'removed')";

// The map's entries in asset id order, from its asset index alone.
constexpr std::string_view kMapByAssetSql =
    "SELECT asset_id, fts_rowid FROM asset_search_rowids INDEXED BY asset_search_rowids_asset ORDER BY asset_id";

// Column `column` of the current row as text; valid until the next step.
std::string_view text_of(Statement& stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.handle(), column));
  return text == nullptr ? std::string_view{}
                         : std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), column)));
}

// One library's current locations, walked forwards in asset id order. Ids
// compare as SQLite's BINARY collation orders them: bytes, then length.
class LocationWalk {
 public:
  static Result<LocationWalk> start(Connection& conn, const std::string& library_id) {
    QV_TRY(Statement stmt, Statement::prepare(conn, kLibraryLocationsSql));
    QV_TRY_STATUS(stmt.bind_all({library_id}));
    LocationWalk walk(std::move(stmt));
    QV_TRY_STATUS(walk.advance());
    return walk;
  }

  // The locations of `asset_id`, passing every earlier one; the walk must
  // be asked in ascending order.
  Result<std::uint32_t> count(std::string_view asset_id) {
    while (has_row_ && current_ < asset_id) QV_TRY_STATUS(advance());
    std::uint32_t count = 0;
    while (has_row_ && current_ == asset_id) {
      ++count;
      QV_TRY_STATUS(advance());
    }
    return count;
  }

 private:
  explicit LocationWalk(Statement stmt) : stmt_(std::move(stmt)) {}
  Status advance() {
    QV_TRY(has_row_, stmt_.step());
    current_ = has_row_ ? text_of(stmt_, 0) : std::string_view{};
    return {};
  }

  Statement stmt_;
  bool has_row_ = false;
  std::string_view current_;  // the current row's asset id, until the next step
};

// Rowids spread wider than this many slots per map entry go to the hash
// table.
constexpr std::uint64_t kDenseSlotsPerEntry = 4;
constexpr std::uint64_t kDenseSlotsAlways = 1 << 16;

}  // namespace

// The map's entries and the libraries' locations meet in one merge of
// streams sorted by asset id: no row is looked up and no id hashed.
Result<KeywordRowCounts> KeywordRowCounts::read(Connection& conn) {
  std::vector<std::string> libraries;
  {
    QV_TRY(Statement * active, conn.cached_statement(kActiveLibrariesSql));
    const ResetOnExit reset(*active);
    for (;;) {
      QV_TRY(bool has_row, active->step());
      if (!has_row) break;
      libraries.emplace_back(text_of(*active, 0));
    }
  }
  std::vector<LocationWalk> walks;
  walks.reserve(libraries.size());
  for (const std::string& library : libraries) {
    QV_TRY(LocationWalk walk, LocationWalk::start(conn, library));
    walks.push_back(std::move(walk));
  }
  std::vector<std::string> hidden;
  {
    QV_TRY(Statement * hidden_assets, conn.cached_statement(kHiddenAssetsSql));
    const ResetOnExit reset(*hidden_assets);
    for (;;) {
      QV_TRY(bool has_row, hidden_assets->step());
      if (!has_row) break;
      hidden.emplace_back(text_of(*hidden_assets, 0));
    }
  }
  std::sort(hidden.begin(), hidden.end());
  auto next_hidden = hidden.begin();

  // The entries that yield rows, in asset id order.
  std::vector<std::pair<std::int64_t, std::uint32_t>> yielding;
  std::uint64_t entries = 0;
  std::int64_t lowest = 0;
  std::int64_t highest = 0;
  {
    QV_TRY(Statement * map, conn.cached_statement(kMapByAssetSql));
    const ResetOnExit reset(*map);
    std::string asset;  // the last asset met, with its rows
    std::uint32_t rows = 0;
    bool first = true;
    for (;;) {
      QV_TRY(bool has_row, map->step());
      if (!has_row) break;
      ++entries;
      const std::string_view asset_id = text_of(*map, 0);
      if (first || asset_id != asset) {
        first = false;
        asset.assign(asset_id);
        rows = 0;
        for (LocationWalk& walk : walks) {
          QV_TRY(std::uint32_t of_library, walk.count(asset));
          rows += of_library;
        }
        while (next_hidden != hidden.end() && std::string_view(*next_hidden) < std::string_view(asset)) ++next_hidden;
        if (next_hidden != hidden.end() && *next_hidden == asset) rows = 0;
      }
      if (rows == 0) continue;
      const std::int64_t rowid = sqlite3_column_int64(map->handle(), 1);
      lowest = yielding.empty() ? rowid : std::min(lowest, rowid);
      highest = yielding.empty() ? rowid : std::max(highest, rowid);
      yielding.emplace_back(rowid, rows);
    }
  }
  KeywordRowCounts counts;
  const bool dense = !yielding.empty() && lowest >= 0 &&
                     static_cast<std::uint64_t>(highest) < kDenseSlotsPerEntry * entries + kDenseSlotsAlways;
  if (dense) {
    counts.dense_.assign(static_cast<std::size_t>(highest) + 1, 0);
    for (const auto& [rowid, rows] : yielding) counts.dense_[static_cast<std::size_t>(rowid)] = rows;
  } else {
    counts.sparse_.reserve(yielding.size());
    for (const auto& [rowid, rows] : yielding) counts.sparse_.emplace(rowid, rows);
  }
  return counts;
}

std::uint64_t KeywordRowCounts::rows_of(std::int64_t rowid) const {
  if (!dense_.empty()) {
    return rowid >= 0 && static_cast<std::uint64_t>(rowid) < dense_.size() ? dense_[static_cast<std::size_t>(rowid)]
                                                                            : 0;
  }
  auto found = sparse_.find(rowid);
  return found == sparse_.end() ? 0 : found->second;
}

}  // namespace qv::catalogue
