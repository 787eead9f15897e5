// Which of this process's commits to a catalogue file can have changed what
// the asset listings read, so that a listing's remembered page ends and
// order tables (listing_positions.h) outlive the commits that cannot: a view
// recorded, a recent search, a job's or a watch event's bookkeeping. Opening
// an asset records a view; before this, that commit alone made the next
// deep page of the grid read the whole listing's order again.
//
// Every connection open_plain_connection opens is watched: SQLite's
// pre-update hook reports each row about to change (any table, including
// the full-text modules' own tables and tables without rowids; while it is
// registered SQLite never empties a table without reporting each row), and
// the commit hook closes the transaction's account before the commit is
// visible to any reader; the write-ahead log's hook says when it is. A
// commit counts as touching the listings when it changed a row of a table
// a listing may read: any table of the catalogue but kListingFreeTables.
// So a listing's count has moved before any reader can see a commit that
// may change its rows.
//
// The hook reports no row of SQLite's statistics (a connection refreshes
// them as it closes: they change plans, never answers) nor of the schema: a
// change of schema (VACUUM included) moves the schema's version, which
// ListingPositions reads beside these counts.
//
// Commits made by other processes pass no hook. They are told apart by the
// count of this process's commits: ListingPositions treats a data_version
// that moved while that count did not as another process's write, and
// forgets everything it kept for the file.
//
// Thread rule: any thread; the counters are atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace qv::catalogue {

// The tables whose rows no asset listing reads (not the plain listing, its
// order table, the keyword results or the substring fallback). A listing
// that comes to read one of them must take it out of this list.
inline constexpr std::string_view kListingFreeTables[] = {
    "recent_asset_views", "recent_searches", "index_jobs", "library_watch_events", "error_items", "settings",
};

// This process's commits to one catalogue file (by device and inode).
struct CatalogueWriteCounts {
  std::uint64_t commits = 0;          // every commit made through a watched connection
  std::uint64_t listing_commits = 0;  // those that may have changed a listing's rows
  // The lowest number (as listing_commits counts them, from 1) of those not
  // known to have ended; every one before it has. listing_commits + 1 when
  // all have. A commit is known to have ended (visible to new readers, or
  // failed) once the connection's write-ahead-log hook ran, or it rolled
  // back, changed a row again or closed. A connection whose automatic
  // checkpoint was set again (PRAGMA wal_autocheckpoint replaces the hook)
  // is known to have ended its commit only at its next change or its close.
  std::uint64_t first_unended = 1;
};

// The counts for the file with that device and inode (zero when none).
CatalogueWriteCounts catalogue_write_counts(std::uint64_t device, std::uint64_t inode);

// What one of this process's listing commits changed of the rows that place
// assets in the plain listing's order (listing_order.h): the assets whose
// row, or one of whose locations' rows, it changed. A commit that changed
// more than kMaxOrderChangesPerCommit of them, or a value not placeable the
// way SQLite compares it, is `wide`: only reading the whole order again
// tells what it did. (The libraries' rows are not followed: an order table
// compares the active libraries itself.)
struct ListingOrderChange {
  bool wide = false;
  std::vector<std::string> asset_ids;       // each asset's id before and after (asset rows and location rows)
  std::vector<std::int64_t> asset_rowids;   // asset rows' rowids before the change
};
inline constexpr std::size_t kMaxOrderChangesPerCommit = 256;

// The changes of this process's listing commits to that file numbered
// (after, upto] (numbers as CatalogueWriteCounts::listing_commits counts
// them), oldest first; absent when the log no longer holds each of them
// (it keeps the most recent few hundred).
std::optional<std::vector<ListingOrderChange>> listing_order_changes(std::uint64_t device, std::uint64_t inode,
                                                                     std::uint64_t after, std::uint64_t upto);

// The hooks' state for one connection; released after the connection closes.
class CatalogueWriteWatch;

// Registers the hooks on `db` (the main database's file must exist: it is
// identified by device and inode). Null for a connection without a file
// (in memory, temporary). The result must outlive the connection's handle.
std::shared_ptr<CatalogueWriteWatch> watch_catalogue_writes(sqlite3* db);

// Takes the hooks off `db` again (before it closes).
void unwatch_catalogue_writes(sqlite3* db);

}  // namespace qv::catalogue
