// Where each asset listing's last page ended, so that the page after it is
// read from there (the rows after the last row's sort key) instead of
// walking every row before it (SQL OFFSET), which made a page cost time in
// proportion to its offset. asset_listing.h reads its pages through it; the
// application keeps one for the library grid and the keyword fallback.
//
// A remembered end is used only when it gives exactly the rows OFFSET gives:
//   1. The next page is asked for at the offset that follows it (the same
//      listing: the same catalogue file and the same arguments but the
//      offset and the limit).
//   2. Nothing was committed to the catalogue since that page was read, by
//      any connection of any process, but commits of this process that
//      changed only tables no listing reads (a view recorded, a recent
//      search, a job's state: catalogue_writes.h). A row added or removed
//      before the end would move every later row's offset, and OFFSET
//      follows that.
//   3. The page is read in one read transaction on the caller's connection,
//      so the snapshot it reads is the one the check was made against.
// Otherwise a page of a listing that has an order table (a listing's rows'
// sort keys in order, for one snapshot: listing_order.h) is read after the
// row before it that the table names, the table being kept under the same
// rules (read in the page's own snapshot, used while nothing that changes
// the listing was committed since, patched for this process's commits that
// changed a few rows: ListingOrderTable::patched) and read afresh only for
// a deep page (kDefaultOrderTableOffset). A
// shallow page without a kept table, or one of a listing without a table,
// is counted from the start, as before. Either way its own end is
// remembered for the next one.
//
// Detecting commits. The object keeps one idle connection per catalogue file
// (a few at most) and asks it PRAGMA data_version, which moves whenever
// another connection commits. Its readings before and after the caller's
// snapshot is taken bracket that snapshot: when they agree, no commit fell
// between them, so the snapshot is the catalogue as of that reading; a page
// read on it is remembered under that reading, and used later only while
// the reading has not moved, or has moved only by this process's commits
// that no listing reads (catalogue_writes.h counts the others, and says
// when each of them has ended: one still under way when a page was read may
// land after its snapshot, so that page is kept only while the reading
// stays). A data_version that moves while this process's count of commits
// stands still is another process's commit, and forgets everything kept
// for the file; another process's commit that lands between two readings
// together with one of this process's that no listing reads goes unseen,
// which is why this holds only for a catalogue written by its own process
// (the application's, by its single-instance lock). The watching connection is opened again (and
// every end remembered through the old one is forgotten) when the file at the
// catalogue's path is no longer the one it has open.
//
// Thread rule: any thread; the calls on one object are serialised inside
// except the page reads themselves, which run on the caller's connection.
// An object that warms (Warming) has one thread of its own, started by its
// first request and joined by its destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/catalogue_writes.h"
#include "catalogue/connection.h"
#include "catalogue/statement.h"
#include "core/records/asset_result.h"
#include "core/result.h"

namespace qv::catalogue {

// The sort key of a listing row: the values that place it in its listing's
// order, as the listing defines them.
using ListingKey = std::vector<SqlValue>;

// One page and the sort key of its last row; no key when the page is empty
// or its last row cannot be continued from (the listing decides).
struct ListingPage {
  std::vector<AssetResult> rows;
  std::optional<ListingKey> last;
};

// Reads the page: after the row with that key when one is given, else
// counted from the start at the page's offset.
using ListingPageReader = std::function<Result<ListingPage>(const std::optional<ListingKey>& after)>;

// Where a page starts when it is not counted from the start: after the row
// with key `after`, past `skip` more rows.
struct ListingStart {
  ListingKey after;
  std::int64_t skip = 0;
};

// Reads the page from `start` when given, else counted from the start.
using ListingStartReader = std::function<Result<ListingPage>(const std::optional<ListingStart>& start)>;

// A listing's rows in order in one snapshot: where the page at an offset
// (> 0) starts, or nothing when the page must be counted.
class ListingOrderTable {
 public:
  virtual ~ListingOrderTable() = default;
  virtual std::optional<ListingStart> start_of(std::int64_t offset) const = 0;
  // The table as it is in the caller's current snapshot after these of this
  // process's commits since it was read; null when only reading it again
  // tells.
  virtual Result<std::shared_ptr<const ListingOrderTable>> patched(
      Connection& conn, const std::vector<ListingOrderChange>& changes) const = 0;
};

// Reads a listing's order table in the connection's current snapshot; null
// when the listing cannot have one there. It may be kept and run later on
// another thread with another connection (ListingPositions::Warming).
using ListingOrderReader = std::function<Result<std::shared_ptr<const ListingOrderTable>>(Connection&)>;

// A page without an end to continue from is read through the listing's
// order table when one is kept for the catalogue as it is, and a table is
// read for it from this offset on: counting costs about 10 us a row, a
// table about 1 us a row of the whole listing, so below this a page counted
// costs less than a table of a library of any size that has such pages.
inline constexpr std::int64_t kDefaultOrderTableOffset = 2000;

class ListingPositions {
 public:
  // When a listing's order table is read. On demand: by the first deep page
  // that needs it, which then costs the whole order's reading (a tenth of a
  // second at 100,000 assets). In the background as well: a full page of a
  // listing that has no table kept asks a thread of this object's own to
  // read one on a connection of its own, under the same rules as a page's
  // (its snapshot bracketed by two equal readings), so that the deep page a
  // user jumps to later finds it kept. The application warms; tests that
  // count tables read do not, unless they wait (wait_for_warming).
  enum class Warming { on_demand, in_background };

  // `after_snapshot` runs after each page's read snapshot is taken and
  // before the catalogue is checked again; for tests that commit there.
  // Pages from `order_table_offset` on may use order tables (tests lower it).
  explicit ListingPositions(std::function<void()> after_snapshot = {},
                            std::int64_t order_table_offset = kDefaultOrderTableOffset,
                            Warming warming = Warming::on_demand);
  ~ListingPositions();
  ListingPositions(const ListingPositions&) = delete;
  ListingPositions& operator=(const ListingPositions&) = delete;

  // The page of `listing` (a name for the listing's arguments apart from
  // offset and limit) at `offset`: `read` after the remembered end when the
  // rules above allow, else `read` from the start. Then remembers where the
  // page ended. Without the memory (a negative limit or offset, a connection
  // inside a transaction or not on a file, a catalogue that cannot be
  // watched) it is just `read(std::nullopt)`. Fails with `read`'s failure or SQLite's text
  // for the read transaction.
  Result<std::vector<AssetResult>> read_page(Connection& conn, const std::string& listing, std::int64_t limit,
                                             std::int64_t offset, const ListingPageReader& read);

  // The same, where a page without a remembered end may also start where
  // the listing's order table (read by `read_order`, kept per listing as
  // above) says. A table that costs about what walking the whole listing
  // costs is read only in the background (`order_on_demand` false): a
  // deep page with none kept is read as before.
  Result<std::vector<AssetResult>> read_page(Connection& conn, const std::string& listing, std::int64_t limit,
                                             std::int64_t offset, const ListingStartReader& read,
                                             const ListingOrderReader& read_order, bool order_on_demand = true);

  // Pages read after a remembered end so far; for tests and benchmarks.
  std::uint64_t resumed_pages() const;
  // Pages read from where an order table said, and order tables read; for
  // tests and benchmarks.
  std::uint64_t sought_pages() const;
  std::uint64_t order_tables_read() const;
  // Order tables patched for this process's commits instead of read again.
  std::uint64_t order_tables_patched() const;
  // Order tables read in the background and kept; for tests and benchmarks.
  std::uint64_t order_tables_warmed() const;
  // Returns once no table is waiting to be read in the background or being
  // read; for tests and benchmarks.
  void wait_for_warming();

 private:
  // Readings of one watching connection: equal readings mean no commit fell
  // between them.
  struct Reading {
    std::uint64_t watch = 0;  // which connection was asked (never reused)
    std::int64_t version = 0;
    // This process's commits that may have changed a listing, as counted
    // (catalogue_writes.h) after `version` was read, and the first of them
    // not known to have ended by then; settled() when each had. Another
    // process's commit seen since the watch opened moves `foreign`. With
    // the schema's version, these tell that a later reading's catalogue
    // lists the same rows.
    std::uint64_t listing_commits = 0;
    std::uint64_t first_unended = 1;
    std::uint64_t foreign = 0;
    std::int64_t schema = 0;

    bool settled() const { return first_unended > listing_commits; }
    bool operator==(const Reading&) const = default;
  };
  // Whether what was read at `kept` still holds at `now`.
  static bool still_holds(const Reading& kept, const Reading& now);
  // Whether an order table read at `kept` can be patched for the commits
  // between (all this process's; listing_order_changes tells which).
  static bool patchable(const Reading& kept, const Reading& now);
  struct Watch {
    Connection conn;
    std::uint64_t serial = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t last_used = 0;
    // The last reading's data_version and count of this process's commits.
    std::int64_t version = 0;
    std::uint64_t commits = 0;
    std::uint64_t foreign = 0;
    bool read = false;
  };
  struct End {
    Reading reading;
    std::int64_t next_offset = 0;
    ListingKey key;
    std::uint64_t last_used = 0;
  };
  struct Order {
    Reading reading;
    std::shared_ptr<const ListingOrderTable> table;
    std::uint64_t last_used = 0;
  };

  std::optional<Reading> read_version(const std::string& file);
  std::optional<ListingKey> remembered_end(const std::string& file, const std::string& listing,
                                           std::int64_t offset, const Reading& reading);
  void remember_end(const std::string& file, const std::string& listing, const Reading& reading,
                    std::int64_t next_offset, ListingKey key);
  // A kept table, and when it was read before this process's commits that
  // may have changed the listing, which of them it must be patched for.
  struct KeptOrder {
    std::shared_ptr<const ListingOrderTable> table;
    bool patch = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t after = 0;  // listing commits (after, upto]
    std::uint64_t upto = 0;
  };
  KeptOrder kept_order(const std::string& file, const std::string& listing, const Reading& reading);
  void keep_order(const std::string& file, const std::string& listing, const Reading& reading,
                  std::shared_ptr<const ListingOrderTable> table);

  struct WarmRequest {
    std::string file;
    std::string listing;
    ListingOrderReader read;
  };
  // Asks for a table in the background (with mutex_ held).
  void request_warming(const std::string& file, const std::string& listing, const ListingOrderReader& read);
  void warm_loop();
  void warm(const WarmRequest& request);

  // Fixed after construction.
  const std::function<void()> after_snapshot_;
  const std::int64_t order_table_offset_;
  const Warming warming_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::map<std::string, Watch> watches_;  // by catalogue file
  std::map<std::pair<std::string, std::string>, End> ends_;  // by (file, listing)
  std::map<std::pair<std::string, std::string>, Order> orders_;  // by (file, listing)
  std::uint64_t serials_ = 0;
  std::uint64_t uses_ = 0;
  std::uint64_t resumed_ = 0;
  std::uint64_t sought_ = 0;
  std::uint64_t orders_read_ = 0;
  std::uint64_t orders_patched_ = 0;
  std::uint64_t orders_warmed_ = 0;
  std::deque<WarmRequest> warm_queue_;
  bool warming_now_ = false;
  bool stopping_ = false;
  std::condition_variable warm_changed_;
  std::thread warm_thread_;  // started by the first request
};

}  // namespace qv::catalogue
