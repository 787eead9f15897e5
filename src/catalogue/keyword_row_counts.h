// How many result rows each keyword-index row yields, for every row at once.
//
// A keyword page jumped to deep in its results passes every score group
// wholly before it, and only needs to know how many rows each group yields:
// one per current location, in an active library, of the row's asset, none
// when that asset is deleted, missing or removed (asset_rows.h). Counting
// that group by group joins every passed index row to the keyword-index map,
// its asset, its locations and their libraries: a few B-tree searches per
// row, three times a first page's cost at 100,000 assets. Read here instead
// from scans that search nothing per row, each in asset id order: the map's
// entries (its asset index), the current locations of each active library
// (an index that holds every column needed) and the assets that are not
// visible (few, through their status index), merged as they go.
//
// A location's asset always exists: every catalogue connection enforces the
// foreign keys (connection.h), so the locations alone say which assets
// exist.
//
// Thread rule: runs on the caller's connection; the counts are a snapshot
// of what that connection sees while reading them.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "catalogue/connection.h"
#include "core/result.h"

namespace qv::catalogue {

class KeywordRowCounts {
 public:
  // Reads the counts; SQLite's text on failure (an index the scans name is
  // missing, say: the caller then counts group by group).
  static Result<KeywordRowCounts> read(Connection& conn);

  // The rows index row `rowid` yields; 0 for a row the map does not list.
  std::uint64_t rows_of(std::int64_t rowid) const;

 private:
  // Dense by rowid while the map's rowids are (FTS5 numbers rows from 1),
  // else by hash, so that a far rowid costs no memory.
  std::vector<std::uint32_t> dense_;
  std::unordered_map<std::int64_t, std::uint32_t> sparse_;
};

}  // namespace qv::catalogue
