// The substring listing's order (asset_listing.h: the visible rows whose
// file name or path is LIKE a pattern, newest first, then by asset id and
// location id) as a table of its rows' keys, so that a page deep in it is
// read after the row before it instead of walking and testing every row
// before it (a few microseconds a row: a third of a second for a page
// 30,000 rows into a substring most paths hold).
//
// Reading the table tests every visible row once, which costs about as much
// as walking to the end of the listing; so it is read in the background
// after the listing's first full page (ListingPositions::Warming), never for
// the page that asks. Kept, it is patched for this process's commits like
// the plain listing's (listing_order.h): the changed assets' rows are taken
// out and those still matching read again, one asset at a time. A change of
// the active libraries, or a value not placeable the way SQLite compares it
// (a time or id that is not text), means reading it again.
//
// Thread rule: reading runs on the caller's connection; a table, once read,
// is immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/catalogue_writes.h"
#include "catalogue/connection.h"
#include "catalogue/listing_order.h"
#include "catalogue/listing_positions.h"
#include "core/result.h"

namespace qv::catalogue {

class MatchingListingOrder final : public ListingOrderTable {
 public:
  // The rows matching `pattern` (a LIKE pattern with '\' as its escape, as
  // the listing takes it) in the caller's current snapshot; null when the
  // values cannot be placed.
  static Result<std::shared_ptr<const MatchingListingOrder>> read(Connection& conn, const std::string& pattern);

  // After the row before `offset` (> 0); absent past the end.
  std::optional<ListingStart> start_of(std::int64_t offset) const override;

  Result<std::shared_ptr<const ListingOrderTable>> patched(
      Connection& conn, const std::vector<ListingOrderChange>& changes) const override;

  std::size_t size() const { return rows_.size(); }
  // Every row in order as "last_seen_at asset-id location-id"; for tests.
  std::vector<std::string> keys() const;

 private:
  struct Entry {
    std::uint32_t seen = 0;      // into seens_
    std::uint32_t asset = 0;     // into ids_
    std::uint32_t location = 0;  // into ids_
  };

  bool listed_before(const Entry& a, const Entry& b) const;
  // Appends the matching rows `stmt` yields (time, asset id, location id);
  // false when a value is not text.
  Result<bool> add_rows(Statement& stmt, std::vector<Entry>& into);

  std::string pattern_;
  std::vector<std::string> libraries_;  // the active libraries' ids, sorted
  OrderStrings seens_;
  OrderStrings ids_;
  std::vector<Entry> rows_;
};

}  // namespace qv::catalogue
