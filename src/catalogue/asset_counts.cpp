// The merge of sorted asset ids behind the summary and folder counts; see
// asset_counts.h.
#include "catalogue/asset_counts.h"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "catalogue/embedding_sql.h"
#include "catalogue/query.h"

namespace qv::catalogue {
namespace {

// Each walk names its index: it is the one that holds the ids in order
// (index-only), and a walk of the table with a sort, or of another index
// with a look-up per row, is what statistics of a small catalogue can
// otherwise choose.
constexpr std::string_view kLibrariesSql = "SELECT id, status FROM libraries WHERE status IN ('active', 'missing')";
constexpr std::string_view kLibraryLocationsSql =
    "SELECT asset_id FROM asset_locations INDEXED BY idx_asset_locations_current_library_asset"
    " WHERE is_current = 1 AND library_id = ?1 ORDER BY asset_id";
constexpr std::string_view kReadyThumbnailsSql =
    "SELECT asset_id FROM thumbnails INDEXED BY idx_thumbnails_ready_asset WHERE status = 'ready' ORDER BY asset_id";
constexpr std::string_view kFailedThumbnailsSql =
    "SELECT asset_id FROM thumbnails INDEXED BY idx_thumbnails_ready_asset WHERE status = 'error' ORDER BY asset_id";
// A usable vector (embedding_sql.h): a ready row, or an error row that
// still carries the vector of an earlier success (read from the table; few).
constexpr std::string_view kReadyVectorsSql =
    "SELECT asset_id FROM embeddings INDEXED BY idx_embeddings_ready_asset_model WHERE status = 'ready'"
    " ORDER BY asset_id";
constexpr std::string_view kKeptVectorsSql =
    "SELECT asset_id FROM embeddings INDEXED BY idx_embeddings_ready_asset_model"
    " WHERE status = 'error' AND vector_store_id <> '' ORDER BY asset_id";
constexpr std::string_view kHiddenAssetsSql =
    "SELECT id FROM assets INDEXED BY idx_assets_status_last_seen WHERE status IN ('deleted', 'missing', 'removed')";

// Every job row is read once (no index holds the attempts); only the failed
// embedding jobs come back, with the two rules they may meet. The status and
// attempts are tested before the job type, whose LIKE costs more per row.
std::string failed_embedding_jobs_sql() {
  const std::string unresolvable = "status IN ('error', 'ignored') OR " + sql::retry_limit_reached("attempts");
  const std::string failed =
      "status = 'error' OR (status <> 'ignored' AND " + sql::retry_limit_reached("attempts") + ")";
  return "SELECT asset_id, " + unresolvable + ", " + failed +
         " FROM index_jobs WHERE (" + unresolvable + ") AND job_type LIKE 'embedding_%' AND asset_id IS NOT NULL";
}

// id_sort_key into `key` (its buffer kept); false for null.
bool read_sort_key(const Statement& stmt, int column, std::string& key) {
  sqlite3_stmt* handle = stmt.handle();
  const int type = sqlite3_column_type(handle, column);
  if (type == SQLITE_NULL) return false;
  const void* bytes = type == SQLITE_BLOB ? sqlite3_column_blob(handle, column)
                                          : static_cast<const void*>(sqlite3_column_text(handle, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(handle, column));
  key.assign(1, type == SQLITE_BLOB ? '\1' : '\0');  // as text_sort_key
  if (bytes != nullptr) key.append(static_cast<const char*>(bytes), size);
  return true;
}

// The distinct ids of a walk in id order, one at a time.
class IdWalk {
 public:
  static Result<IdWalk> open(Connection& conn, std::string_view sql, Params params = {}) {
    QV_TRY(Statement stmt, prepare_bound(conn, sql, params));
    IdWalk walk(std::move(stmt));
    QV_TRY_STATUS(walk.next());
    return walk;
  }

  bool done() const { return done_; }
  // Requires: !done().
  const std::string& head() const { return head_; }

  // On to the next id. Requires: !done().
  Status pass() { return next(); }

 private:
  explicit IdWalk(Statement stmt) : stmt_(std::move(stmt)) {}

  // To the next id that differs from the head; nulls are passed over. The
  // two buffers take turns, so a walk allocates for its longest id only.
  Status next() {
    for (;;) {
      QV_TRY(bool has_row, stmt_.step());
      if (!has_row) {
        done_ = true;
        return {};
      }
      if (!read_sort_key(stmt_, 0, row_)) continue;
      if (started_ && row_ == head_) continue;
      head_.swap(row_);
      started_ = true;
      return {};
    }
  }

  Statement stmt_;
  std::string head_;
  std::string row_;
  bool started_ = false;
  bool done_ = false;
};

struct FailedJobs {
  std::string asset;  // id_sort_key
  bool unresolvable = false;
  bool failed = false;
};

// The failed embedding jobs by asset, in id order, each asset once with the
// rules any of its jobs meets.
Result<std::vector<FailedJobs>> failed_embedding_jobs(Connection& conn) {
  static const std::string kSql = failed_embedding_jobs_sql();
  QV_TRY(Statement stmt, prepare_bound(conn, kSql, {}));
  std::vector<FailedJobs> jobs;
  for (;;) {
    QV_TRY(bool has_row, stmt.step());
    if (!has_row) break;
    std::optional<std::string> asset = id_sort_key(stmt, 0);
    if (!asset) continue;
    jobs.push_back({std::move(*asset), sqlite3_column_int64(stmt.handle(), 1) != 0,
                    sqlite3_column_int64(stmt.handle(), 2) != 0});
  }
  std::sort(jobs.begin(), jobs.end(), [](const FailedJobs& a, const FailedJobs& b) { return a.asset < b.asset; });
  std::vector<FailedJobs> merged;
  for (FailedJobs& job : jobs) {
    if (!merged.empty() && merged.back().asset == job.asset) {
      merged.back().unresolvable = merged.back().unresolvable || job.unresolvable;
      merged.back().failed = merged.back().failed || job.failed;
    } else {
      merged.push_back(std::move(job));
    }
  }
  return merged;
}

Result<std::unordered_set<std::string>> hidden_assets(Connection& conn) {
  QV_TRY(Statement stmt, prepare_bound(conn, kHiddenAssetsSql, {}));
  std::unordered_set<std::string> hidden;
  for (;;) {
    QV_TRY(bool has_row, stmt.step());
    if (!has_row) return hidden;
    if (auto id = id_sort_key(stmt, 0)) hidden.insert(std::move(*id));
  }
}

struct LibraryWalk {
  IdWalk ids;
  bool active = false;
  LibraryAssetCounts* counts = nullptr;
};

}  // namespace

std::optional<std::string> id_sort_key(const Statement& stmt, int column) {
  std::string key;
  if (!read_sort_key(stmt, column, key)) return std::nullopt;
  return key;
}

std::string text_sort_key(std::string_view text) { return std::string(1, '\0') + std::string(text); }

Result<AssetCounts> count_assets(Connection& conn, AssetCountScope scope) {
  const bool summary = scope == AssetCountScope::kLibrariesAndSummary;
  AssetCounts counts;
  QV_TRY(auto listed, query_rows(conn, kLibrariesSql, {}, [](Row& row) {
    return std::pair{row.get<std::string>(0), row.get<std::string>(1)};
  }));
  std::vector<LibraryWalk> libraries;
  for (const auto& [id, status] : listed) {
    QV_TRY(IdWalk ids, IdWalk::open(conn, kLibraryLocationsSql, {id}));
    libraries.push_back({std::move(ids), status == "active", &counts.libraries[id]});
  }
  std::optional<IdWalk> thumbnails;
  std::optional<IdWalk> failed_thumbnails;
  if (summary) {
    QV_TRY(IdWalk ready, IdWalk::open(conn, kReadyThumbnailsSql));
    thumbnails.emplace(std::move(ready));
    QV_TRY(IdWalk failed, IdWalk::open(conn, kFailedThumbnailsSql));
    failed_thumbnails.emplace(std::move(failed));
  }
  QV_TRY(IdWalk ready_vectors, IdWalk::open(conn, kReadyVectorsSql));
  QV_TRY(IdWalk kept_vectors, IdWalk::open(conn, kKeptVectorsSql));
  std::vector<FailedJobs> jobs;
  std::unordered_set<std::string> hidden;
  if (summary) {
    QV_TRY(jobs, failed_embedding_jobs(conn));
    QV_TRY(hidden, hidden_assets(conn));
  }

  // Every walk in one list, so that one pass over the heads finds the
  // smallest id and the walks that hold it.
  std::vector<IdWalk*> walks;
  for (LibraryWalk& library : libraries) walks.push_back(&library.ids);
  const std::size_t ready_at = walks.size();
  walks.push_back(&ready_vectors);
  walks.push_back(&kept_vectors);
  const std::size_t thumbnails_at = walks.size();
  if (thumbnails) walks.push_back(&*thumbnails);
  if (failed_thumbnails) walks.push_back(&*failed_thumbnails);
  std::vector<bool> holds(walks.size());

  std::size_t job = 0;
  std::string current;
  for (;;) {
    const std::string* next = job < jobs.size() ? &jobs[job].asset : nullptr;
    for (std::size_t i = 0; i < walks.size(); ++i) {
      holds[i] = false;
      if (walks[i]->done()) continue;
      const int order = next == nullptr ? -1 : walks[i]->head().compare(*next);
      if (order < 0) {
        next = &walks[i]->head();
        std::fill(holds.begin(), holds.begin() + static_cast<std::ptrdiff_t>(i), false);
      }
      holds[i] = order <= 0;
    }
    if (next == nullptr) break;
    current.assign(*next);
    for (std::size_t i = 0; i < walks.size(); ++i) {
      if (holds[i]) QV_TRY_STATUS(walks[i]->pass());
    }

    const bool vector = holds[ready_at] || holds[ready_at + 1];
    bool in_active_library = false;
    for (std::size_t i = 0; i < libraries.size(); ++i) {
      if (!holds[i]) continue;
      ++libraries[i].counts->discovered;
      if (vector) ++libraries[i].counts->indexed;
      in_active_library = in_active_library || libraries[i].active;
    }
    if (!summary) continue;
    const bool thumbnail = holds[thumbnails_at];
    const bool thumbnail_failed = holds[thumbnails_at + 1];
    FailedJobs failures;
    if (job < jobs.size() && jobs[job].asset == current) failures = jobs[job++];
    if (!in_active_library) continue;
    ++counts.discovered;
    if (thumbnail) ++counts.thumbnails;
    if (thumbnail_failed) {
      ++counts.thumbnail_errors;
      counts.failed_thumbnail_assets.push_back(current);
    }
    if (!vector && !failures.unresolvable && !failures.failed) continue;
    if (hidden.contains(current)) continue;
    if (vector) {
      ++counts.indexed;
      continue;
    }
    if (failures.unresolvable) ++counts.unresolvable;
    if (failures.failed) {
      ++counts.failed_embeddings;
      counts.failed_embedding_assets.push_back(current);
    }
  }
  return counts;
}

}  // namespace qv::catalogue
