// The plain listing's order (asset_listing.h) as a compact table of its
// rows' sort keys, so that the page at any offset is read after the row
// before it instead of past every row before it (SQL OFFSET steps through
// each skipped row's joins: about 10 us a row, a second for a page at the
// end of 100,000 assets).
//
// The table is read from the catalogue's indexes in a few passes that never
// search per row: the current locations of each active library by asset id,
// every asset id with its rowid (merged with them), and the status index in
// its own order. It then places the rows exactly as the listing's statement
// does (asset_listing.cpp): last_seen_at descending; on a tie the
// "discovered" rows first, then the other visible statuses in status order;
// then asset rowid, then location rowid.
//
// A table describes the snapshot it was read in; ListingPositions keeps it
// while nothing was committed since that can change the listing, and
// patches it for this process's commits that changed a few assets
// (catalogue_writes.h): their rows are taken out and read again, one asset
// at a time, in the snapshot of the page that needs the table. A file added
// costs a few look-ups instead of the whole order read again. A catalogue
// whose values the passes cannot place the way SQLite compares them (a
// status, time or id that is not text) gives no table, and its pages are
// counted as before.
//
// Thread rule: reading runs on the caller's connection; a table, once read,
// is immutable and may be shared between threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue_writes.h"
#include "catalogue/connection.h"
#include "catalogue/listing_positions.h"
#include "core/result.h"

namespace qv::catalogue {

// Strings kept in one buffer, so that a patched copy of an order table costs
// two copies.
class OrderStrings {
 public:
  std::uint32_t add(std::string_view text);
  std::string_view at(std::uint32_t index) const {
    return std::string_view(bytes_).substr(starts_[index], starts_[index + 1] - starts_[index]);
  }
  std::size_t size() const { return starts_.size() - 1; }

 private:
  std::string bytes_;
  std::vector<std::size_t> starts_ = {0};
};

// Beyond this many assets changed since a table was read, reading the whole
// order again costs about as much as reading them one at a time.
inline constexpr std::size_t kMaxPatchedOrderAssets = 4096;

// The active libraries' ids, sorted: a table compares them to know whether
// the libraries changed since it was read.
Result<std::vector<std::string>> active_library_ids(Connection& conn);

// The ids of the assets an order table read while `libraries` were the
// active ones must read again for `changes`, sorted and each once; absent
// when only reading the whole table again tells (a wide commit, more than
// kMaxPatchedOrderAssets assets, or other active libraries now).
Result<std::optional<std::vector<std::string>>> assets_to_patch(Connection& conn,
                                                                const std::vector<ListingOrderChange>& changes,
                                                                const std::vector<std::string>& libraries);

// Puts `added` (in any order) among `rows` (in order by `before`).
template <typename Entry, typename Before>
void merge_into_order(std::vector<Entry>& rows, std::vector<Entry> added, Before before) {
  std::sort(added.begin(), added.end(), before);
  std::vector<Entry> merged;
  merged.reserve(rows.size() + added.size());
  std::merge(rows.begin(), rows.end(), added.begin(), added.end(), std::back_inserter(merged), before);
  rows = std::move(merged);
}

class PlainListingOrder final : public ListingOrderTable {
 public:
  // The rows of the listing in the caller's current snapshot (run it inside
  // the page's read transaction); null when the values cannot be placed.
  static Result<std::shared_ptr<const PlainListingOrder>> read(Connection& conn);

  // Where the page at `offset` (> 0) starts: after the last row before it
  // that the listing continues from, past the rows between. Absent when no
  // such row comes before the offset.
  std::optional<ListingStart> start_of(std::int64_t offset) const override;

  // This table with the assets `changes` name read again in the caller's
  // current snapshot; null when it cannot be (the active libraries differ,
  // a commit was wide, too many assets changed, or a value cannot be
  // placed): the whole order must be read again.
  Result<std::shared_ptr<const ListingOrderTable>> patched(
      Connection& conn, const std::vector<ListingOrderChange>& changes) const override;

  std::size_t size() const { return rows_.size(); }
  // Every row in order as "last_seen_at asset-rowid location-rowid", with
  // " *" when the listing continues from it; for tests.
  std::vector<std::string> keys() const;

 private:
  struct Entry {
    std::uint32_t seen = 0;    // index into seens_
    std::uint16_t status = 0;  // index into statuses_ (for the rows not continuable)
    bool continuable = false;  // "discovered"
    std::int64_t asset = 0;
    std::int64_t location = 0;
  };

  // The listing's order: newest first; on a tie "discovered" first, the
  // others by status; then asset rowid, then location rowid.
  bool listed_before(const Entry& a, const Entry& b) const;
  std::uint16_t status_index(std::string_view status);

  std::vector<std::string> libraries_;  // the active libraries' ids, sorted
  OrderStrings seens_;
  OrderStrings statuses_;
  std::vector<Entry> rows_;
};

}  // namespace qv::catalogue
