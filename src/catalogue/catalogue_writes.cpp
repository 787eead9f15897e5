// Counting this process's commits per catalogue file; see catalogue_writes.h.
#include "catalogue/catalogue_writes.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

// Declared by sqlite3.h only when the including file defines
// SQLITE_ENABLE_PREUPDATE_HOOK; Debian's SQLite is built with it.
extern "C" void* sqlite3_preupdate_hook(sqlite3* db,
                                        void (*callback)(void*, sqlite3*, int, const char*, const char*,
                                                         sqlite3_int64, sqlite3_int64),
                                        void* context);
extern "C" int sqlite3_preupdate_old(sqlite3* db, int column, sqlite3_value** value);
extern "C" int sqlite3_preupdate_new(sqlite3* db, int column, sqlite3_value** value);

namespace qv::catalogue {

struct FileCounts {
  std::atomic<std::uint64_t> commits{0};
  std::atomic<std::uint64_t> listing_commits{0};
  // The last listing commits' order changes, by number. A number is counted
  // and its change logged under the mutex, so a reader that saw the count
  // finds the change once it holds the mutex.
  std::mutex log_mutex;
  std::deque<std::pair<std::uint64_t, ListingOrderChange>> log;
  std::set<std::uint64_t> unended;  // the numbers of the listing commits not known to have ended
};

namespace {

using FileKey = std::pair<std::uint64_t, std::uint64_t>;

// One entry per catalogue file this process ever wrote or watched: a few in
// the application, one per test catalogue in the tests.
std::mutex& files_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<FileKey, std::shared_ptr<FileCounts>>& files() {
  static std::map<FileKey, std::shared_ptr<FileCounts>> by_file;
  return by_file;
}

std::shared_ptr<FileCounts> counts_of(const FileKey& key) {
  std::lock_guard lock(files_mutex());
  auto& entry = files()[key];
  if (!entry) entry = std::make_shared<FileCounts>();
  return entry;
}

// A few hundred commits: far more than come between two pages a user asks
// for; older ones are read again as a whole order.
constexpr std::size_t kMaxLoggedCommits = 64;

// Where the rows that place an asset in the listing name it: the asset's
// own id, and a location's asset id (their tables' column order).
constexpr int kAssetIdColumn = 0;
constexpr int kLocationAssetIdColumn = 1;

bool listing_free(const char* database, const char* table) {
  if (database != nullptr && std::strcmp(database, "temp") == 0) return true;
  if (database == nullptr || std::strcmp(database, "main") != 0 || table == nullptr) return false;
  return std::any_of(std::begin(kListingFreeTables), std::end(kListingFreeTables),
                     [&](std::string_view free) { return free == table; });
}

}  // namespace

class CatalogueWriteWatch {
 public:
  explicit CatalogueWriteWatch(std::shared_ptr<FileCounts> counts) : counts_(std::move(counts)) {}
  ~CatalogueWriteWatch() { settle(); }

  static void on_change(void* self, sqlite3* db, int op, const char* database, const char* table,
                        sqlite3_int64 old_rowid, sqlite3_int64) {
    auto& watch = *static_cast<CatalogueWriteWatch*>(self);
    // A row changes only after the connection's last commit has ended.
    watch.settle();
    if (!watch.touched_listing_ && !listing_free(database, table)) watch.touched_listing_ = true;
    if (database == nullptr || table == nullptr || std::strcmp(database, "main") != 0) return;
    if (std::strcmp(table, "assets") == 0) {
      watch.note_order_change(db, op, kAssetIdColumn, &old_rowid);
    } else if (std::strcmp(table, "asset_locations") == 0) {
      watch.note_order_change(db, op, kLocationAssetIdColumn, nullptr);
    }
  }

  // Runs before the commit is visible. A commit retried after SQLITE_BUSY
  // runs it again, with no row reported since: counted as one that leaves
  // the listings as they are, which the first has said already.
  static int on_commit(void* self) {
    auto& watch = *static_cast<CatalogueWriteWatch*>(self);
    if (watch.touched_listing_) {
      FileCounts& counts = *watch.counts_;
      std::lock_guard lock(counts.log_mutex);
      const std::uint64_t number = counts.listing_commits.fetch_add(1) + 1;
      std::vector<std::string>& ids = watch.order_change_.asset_ids;
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      counts.log.emplace_back(number, std::move(watch.order_change_));
      while (counts.log.size() > kMaxLoggedCommits) counts.log.pop_front();
      counts.unended.insert(number);
      watch.unended_.push_back(number);
    }
    watch.counts_->commits.fetch_add(1);
    watch.touched_listing_ = false;
    watch.order_change_ = {};
    return 0;
  }

  static void on_rollback(void* self) {
    auto& watch = *static_cast<CatalogueWriteWatch*>(self);
    watch.settle();
    watch.touched_listing_ = false;
    watch.order_change_ = {};
  }

  // Runs after a commit is in the log, visible to every new reader. Takes
  // the place of SQLite's automatic checkpoint, which the same hook runs.
  static int on_wal_commit(void* self, sqlite3* db, const char* database, int frames) {
    auto& watch = *static_cast<CatalogueWriteWatch*>(self);
    watch.settle();
    if (frames >= kAutoCheckpointFrames) (void)sqlite3_wal_checkpoint(db, database);
    return SQLITE_OK;
  }

 private:
  // SQLite's default automatic checkpoint (PRAGMA wal_autocheckpoint).
  static constexpr int kAutoCheckpointFrames = 1000;

  // Notes the asset a row of the assets or asset_locations table names,
  // before and after the change (and an asset row's rowid before it).
  void note_order_change(sqlite3* db, int op, int id_column, const sqlite3_int64* old_rowid) {
    ListingOrderChange& change = order_change_;
    if (change.wide) return;
    auto note_id = [&](int (*value_of)(sqlite3*, int, sqlite3_value**)) {
      sqlite3_value* value = nullptr;
      if (value_of(db, id_column, &value) != SQLITE_OK || value == nullptr ||
          sqlite3_value_type(value) != SQLITE_TEXT) {
        change.wide = true;
        return;
      }
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      change.asset_ids.emplace_back(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
    };
    if (op != SQLITE_INSERT) {
      note_id(&sqlite3_preupdate_old);
      if (old_rowid != nullptr) change.asset_rowids.push_back(*old_rowid);
    }
    if (op != SQLITE_DELETE && !change.wide) note_id(&sqlite3_preupdate_new);
    if (change.wide || change.asset_ids.size() > 2 * kMaxOrderChangesPerCommit) {
      change = {};
      change.wide = true;
    }
  }

  // The connection's commits that may have touched a listing have ended.
  void settle() {
    if (unended_.empty()) return;
    std::lock_guard lock(counts_->log_mutex);
    for (const std::uint64_t number : unended_) counts_->unended.erase(number);
    unended_.clear();
  }

  const std::shared_ptr<FileCounts> counts_;
  // The open transaction's account; only the connection's thread touches it.
  bool touched_listing_ = false;
  ListingOrderChange order_change_;
  std::vector<std::uint64_t> unended_;
};

CatalogueWriteCounts catalogue_write_counts(std::uint64_t device, std::uint64_t inode) {
  std::shared_ptr<FileCounts> counts;
  {
    std::lock_guard lock(files_mutex());
    auto found = files().find({device, inode});
    if (found == files().end()) return {};
    counts = found->second;
  }
  CatalogueWriteCounts read;
  {
    std::lock_guard lock(counts->log_mutex);
    read.listing_commits = counts->listing_commits.load();
    read.first_unended = counts->unended.empty() ? read.listing_commits + 1 : *counts->unended.begin();
  }
  read.commits = counts->commits.load();
  return read;
}

std::optional<std::vector<ListingOrderChange>> listing_order_changes(std::uint64_t device, std::uint64_t inode,
                                                                     std::uint64_t after, std::uint64_t upto) {
  if (after > upto) return std::nullopt;
  std::shared_ptr<FileCounts> counts;
  {
    std::lock_guard lock(files_mutex());
    auto found = files().find({device, inode});
    if (found == files().end()) return after == upto ? std::optional(std::vector<ListingOrderChange>{}) : std::nullopt;
    counts = found->second;
  }
  std::vector<ListingOrderChange> changes;
  std::lock_guard lock(counts->log_mutex);
  std::uint64_t next = after + 1;
  for (const auto& [number, change] : counts->log) {
    if (number < next) continue;
    if (number > upto) break;
    if (number != next) return std::nullopt;
    changes.push_back(change);
    ++next;
  }
  if (next != upto + 1) return std::nullopt;
  return changes;
}

std::shared_ptr<CatalogueWriteWatch> watch_catalogue_writes(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return nullptr;
  struct stat status {};
  if (::stat(file, &status) != 0) return nullptr;
  auto watch = std::make_shared<CatalogueWriteWatch>(
      counts_of({static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)}));
  sqlite3_preupdate_hook(db, &CatalogueWriteWatch::on_change, watch.get());
  sqlite3_commit_hook(db, &CatalogueWriteWatch::on_commit, watch.get());
  sqlite3_rollback_hook(db, &CatalogueWriteWatch::on_rollback, watch.get());
  sqlite3_wal_hook(db, &CatalogueWriteWatch::on_wal_commit, watch.get());
  return watch;
}

}  // namespace qv::catalogue

namespace qv::catalogue {

void unwatch_catalogue_writes(sqlite3* db) {
  if (db == nullptr) return;
  sqlite3_preupdate_hook(db, nullptr, nullptr);
  sqlite3_commit_hook(db, nullptr, nullptr);
  sqlite3_rollback_hook(db, nullptr, nullptr);
  sqlite3_wal_hook(db, nullptr, nullptr);
}

}  // namespace qv::catalogue
