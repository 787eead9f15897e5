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
// The library is fixed by equality, so one index range yields its locations already by asset id. A
// single query over several libraries would need a sort; `read` merges the per-library runs
// instead.
constexpr std::string_view kLibraryLocationsSql =
    "SELECT asset_id, rowid FROM asset_locations INDEXED BY idx_asset_locations_current_library_asset"
    " WHERE is_current = 1 AND library_id = ?1 ORDER BY asset_id, rowid";
// `read` walks these ids beside the locations comparing raw bytes, so both queries must yield ids
// in byte order. The index is one SQLite names itself, numbered by the table's constraints; if the
// name no longer exists, the statement fails to prepare.
constexpr std::string_view kAssetIdsSql =
    "SELECT id, rowid FROM assets INDEXED BY sqlite_autoindex_assets_1 ORDER BY id";
constexpr std::string_view kAssetsInStatusOrderSql =
    "SELECT status, last_seen_at, rowid FROM assets INDEXED BY idx_assets_status_last_seen"
    " ORDER BY status, last_seen_at DESC, rowid";
// One changed asset read again: its row, then its rows in the listing
// (current locations in active libraries, as the listing joins them).
constexpr std::string_view kAssetByIdSql = "SELECT status, last_seen_at, rowid FROM assets WHERE id = ?1";
// CROSS JOIN keeps SQLite from swapping the tables, so the look-up starts from the one asset's
// locations.
constexpr std::string_view kListedLocationsSql =
    "SELECT l.rowid FROM asset_locations l INDEXED BY idx_asset_locations_asset_current"
    " CROSS JOIN libraries lib ON lib.id = l.library_id"
    " WHERE l.asset_id = ?1 AND l.is_current = 1 AND lib.status = 'active' ORDER BY l.rowid";


// The view points into SQLite's memory and lasts only until the statement is stepped or reset;
// copy it to keep it. The text is fetched before the byte count so that the count is that of the
// UTF-8 form. NULL gives an empty view.
std::string_view order_text(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return {text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

// Ask this before `order_text`: once SQLite has converted a column, its reported type can no
// longer be relied on.
bool order_is_text(sqlite3_stmt* stmt, int column) { return sqlite3_column_type(stmt, column) == SQLITE_TEXT; }

// Asset ids kept in one buffer: a catalogue's worth of small strings.
struct OrderIdArena {
  std::string bytes;
  // Offsets rather than views, because `bytes` moves when it grows.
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
  // A counting sort. With pairs (2,50), (0,7), (2,40) and `max_asset` 2, the counts are [0,1,0,2]
  // and their running sums [0,1,1,3]. Filling gives [7,50,40], and sorting asset 2's slice gives
  // [7,40,50], so `of(2)` is the two entries from position 1. `max_asset` must be no less than any
  // asset rowid in `pairs`, or the counting writes past the array.
  AssetLocations(std::vector<std::pair<std::int64_t, std::int64_t>> pairs, std::int64_t max_asset)
      : size_(pairs.size()) {
    const auto count = static_cast<std::int64_t>(pairs.size());
    // Bounds the counting array by the number of locations: 1,000 pairs allow rowids up to 5,024.
    // A few locations with huge rowids take the sorted form instead.
    if (max_asset >= 0 && max_asset <= 4 * count + 1024) {
      starts_.assign(static_cast<std::size_t>(max_asset) + 2, 0);
      for (const auto& [asset, location] : pairs) {
        // Counted one slot late, so that after the running sum `starts_[a]` is where asset a
        // begins and `starts_[a + 1]` where it ends. A negative rowid has no slot and sends the
        // whole set to the sorted form.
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
    // The next free position of each asset; a copy, since `starts_` must keep the slice bounds.
    std::vector<std::uint32_t> filled(starts_.begin(), starts_.end() - 1);
    for (const auto& [asset, location] : pairs) locations_[filled[static_cast<std::size_t>(asset)]++] = location;
    for (std::size_t asset = 0; asset + 1 < starts_.size(); ++asset) {
      if (starts_[asset + 1] - starts_[asset] > 1) {
        std::sort(locations_.begin() + starts_[asset], locations_.begin() + starts_[asset + 1]);
      }
    }
  }

  std::size_t size() const { return size_; }

  // Empty for an asset without qualifying locations. In the sorted form the span points into
  // `scratch_`, which the next call overwrites: use one result before asking for another, and do
  // not share the object between threads.
  std::span<const std::int64_t> of(std::int64_t asset) const {
    if (dense_) {
      if (asset < 0 || static_cast<std::size_t>(asset) + 1 >= starts_.size()) return {};
      const auto a = static_cast<std::size_t>(asset);
      return std::span<const std::int64_t>(locations_).subspan(starts_[a], starts_[a + 1] - starts_[a]);
    }
    // The smallest possible location makes the search land on the asset's first pair.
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

// `read` and `patched` must both drop the same statuses, or a patched table would differ from one
// read afresh.
bool order_hidden_status(std::string_view status) {
  return status == "deleted" || status == "missing" || status == "removed";
}

}  // namespace

// Sorted here because the query promises no order and `assets_to_patch` compares two such lists
// element by element.
Result<std::vector<std::string>> active_library_ids(Connection& conn) {
  QV_TRY(auto libraries, query_rows(conn, kActiveLibrariesSql, {}, [](Row& row) { return row.get<std::string>(0); }));
  std::sort(libraries.begin(), libraries.end());
  return libraries;
}

Result<std::optional<std::vector<std::string>>> assets_to_patch(Connection& conn,
                                                                const std::vector<ListingOrderChange>& changes,
                                                                const std::vector<std::string>& libraries) {
  // An absent list inside a successful result, so callers can tell "read it all again" from a
  // failed query.
  const std::optional<std::vector<std::string>> read_again;
  std::vector<std::string> ids;
  for (const ListingOrderChange& change : changes) {
    if (change.wide) return read_again;
    ids.insert(ids.end(), change.asset_ids.begin(), change.asset_ids.end());
    // Stops collecting early while leaving room for repeats: 5,000 ids of which 4,000 are distinct
    // still pass, but more than 8,192 give up however many repeat.
    if (ids.size() > 2 * kMaxPatchedOrderAssets) return read_again;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > kMaxPatchedOrderAssets) return read_again;
  QV_TRY(auto active, active_library_ids(conn));
  // A library that became active or inactive adds or drops rows of assets that `changes` need not
  // name.
  if (active != libraries) return read_again;
  return std::optional<std::vector<std::string>>(std::move(ids));
}

// `starts_` holds one bound more than there are strings: adding "ab" to an empty buffer makes it
// {0, 2} and returns 0. Texts are not looked up first, so equal texts can have different indexes.
std::uint32_t OrderStrings::add(std::string_view text) {
  bytes_.append(text);
  starts_.push_back(bytes_.size());
  return static_cast<std::uint32_t>(starts_.size() - 2);
}

// Equal indexes mean equal text, but different indexes may too, since `patched` appends times
// without looking for them; hence the text comparison, which falls through on a tie. Times compare
// in reverse to put the newest first.
bool PlainListingOrder::listed_before(const Entry& a, const Entry& b) const {
  if (a.seen != b.seen) {
    const int order = seens_.at(a.seen).compare(seens_.at(b.seen));
    if (order != 0) return order > 0;
  }
  if (a.continuable != b.continuable) return a.continuable;
  // Both rows have the same `continuable` here. Status is skipped for "discovered" rows because
  // their index 0 is a placeholder that may name another status or none.
  if (!a.continuable && a.status != b.status) {
    const int order = statuses_.at(a.status).compare(statuses_.at(b.status));
    if (order != 0) return order < 0;
  }
  if (a.asset != b.asset) return a.asset < b.asset;
  return a.location < b.location;
}

// Indexes follow first appearance, not status order, so `listed_before` compares the texts. The
// cast would wrap past 65,536 statuses; callers check the count right after and give up before
// that.
std::uint16_t PlainListingOrder::status_index(std::string_view status) {
  for (std::uint32_t i = 0; i < statuses_.size(); ++i) {
    if (statuses_.at(i) == status) return static_cast<std::uint16_t>(i);
  }
  return static_cast<std::uint16_t>(statuses_.add(status));
}

// Three passes joined in memory: locations by asset id, asset ids to turn those into rowids, then
// assets in status order to place the rows. All must see one snapshot, or rowids from one pass
// would not match the next. A null table with no error means that a value was not text.
Result<std::shared_ptr<const PlainListingOrder>> PlainListingOrder::read(Connection& conn) {
  const std::shared_ptr<const PlainListingOrder> unplaceable;

  // The current locations in active libraries, by asset id then rowid (each
  // library's are in that order already; the runs are merged).
  QV_TRY(auto libraries, active_library_ids(conn));
  OrderIdArena locations;
  // The bounds of each library's run: libraries with 3 and 2 locations give {0, 3, 5}.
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
  // The same order as each run's query, as the in-place merge requires.
  auto by_asset = [&](const OrderIdArena::Id& a, const OrderIdArena::Id& b) {
    const int order = locations.view(a).compare(locations.view(b));
    return order != 0 ? order < 0 : a.rowid < b.rowid;
  };
  // Starts at 2 because the first run is already in order. For {0, 3, 5} it merges [0,3) with
  // [3,5); with one library or none it does nothing.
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
    // Both sides are in id order, so one step forward through each suffices. For locations a, a, c
    // and assets a, b, c, asset a takes two locations, b none and c one. Locations whose asset
    // does not exist are passed over.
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
  order.libraries_ = std::move(libraries);
  order.rows_.reserve(by_rowid.size());
  std::vector<Entry> others;
  std::optional<std::uint32_t> last_seen;
  {
    QV_TRY(Statement stmt, prepare_bound(conn, kAssetsInStatusOrderSql, {}));
    for (;;) {
      QV_TRY(bool has_row, stmt.step());
      if (!has_row) break;
      sqlite3_stmt* raw = stmt.handle();
      // Checked before the row is filtered, so even an asset outside the listing gives up the
      // table if its status or time is not text.
      if (!order_is_text(raw, 0) || !order_is_text(raw, 1)) return unplaceable;
      const std::int64_t asset = sqlite3_column_int64(raw, 2);
      const std::span<const std::int64_t> at = by_rowid.of(asset);
      if (at.empty()) continue;
      const std::string_view status = order_text(raw, 0);
      if (order_hidden_status(status)) continue;
      const std::string_view seen = order_text(raw, 1);
      // Neighbouring rows with the same time share one stored string; only the last one is
      // compared.
      if (!last_seen || order.seens_.at(*last_seen) != seen) last_seen = order.seens_.add(seen);
      const bool discovered = status == "discovered";
      const std::uint16_t status_at = discovered ? 0 : order.status_index(status);
      if (order.statuses_.size() > UINT16_MAX) return unplaceable;
      // "discovered" rows arrive newest first, then by asset and location rowid, which is already
      // the listing's order. The others restart at the newest time with each status, so they are
      // collected apart and sorted.
      for (const std::int64_t location : at) {
        (discovered ? order.rows_ : others).push_back({*last_seen, status_at, discovered, asset, location});
      }
    }
  }
  if (others.empty()) return std::shared_ptr<const PlainListingOrder>(std::move(made));

  // The other statuses came in status order; they are put in the listing's.
  merge_into_order(order.rows_, std::move(others),
                   [&](const Entry& a, const Entry& b) { return order.listed_before(a, b); });
  return std::shared_ptr<const PlainListingOrder>(std::move(made));
}

Result<std::shared_ptr<const ListingOrderTable>> PlainListingOrder::patched(
    Connection& conn, const std::vector<ListingOrderChange>& changes) const {
  const std::shared_ptr<const ListingOrderTable> read_again;
  QV_TRY(auto patching, assets_to_patch(conn, changes, libraries_));
  if (!patching) return read_again;
  const std::vector<std::string>& ids = *patching;
  // An asset deleted since the table was read has no row left to give its rowid, so the rowids
  // recorded with the changes are taken out as well.
  std::vector<std::int64_t> removed;
  for (const ListingOrderChange& change : changes) {
    removed.insert(removed.end(), change.asset_rowids.begin(), change.asset_rowids.end());
  }

  // The shared table stays as it is. Strings are only appended to the copy, so the indexes in the
  // rows it keeps remain valid.
  auto made = std::make_shared<PlainListingOrder>(*this);
  PlainListingOrder& order = *made;
  std::vector<Entry> added;
  QV_TRY(Statement asset_row, Statement::prepare(conn, kAssetByIdSql));
  QV_TRY(Statement listed, Statement::prepare(conn, kListedLocationsSql));
  for (const std::string& id : ids) {
    QV_TRY_STATUS(asset_row.bind_all({id}));
    QV_TRY(bool found, asset_row.step());
    if (found) {
      sqlite3_stmt* raw = asset_row.handle();
      if (!order_is_text(raw, 0) || !order_is_text(raw, 1)) return read_again;
      const std::int64_t asset = sqlite3_column_int64(raw, 2);
      // Taken out even when its status is now hidden or it has no listed location: such an asset
      // simply gets no new rows.
      removed.push_back(asset);
      const std::string_view status = order_text(raw, 0);
      if (!order_hidden_status(status)) {
        QV_TRY_STATUS(listed.bind_all({id}));
        std::optional<std::uint32_t> seen;
        const bool discovered = status == "discovered";
        const std::uint16_t status_at = discovered ? 0 : order.status_index(status);
        if (order.statuses_.size() > UINT16_MAX) return read_again;
        for (;;) {
          QV_TRY(bool has_row, listed.step());
          if (!has_row) break;
          // `raw` still stands on the asset's row, as `asset_row` is reset only at the end of the
          // turn. Waiting for a first location avoids storing a time that no row uses.
          if (!seen) seen = order.seens_.add(order_text(raw, 1));
          added.push_back({*seen, status_at, discovered, asset, sqlite3_column_int64(listed.handle(), 0)});
        }
        listed.reset();
      }
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    asset_row.reset();
  }

  // Sorted for the binary search; repeats do no harm. Erasing keeps the remaining rows in order,
  // which the merge relies on.
  std::sort(removed.begin(), removed.end());
  std::erase_if(order.rows_,
                [&](const Entry& row) { return std::binary_search(removed.begin(), removed.end(), row.asset); });
  merge_into_order(order.rows_, std::move(added),
                   [&](const Entry& a, const Entry& b) { return order.listed_before(a, b); });
  return std::shared_ptr<const ListingOrderTable>(std::move(made));
}

std::vector<std::string> PlainListingOrder::keys() const {
  std::vector<std::string> keys;
  keys.reserve(rows_.size());
  for (const Entry& row : rows_) {
    keys.push_back(std::string(seens_.at(row.seen)) + " " + std::to_string(row.asset) + " " +
                   std::to_string(row.location) + (row.continuable ? " *" : ""));
  }
  return keys;
}

// With rows 0 to 2 continuable and 3 and 4 not, offset 5 begins looking at row 4, walks back to
// row 2 and skips 5 - 1 - 2 = 2 rows after it. Past the end, offset 50 of 10 continuable rows
// starts after row 9 and skips 40, so the page comes out empty.
std::optional<ListingStart> PlainListingOrder::start_of(std::int64_t offset) const {
  if (offset <= 0 || rows_.empty()) return std::nullopt;
  std::size_t last = std::min<std::uint64_t>(static_cast<std::uint64_t>(offset), rows_.size()) - 1;
  while (!rows_[last].continuable) {
    if (last == 0) return std::nullopt;
    --last;
  }
  const Entry& row = rows_[last];
  ListingStart start;
  start.after = ListingKey{std::string(seens_.at(row.seen)), row.asset, row.location};
  start.skip = offset - 1 - static_cast<std::int64_t>(last);
  return start;
}

}  // namespace qv::catalogue
