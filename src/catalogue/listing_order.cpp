// The plain listing's order read from the indexes; see listing_order.h.
#include "catalogue/listing_order.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "catalogue/query.h"
#include "catalogue/statement.h"

namespace qv::catalogue {
namespace {

// Each pass names its index so that it reads one index from end to end
// whatever statistics the catalogue holds, and asks for that index's own
// order, which SQLite then gives without sorting.
constexpr std::string_view kActiveLibrariesSql = "SELECT id FROM libraries WHERE status = 'active'";
constexpr std::string_view kLibraryLocationsSql =
    "SELECT asset_id, rowid FROM asset_locations INDEXED BY idx_asset_locations_current_library_asset"
    " WHERE is_current = 1 AND library_id = ?1 ORDER BY asset_id, rowid";
constexpr std::string_view kAssetIdsSql =
    "SELECT id, rowid FROM assets INDEXED BY sqlite_autoindex_assets_1 ORDER BY id";
constexpr std::string_view kAssetsInStatusOrderSql =
    "SELECT status, last_seen_at, rowid FROM assets INDEXED BY idx_assets_status_last_seen"
    " ORDER BY status, last_seen_at DESC, rowid";

std::string_view order_text(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return {text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

bool order_is_text(sqlite3_stmt* stmt, int column) { return sqlite3_column_type(stmt, column) == SQLITE_TEXT; }

// Asset ids kept in one buffer: a catalogue's worth of small strings.
struct OrderIdArena {
  std::string bytes;
  struct Id {
    std::size_t offset = 0;
    std::size_t size = 0;
    std::int64_t rowid = 0;  // the location's
  };
  std::vector<Id> ids;

  std::string_view view(const Id& id) const { return std::string_view(bytes).substr(id.offset, id.size); }
};

// The qualifying locations of each asset rowid, in location rowid order:
// counted into one array by rowid where the rowids are dense (as SQLite
// gives them), else sorted and searched.
class AssetLocations {
 public:
  AssetLocations(std::vector<std::pair<std::int64_t, std::int64_t>> pairs, std::int64_t max_asset)
      : size_(pairs.size()) {
    const auto count = static_cast<std::int64_t>(pairs.size());
    if (max_asset >= 0 && max_asset <= 4 * count + 1024) {
      starts_.assign(static_cast<std::size_t>(max_asset) + 2, 0);
      for (const auto& [asset, location] : pairs) {
        if (asset >= 0) ++starts_[static_cast<std::size_t>(asset) + 1];
        else dense_ = false;
      }
    } else {
      dense_ = false;
    }
    if (!dense_) {
      starts_.clear();
      std::sort(pairs.begin(), pairs.end());
      sorted_ = std::move(pairs);
      return;
    }
    for (std::size_t i = 1; i < starts_.size(); ++i) starts_[i] += starts_[i - 1];
    locations_.resize(pairs.size());
    std::vector<std::uint32_t> filled(starts_.begin(), starts_.end() - 1);
    for (const auto& [asset, location] : pairs) locations_[filled[static_cast<std::size_t>(asset)]++] = location;
    for (std::size_t asset = 0; asset + 1 < starts_.size(); ++asset) {
      if (starts_[asset + 1] - starts_[asset] > 1) {
        std::sort(locations_.begin() + starts_[asset], locations_.begin() + starts_[asset + 1]);
      }
    }
  }

  std::size_t size() const { return size_; }

  std::span<const std::int64_t> of(std::int64_t asset) const {
    if (dense_) {
      if (asset < 0 || static_cast<std::size_t>(asset) + 1 >= starts_.size()) return {};
      const auto a = static_cast<std::size_t>(asset);
      return std::span<const std::int64_t>(locations_).subspan(starts_[a], starts_[a + 1] - starts_[a]);
    }
    auto first = std::lower_bound(sorted_.begin(), sorted_.end(),
                                  std::pair<std::int64_t, std::int64_t>(asset, std::numeric_limits<std::int64_t>::min()));
    auto last = first;
    while (last != sorted_.end() && last->first == asset) ++last;
    scratch_.clear();
    for (auto it = first; it != last; ++it) scratch_.push_back(it->second);
    return scratch_;
  }

 private:
  std::size_t size_ = 0;
  bool dense_ = true;
  std::vector<std::uint32_t> starts_;
  std::vector<std::int64_t> locations_;
  std::vector<std::pair<std::int64_t, std::int64_t>> sorted_;
  mutable std::vector<std::int64_t> scratch_;
};

bool order_hidden_status(std::string_view status) {
  return status == "deleted" || status == "missing" || status == "removed";
}

}  // namespace

Result<std::shared_ptr<const PlainListingOrder>> PlainListingOrder::read(Connection& conn) {
  const std::shared_ptr<const PlainListingOrder> unplaceable;

  // The current locations in active libraries, by asset id then rowid (each
  // library's are in that order already; the runs are merged).
  QV_TRY(auto libraries, query_rows(conn, kActiveLibrariesSql, {}, [](Row& row) { return row.get<std::string>(0); }));
  OrderIdArena locations;
  std::vector<std::size_t> runs = {0};
  for (const std::string& library : libraries) {
    QV_TRY(Statement stmt, prepare_bound(conn, kLibraryLocationsSql, {library}));
    for (;;) {
      QV_TRY(bool has_row, stmt.step());
      if (!has_row) break;
      sqlite3_stmt* raw = stmt.handle();
      if (!order_is_text(raw, 0)) return unplaceable;
      const std::string_view id = order_text(raw, 0);
      locations.ids.push_back({locations.bytes.size(), id.size(), sqlite3_column_int64(raw, 1)});
      locations.bytes.append(id);
    }
    runs.push_back(locations.ids.size());
  }
  auto by_asset = [&](const OrderIdArena::Id& a, const OrderIdArena::Id& b) {
    const int order = locations.view(a).compare(locations.view(b));
    return order != 0 ? order < 0 : a.rowid < b.rowid;
  };
  for (std::size_t run = 2; run < runs.size(); ++run) {
    std::inplace_merge(locations.ids.begin(), locations.ids.begin() + static_cast<std::ptrdiff_t>(runs[run - 1]),
                       locations.ids.begin() + static_cast<std::ptrdiff_t>(runs[run]), by_asset);
  }

  // Each location's asset rowid, from the asset ids in the same order.
  std::vector<std::pair<std::int64_t, std::int64_t>> asset_locations;  // (asset rowid, location rowid)
  asset_locations.reserve(locations.ids.size());
  std::int64_t max_asset = 0;
  {
    QV_TRY(Statement stmt, prepare_bound(conn, kAssetIdsSql, {}));
    std::size_t next = 0;
    while (next < locations.ids.size()) {
      QV_TRY(bool has_row, stmt.step());
      if (!has_row) break;
      sqlite3_stmt* raw = stmt.handle();
      if (!order_is_text(raw, 0)) return unplaceable;
      const std::string_view id = order_text(raw, 0);
      while (next < locations.ids.size() && locations.view(locations.ids[next]) < id) ++next;
      const std::int64_t asset = sqlite3_column_int64(raw, 1);
      for (; next < locations.ids.size() && locations.view(locations.ids[next]) == id; ++next) {
        asset_locations.emplace_back(asset, locations.ids[next].rowid);
        max_asset = std::max(max_asset, asset);
      }
    }
  }
  locations = {};
  const AssetLocations by_rowid(std::move(asset_locations), max_asset);

  // The visible assets in the status index's order: the "discovered" ones
  // are already in the listing's order; the others are put in it below.
  auto made = std::make_shared<PlainListingOrder>();
  PlainListingOrder& order = *made;
  order.rows_.reserve(by_rowid.size());
  std::vector<Entry> others;
  {
    QV_TRY(Statement stmt, prepare_bound(conn, kAssetsInStatusOrderSql, {}));
    for (;;) {
      QV_TRY(bool has_row, stmt.step());
      if (!has_row) break;
      sqlite3_stmt* raw = stmt.handle();
      if (!order_is_text(raw, 0) || !order_is_text(raw, 1)) return unplaceable;
      const std::int64_t asset = sqlite3_column_int64(raw, 2);
      const std::span<const std::int64_t> at = by_rowid.of(asset);
      if (at.empty()) continue;
      const std::string_view status = order_text(raw, 0);
      if (order_hidden_status(status)) continue;
      const std::string_view seen = order_text(raw, 1);
      if (order.seens_.empty() || order.seens_.back() != seen) order.seens_.emplace_back(seen);
      const auto seen_index = static_cast<std::uint32_t>(order.seens_.size() - 1);
      const bool discovered = status == "discovered";
      for (const std::int64_t location : at) {
        (discovered ? order.rows_ : others).push_back({seen_index, discovered, asset, location});
      }
    }
  }
  if (others.empty()) return std::shared_ptr<const PlainListingOrder>(std::move(made));

  // The other statuses come in status order; newest first, a tie keeps it.
  // On a tie with "discovered" rows, those come first.
  auto newer = [&](const Entry& a, const Entry& b) { return order.seens_[a.seen] > order.seens_[b.seen]; };
  std::stable_sort(others.begin(), others.end(), newer);
  std::vector<Entry> merged;
  merged.reserve(order.rows_.size() + others.size());
  std::merge(order.rows_.begin(), order.rows_.end(), others.begin(), others.end(), std::back_inserter(merged),
             [&](const Entry& other, const Entry& discovered) { return newer(other, discovered); });
  order.rows_ = std::move(merged);
  return std::shared_ptr<const PlainListingOrder>(std::move(made));
}

std::optional<ListingStart> PlainListingOrder::start_of(std::int64_t offset) const {
  if (offset <= 0 || rows_.empty()) return std::nullopt;
  std::size_t last = std::min<std::uint64_t>(static_cast<std::uint64_t>(offset), rows_.size()) - 1;
  while (!rows_[last].continuable) {
    if (last == 0) return std::nullopt;
    --last;
  }
  const Entry& row = rows_[last];
  ListingStart start;
  start.after = ListingKey{seens_[row.seen], row.asset, row.location};
  start.skip = offset - 1 - static_cast<std::int64_t>(last);
  return start;
}

}  // namespace qv::catalogue
