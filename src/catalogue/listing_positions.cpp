// Remembered ends of listing pages; see listing_positions.h.
#include "catalogue/listing_positions.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "catalogue/catalogue_writes.h"
#include "catalogue/query.h"
#include "catalogue/transaction.h"

namespace qv::catalogue {
namespace {

// A grid and a search or two per catalogue, in a process that rarely opens
// more than one catalogue; tests open many, one after another.
constexpr std::size_t kMaxWatchedFiles = 4;
constexpr std::size_t kMaxRememberedListings = 32;
// An order table holds a few dozen bytes per row: a couple of megabytes at
// 100,000 assets. The grid's and two searches'.
constexpr std::size_t kMaxOrderTables = 3;
// Tables asked for in the background and not yet begun: a search typed
// letter by letter asks for one per resting query; only the last few are
// worth reading.
constexpr std::size_t kMaxWaitingWarmings = 2;

// The catalogue opened by URI so that a file removed meanwhile is not
// created again, empty, by the watching connection.
std::string existing_file_uri(const std::string& file) {
  std::string uri = "file:";
  for (const char c : file) {
    if (c == '%' || c == '?' || c == '#') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  return uri + "?mode=rw";
}

template <typename Map>
void keep_most_recent(Map& map, std::size_t most) {
  while (map.size() > most) {
    auto oldest = std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
      return a.second.last_used < b.second.last_used;
    });
    map.erase(oldest);
  }
}

bool has_open_read(Connection& conn) { return sqlite3_txn_state(conn.handle(), "main") != SQLITE_TXN_NONE; }

}  // namespace

ListingPositions::ListingPositions(std::function<void()> after_snapshot, std::int64_t order_table_offset,
                                   Warming warming)
    : after_snapshot_(std::move(after_snapshot)), order_table_offset_(order_table_offset), warming_(warming) {}

ListingPositions::~ListingPositions() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    warm_queue_.clear();
  }
  warm_changed_.notify_all();
  if (warm_thread_.joinable()) warm_thread_.join();
}

void ListingPositions::request_warming(const std::string& file, const std::string& listing,
                                       const ListingOrderReader& read) {
  if (stopping_) return;
  for (const WarmRequest& waiting : warm_queue_) {
    if (waiting.file == file && waiting.listing == listing) return;
  }
  warm_queue_.push_back({file, listing, read});
  while (warm_queue_.size() > kMaxWaitingWarmings) warm_queue_.pop_front();
  if (!warm_thread_.joinable()) warm_thread_ = std::thread([this] { warm_loop(); });
  warm_changed_.notify_all();
}

void ListingPositions::warm_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    warm_changed_.wait(lock, [&] { return stopping_ || !warm_queue_.empty(); });
    if (stopping_) return;
    WarmRequest request = std::move(warm_queue_.front());
    warm_queue_.pop_front();
    // Another page may have read or patched the table since it was asked.
    if (orders_.contains({request.file, request.listing})) {
      warm_changed_.notify_all();
      continue;
    }
    warming_now_ = true;
    lock.unlock();
    warm(request);
    lock.lock();
    warming_now_ = false;
    warm_changed_.notify_all();
  }
}

void ListingPositions::warm(const WarmRequest& request) {
  auto opened = open_plain_connection(existing_file_uri(request.file));
  if (!opened.ok()) return;
  Connection conn = std::move(opened).value();
  conn.set_optimize_on_close(false);
  std::optional<Reading> before;
  {
    std::lock_guard lock(mutex_);
    before = read_version(request.file);
  }
  if (!before) return;
  auto read_only = Transaction::begin(conn);
  if (!read_only.ok() || !query_value<std::int64_t>(conn, "PRAGMA schema_version").ok() || !has_open_read(conn)) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    const std::optional<Reading> reading = read_version(request.file);
    if (!reading || *reading != *before) return;  // a commit fell between: the next full page asks again
  }
  auto table = request.read(conn);
  (void)read_only->commit();
  if (!table.ok() || !*table) return;
  std::lock_guard lock(mutex_);
  auto kept = orders_.find({request.file, request.listing});
  if (kept != orders_.end() && still_holds(kept->second.reading, *before)) return;
  ++orders_warmed_;
  keep_order(request.file, request.listing, *before, std::move(table).value());
}

void ListingPositions::wait_for_warming() {
  std::unique_lock lock(mutex_);
  warm_changed_.wait(lock, [&] { return stopping_ || (warm_queue_.empty() && !warming_now_); });
}

std::uint64_t ListingPositions::order_tables_warmed() const {
  std::lock_guard lock(mutex_);
  return orders_warmed_;
}

std::optional<ListingPositions::Reading> ListingPositions::read_version(const std::string& file) {
  // The file's identity is taken before the watching connection opens it:
  // a file swapped in between then differs at the next reading, which opens
  // the connection again, never the other way round.
  struct stat now {};
  if (::stat(file.c_str(), &now) != 0) {
    watches_.erase(file);
    return std::nullopt;
  }
  auto found = watches_.find(file);
  if (found == watches_.end() || found->second.device != static_cast<std::uint64_t>(now.st_dev) ||
      found->second.inode != static_cast<std::uint64_t>(now.st_ino)) {
    watches_.erase(file);
    auto opened = open_plain_connection(existing_file_uri(file));
    if (!opened.ok()) return std::nullopt;
    opened->set_optimize_on_close(false);
    Watch watch;
    watch.conn = std::move(opened).value();
    watch.serial = ++serials_;
    watch.device = static_cast<std::uint64_t>(now.st_dev);
    watch.inode = static_cast<std::uint64_t>(now.st_ino);
    found = watches_.emplace(file, std::move(watch)).first;
  }
  found->second.last_used = ++uses_;
  keep_most_recent(watches_, kMaxWatchedFiles);
  found = watches_.find(file);
  Watch& watch = found->second;
  // The data_version first: a commit of this process visible by then was
  // counted before it (the commit hook runs before the commit shows), so it
  // is in the counts read next.
  auto version = query_value<std::int64_t>(watch.conn, "PRAGMA data_version");
  if (!version.ok()) {
    watches_.erase(found);
    return std::nullopt;
  }
  const CatalogueWriteCounts counts = catalogue_write_counts(watch.device, watch.inode);
  auto schema = query_value<std::int64_t>(watch.conn, "PRAGMA schema_version");
  if (!schema.ok()) {
    watches_.erase(found);
    return std::nullopt;
  }
  if (watch.read && *version != watch.version && counts.commits == watch.commits) ++watch.foreign;
  watch.read = true;
  watch.version = *version;
  watch.commits = counts.commits;
  Reading reading;
  reading.watch = watch.serial;
  reading.version = *version;
  reading.listing_commits = counts.listing_commits;
  reading.first_unended = counts.first_unended;
  reading.foreign = watch.foreign;
  reading.schema = *schema;
  return reading;
}

bool ListingPositions::patchable(const Reading& kept, const Reading& now) {
  return kept.watch == now.watch && kept.foreign == now.foreign && kept.schema == now.schema &&
         kept.first_unended <= now.listing_commits;
}

bool ListingPositions::still_holds(const Reading& kept, const Reading& now) {
  if (kept.watch != now.watch) return false;
  if (kept.version == now.version) return true;
  // Every commit that showed since `kept` was this process's (no foreign
  // one seen) and began after it was read, or it would not have been
  // settled then; one that may touch a listing moved the count.
  return kept.settled() && kept.foreign == now.foreign && kept.listing_commits == now.listing_commits &&
         kept.schema == now.schema;
}

std::optional<ListingKey> ListingPositions::remembered_end(const std::string& file, const std::string& listing,
                                                           std::int64_t offset, const Reading& reading) {
  auto found = ends_.find({file, listing});
  if (found == ends_.end() || !still_holds(found->second.reading, reading) || found->second.next_offset != offset) {
    return std::nullopt;
  }
  found->second.last_used = ++uses_;
  return found->second.key;
}

void ListingPositions::remember_end(const std::string& file, const std::string& listing, const Reading& reading,
                                    std::int64_t next_offset, ListingKey key) {
  End& end = ends_[{file, listing}];
  end.reading = reading;
  end.next_offset = next_offset;
  end.key = std::move(key);
  end.last_used = ++uses_;
  keep_most_recent(ends_, kMaxRememberedListings);
}

Result<std::vector<AssetResult>> ListingPositions::read_page(Connection& conn, const std::string& listing,
                                                             std::int64_t limit, std::int64_t offset,
                                                             const ListingPageReader& read) {
  return read_page(
      conn, listing, limit, offset,
      [&](const std::optional<ListingStart>& start) {
        return read(start ? std::optional<ListingKey>(start->after) : std::nullopt);
      },
      ListingOrderReader());
}

Result<std::vector<AssetResult>> ListingPositions::read_page(Connection& conn, const std::string& listing,
                                                             std::int64_t limit, std::int64_t offset,
                                                             const ListingStartReader& read,
                                                             const ListingOrderReader& read_order,
                                                             bool order_on_demand) {
  auto from_start = [&]() -> Result<std::vector<AssetResult>> {
    QV_TRY(ListingPage page, read(std::nullopt));
    return std::move(page.rows);
  };
  // A snapshot the caller already holds may predate the first reading. A
  // negative offset is read as 0, so its page does not end at offset + rows.
  if (limit < 0 || offset < 0 || conn.in_transaction() || has_open_read(conn)) return from_start();
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  if (name == nullptr || *name == '\0') return from_start();
  const std::string file = name;

  std::optional<Reading> before;
  {
    std::lock_guard lock(mutex_);
    before = read_version(file);
  }
  if (!before) return from_start();

  QV_TRY(Transaction read_only, Transaction::begin(conn));
  QV_TRY_STATUS(query_value<std::int64_t>(conn, "PRAGMA schema_version"));
  if (!has_open_read(conn)) return from_start();
  if (after_snapshot_) after_snapshot_();

  bool steady = false;
  std::optional<ListingStart> start;
  std::shared_ptr<const ListingOrderTable> table;
  KeptOrder kept;
  {
    std::lock_guard lock(mutex_);
    const std::optional<Reading> reading = read_version(file);
    steady = reading && *reading == *before;
    if (steady) {
      if (auto after = remembered_end(file, listing, offset, *before)) {
        start = ListingStart{std::move(*after), 0};
        ++resumed_;
      } else if (read_order && offset > 0) {
        kept = kept_order(file, listing, *before);
        if (!kept.patch) table = kept.table;
      }
    }
  }
  // A table read before this process's last commits is patched for them in
  // this page's snapshot (outside the lock, as a table is read), unless only
  // reading it again tells what they did.
  if (kept.patch) {
    const auto changes = listing_order_changes(kept.device, kept.inode, kept.after, kept.upto);
    if (changes) {
      QV_TRY(auto patched, kept.table->patched(conn, *changes));
      table = std::move(patched);
    }
    std::lock_guard lock(mutex_);
    if (table) {
      ++orders_patched_;
      keep_order(file, listing, *before, table);
    } else {
      orders_.erase({file, listing});
      if (warming_ == Warming::in_background) request_warming(file, listing, read_order);
    }
  }
  // A kept table serves any page; a new one is read (outside the lock, in
  // this page's snapshot, which is the catalogue as of `before`) only for a
  // page deep enough that counting to it would cost more.
  const bool deep = steady && !start && read_order && offset > 0 &&
                    (table || (order_on_demand && offset >= order_table_offset_));
  if (deep && !table) {
    QV_TRY(table, read_order(conn));
    if (table) {
      std::lock_guard lock(mutex_);
      ++orders_read_;
      keep_order(file, listing, *before, table);
    }
  }
  if (deep && table) {
    start = table->start_of(offset);
    if (start) {
      std::lock_guard lock(mutex_);
      ++sought_;
    }
  }
  QV_TRY(ListingPage page, read(start));
  QV_TRY_STATUS(read_only.commit());

  const auto rows = static_cast<std::int64_t>(page.rows.size());
  std::lock_guard lock(mutex_);
  if (steady && page.last && rows > 0 && offset <= std::numeric_limits<std::int64_t>::max() - rows) {
    remember_end(file, listing, *before, offset + rows, std::move(*page.last));
  } else {
    ends_.erase({file, listing});
  }
  // A full page of a listing with no table kept: the listing goes on, and a
  // jump into it later should not wait for its table.
  if (warming_ == Warming::in_background && read_order && steady && limit > 0 && rows == limit) {
    auto kept_table = orders_.find({file, listing});
    if (kept_table != orders_.end() && !still_holds(kept_table->second.reading, *before) &&
        !patchable(kept_table->second.reading, *before)) {
      orders_.erase(kept_table);
      kept_table = orders_.end();
    }
    if (kept_table == orders_.end()) request_warming(file, listing, read_order);
  }
  return std::move(page.rows);
}

ListingPositions::KeptOrder ListingPositions::kept_order(const std::string& file, const std::string& listing,
                                                        const Reading& reading) {
  auto found = orders_.find({file, listing});
  if (found == orders_.end()) return {};
  Order& order = found->second;
  KeptOrder kept;
  kept.table = order.table;
  order.last_used = ++uses_;
  if (still_holds(order.reading, reading)) {
    if (reading.settled()) order.reading = reading;
    return kept;
  }
  // Every commit since the table's reading was this process's (none seen
  // from elsewhere), the table's snapshot held each one that had ended by
  // then (and maybe some of the others), and the log says which assets each
  // later one changed: reading those again in a snapshot that holds them
  // all gives the table as of that snapshot. A commit still under way is
  // read in whichever state the snapshot has it.
  const Reading& was = order.reading;
  const auto watch = watches_.find(file);
  if (watch != watches_.end() && patchable(was, reading)) {
    kept.patch = true;
    kept.device = watch->second.device;
    kept.inode = watch->second.inode;
    kept.after = was.first_unended - 1;
    kept.upto = reading.listing_commits;
    return kept;
  }
  orders_.erase(found);
  return {};
}

void ListingPositions::keep_order(const std::string& file, const std::string& listing, const Reading& reading,
                                  std::shared_ptr<const ListingOrderTable> table) {
  Order& order = orders_[{file, listing}];
  order.reading = reading;
  order.table = std::move(table);
  order.last_used = ++uses_;
  keep_most_recent(orders_, kMaxOrderTables);
}

std::uint64_t ListingPositions::resumed_pages() const {
  std::lock_guard lock(mutex_);
  return resumed_;
}

std::uint64_t ListingPositions::sought_pages() const {
  std::lock_guard lock(mutex_);
  return sought_;
}

std::uint64_t ListingPositions::order_tables_read() const {
  std::lock_guard lock(mutex_);
  return orders_read_;
}

std::uint64_t ListingPositions::order_tables_patched() const {
  std::lock_guard lock(mutex_);
  return orders_patched_;
}

}  // namespace qv::catalogue
