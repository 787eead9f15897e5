// The substring listing's order table; see matching_order.h.
#include "catalogue/matching_order.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "catalogue/asset_rows.h"
#include "catalogue/statement.h"

namespace qv::catalogue {
namespace {

// Every visible row with the listing's own test (asset_listing.cpp), each
// asset's locations found through the asset; no order asked of SQLite: the
// table sorts its keys itself, exactly as the listing's ORDER BY compares
// text.
const std::string kMatchingRowsFrom =
    " FROM assets a CROSS JOIN asset_locations l INDEXED BY idx_asset_locations_asset_current ON l.asset_id = a.id"
    " CROSS JOIN libraries lib ON lib.id = l.library_id WHERE " +
    std::string(kVisibleAssetCondition) +
    " AND (lower(a.file_name) LIKE ?1 ESCAPE '\\' OR lower(l.path) LIKE ?1 ESCAPE '\\')";
const std::string kMatchingRowsSql = "SELECT a.last_seen_at, a.id, l.id" + kMatchingRowsFrom;
// The same rows narrowed to one asset. ?1 stays the pattern in both statements, and the columns
// keep their order, so add_rows can read either one.
const std::string kAssetMatchingRowsSql = "SELECT a.last_seen_at, a.id, l.id" + kMatchingRowsFrom + " AND a.id = ?2";

// Asked before the value is read as text, because reading converts a number in place and the type
// reported afterwards is no longer reliable. NULL fails this test too.
bool text_at(sqlite3_stmt* stmt, int column) { return sqlite3_column_type(stmt, column) == SQLITE_TEXT; }

// The view points into SQLite's own memory and ends with the statement's next step or reset. The
// text is fetched before its length, so the length counts the bytes of the UTF-8 form.
std::string_view text_of(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return {text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

}  // namespace

// Equal numbers skip the text comparison; different numbers are settled by the text itself, and
// equal text falls through to the next key. Times run descending and ids ascending: times "b", "a"
// list "b" first, while asset ids "b", "a" list "a" first.
bool MatchingListingOrder::listed_before(const Entry& a, const Entry& b) const {
  if (a.seen != b.seen) {
    const int order = seens_.at(a.seen).compare(seens_.at(b.seen));
    if (order != 0) return order > 0;
  }
  if (a.asset != b.asset) {
    const int order = ids_.at(a.asset).compare(ids_.at(b.asset));
    if (order != 0) return order < 0;
  }
  return ids_.at(a.location) < ids_.at(b.location);
}

// On false, the rows before the unplaceable one are already in `into` and their texts in the
// string tables, so both callers drop the whole table.
Result<bool> MatchingListingOrder::add_rows(Statement& stmt, std::vector<Entry>& into) {
  for (;;) {
    QV_TRY(bool has_row, stmt.step());
    if (!has_row) return true;
    sqlite3_stmt* raw = stmt.handle();
    if (!text_at(raw, 0) || !text_at(raw, 1) || !text_at(raw, 2)) return false;
    Entry entry;
    entry.seen = seens_.add(text_of(raw, 0));
    entry.asset = ids_.add(text_of(raw, 1));
    entry.location = ids_.add(text_of(raw, 2));
    into.push_back(entry);
  }
}

Result<std::shared_ptr<const MatchingListingOrder>> MatchingListingOrder::read(Connection& conn,
                                                                             const std::string& pattern) {
  auto made = std::make_shared<MatchingListingOrder>();
  MatchingListingOrder& order = *made;
  order.pattern_ = pattern;
  // Kept with the rows because patched hands this list to assets_to_patch; both reads belong in
  // one snapshot, or the list could describe other rows than these.
  QV_TRY(order.libraries_, active_library_ids(conn));
  QV_TRY(Statement rows, Statement::prepare(conn, kMatchingRowsSql));
  QV_TRY_STATUS(rows.bind_all({pattern}));
  QV_TRY(bool placeable, order.add_rows(rows, order.rows_));
  // A null table inside a successful result: values that cannot be placed are not reported as an
  // error.
  if (!placeable) return std::shared_ptr<const MatchingListingOrder>();
  std::sort(order.rows_.begin(), order.rows_.end(),
            [&](const Entry& a, const Entry& b) { return order.listed_before(a, b); });
  return std::shared_ptr<const MatchingListingOrder>(std::move(made));
}

std::optional<ListingStart> MatchingListingOrder::start_of(std::int64_t offset) const {
  // Offset 0 has no row before it, and subtracting 1 from it below would wrap to a huge index.
  // Offset 3 reads rows_[2], the third row, and the page starts after it; an offset equal to the
  // size still gives the last row.
  if (offset <= 0 || static_cast<std::uint64_t>(offset) > rows_.size()) return std::nullopt;
  const Entry& row = rows_[static_cast<std::size_t>(offset) - 1];
  ListingStart start;
  // The key owns copies of the texts, so it stays valid after the table is gone.
  start.after = ListingKey{std::string(seens_.at(row.seen)), std::string(ids_.at(row.asset)),
                           std::string(ids_.at(row.location))};
  return start;
}

// Works on a copy, so threads sharing this table keep reading it undisturbed, and a failure
// half-way just drops the copy. A null table in the result tells the caller to read afresh.
Result<std::shared_ptr<const ListingOrderTable>> MatchingListingOrder::patched(
    Connection& conn, const std::vector<ListingOrderChange>& changes) const {
  const std::shared_ptr<const ListingOrderTable> read_again;
  QV_TRY(auto patching, assets_to_patch(conn, changes, libraries_));
  if (!patching) return read_again;
  // The binary search below needs these ids sorted by their bytes.
  const std::vector<std::string>& ids = *patching;

  // A row's asset id is the one its asset row and location row name, so the
  // rows of every changed asset (under its id before and after) go, and the
  // ones that match now come back.
  auto made = std::make_shared<MatchingListingOrder>(*this);
  MatchingListingOrder& order = *made;
  // Erasing keeps the remaining rows in listing order, ready for the merge. The texts of erased
  // rows stay in seens_ and ids_, as nothing here takes them out.
  std::erase_if(order.rows_, [&](const Entry& row) {
    return std::binary_search(ids.begin(), ids.end(), order.ids_.at(row.asset),
                              [](std::string_view a, std::string_view b) { return a < b; });
  });
  std::vector<Entry> added;
  QV_TRY(Statement rows, Statement::prepare(conn, kAssetMatchingRowsSql));
  // An asset that no longer matches yields no rows and so stays out; one with three matching
  // locations comes back as three rows.
  for (const std::string& id : ids) {
    QV_TRY_STATUS(rows.bind_all({pattern_, id}));
    QV_TRY(bool placeable, order.add_rows(rows, added));
    if (!placeable) return read_again;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // id depends on this.
    rows.reset();
  }
  merge_into_order(order.rows_, std::move(added),
                   [&](const Entry& a, const Entry& b) { return order.listed_before(a, b); });
  return std::shared_ptr<const ListingOrderTable>(std::move(made));
}

// Spells out the texts rather than the entry numbers, so two tables that number their strings
// differently can still be compared.
std::vector<std::string> MatchingListingOrder::keys() const {
  std::vector<std::string> keys;
  keys.reserve(rows_.size());
  for (const Entry& row : rows_) {
    keys.push_back(std::string(seens_.at(row.seen)) + " " + std::string(ids_.at(row.asset)) + " " +
                   std::string(ids_.at(row.location)));
  }
  return keys;
}

}  // namespace qv::catalogue
