// bench_scan_bookkeeping: the catalogue's share of a first scan of one
// library with 5,000 and with 50,000 new files. The scan pass writes a
// library in committed pieces of up to 1,024 files (scan_bookkeeping.h,
// folder_scan.cpp); this benchmark runs the same per-file statements in the
// one-transaction form the tests use, so its figures leave out the pieces'
// commits and the pauses they leave other writers: begin_library_scan; per
// file the path look-up, the content look-up (both miss: the files are new)
// and the file's rows handed to the scan's write batch (scan_write_batch.h),
// which writes the asset and location upserts a batch at a time, each kind
// in one statement, and then the batch's keyword-index refreshes; then
// mark_unlocated_assets_missing and the commit.
//
//   scripts/bench scan_bookkeeping [--peer-files N]
//
// Peer: the scan as first written, file by file: per file the two upserts
// and the keyword-index refresh that deletes an asset's rows by `asset_id`,
// an UNINDEXED FTS5 column (a read of every row per file). It is quadratic,
// so it runs at 2,000 and 5,000 files only (or the size given) to show its
// growth beside ours. Our sizes run three times each on a fresh catalogue
// and the median counts.
//
// Goal: the 50,000-file run costs at most 12x the 5,000-file run (near
// linear) and under 10 s. The last line is the verdict.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "catalogue/connection.h"
#include "catalogue/query.h"
#include "catalogue/scan_bookkeeping.h"
#include "catalogue/search_rows.h"
#include "catalogue/startup.h"
#include "catalogue/transaction.h"
#include "core/ids.h"
#include "indexing/scan_write_batch.h"

namespace {

using namespace qv;
using namespace qv::catalogue;

enum class Refresh { kRowidTable, kScanByAssetId };

struct Outcome {
  double seconds = 0;
  std::uint64_t search_rows = 0;
  // Where the time went: begin, look-ups, holding the rows (ours) or the
  // upserts (peer), the batch writes (ours) or the refreshes (peer), mark
  // missing + commit.
  double phase[5] = {};
};

using Clock = std::chrono::steady_clock;

double since(Clock::time_point& mark) {
  const auto now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - mark).count();
  mark = now;
  return seconds;
}

[[noreturn]] void die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "scan_bookkeeping: %s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

template <typename T>
T must(Result<T> result, const char* what) {
  if (!result.ok()) die(what, result.error());
  return std::move(result).value();
}

void must(Status status, const char* what) {
  if (!status.ok()) die(what, status.error());
}

// One refresh as first written: delete by the unindexed id column, insert.
class ScanByIdRefresh {
 public:
  explicit ScanByIdRefresh(Connection& conn)
      : delete_(must(Statement::prepare(conn, "DELETE FROM asset_search WHERE asset_id = ?1"), "prepare")),
        insert_(must(Statement::prepare(conn,
                                        "INSERT INTO asset_search (asset_id, file_name, path, tags) VALUES (?1, ?2, ?3, ?4)"),
                     "prepare")) {}

  void refresh(const std::string& asset_id, const std::string& name, const std::string& path) {
    must(delete_.bind_all({asset_id}), "bind");
    must(delete_.run_to_end(), "delete");
    delete_.reset();
    must(insert_.bind_all({asset_id, name, path, "discovered jpg"}), "bind");
    must(insert_.run_to_end(), "insert");
    insert_.reset();
  }

 private:
  Statement delete_;
  Statement insert_;
};

// The i-th new file of the library: its relative path, name, full path and
// signature.
struct NewFile {
  std::string relative;
  std::string name;
  std::string path;
  std::string hash;
};

NewFile new_file(const std::string& root, std::size_t i) {
  NewFile file;
  file.relative = "room " + std::to_string(i / 200) + "/IMG_" + std::to_string(i) + ".JPG";
  file.name = "IMG_" + std::to_string(i) + ".JPG";
  file.path = root + "/" + file.relative;
  file.hash = make_prefixed_id("h", {file.path});
  return file;
}

Outcome scan_new_files(const std::filesystem::path& work, std::size_t files, Refresh refresh) {
  std::filesystem::remove_all(work);
  const auto status = must(open_catalogue(work), "open_catalogue");
  const std::string root = "/srv/shoots/project";
  const std::string library_id = make_library_id(root);
  {
    auto conn = must(open_connection(status.sqlite_path), "open_connection");
    must(execute(conn,
                 "INSERT INTO libraries (id, name, root_path, status, created_at, updated_at) "
                 "VALUES (?1, 'project', ?2, 'active', datetime('now'), datetime('now'))",
                 {library_id, root}),
         "insert library");
  }

  auto conn = must(open_connection(status.sqlite_path), "open_connection");
  Outcome outcome;
  const auto start = Clock::now();
  auto mark = start;
  {
    auto tx = must(Transaction::begin(conn), "begin");
    must(begin_library_scan(conn, library_id), "begin_library_scan");
    outcome.phase[0] += since(mark);
    auto lookups = must(AssetLookups::prepare(conn, library_id), "prepare look-ups");
    if (refresh == Refresh::kRowidTable) {
      auto batch = must(indexing::ScanWriteBatch::prepare(conn), "prepare batch");
      for (std::size_t i = 0; i < files; ++i) {
        const auto [relative, name, path, hash] = new_file(root, i);
        since(mark);
        // The scan's checks before each look-up (none holds: the files are new).
        std::string location_id = make_location_id(library_id, path);
        if (batch.holds_location(location_id)) die("holds_location", "two files share a path");
        auto at_path = must(lookups.location_row(path), "location_row");
        if (at_path) die("location_row", "found a new file");
        if (batch.holds_content(hash, name, "JPG")) die("holds_content", "two new files share a signature and name");
        if (must(lookups.by_content(hash, name, "JPG"), "by_content")) die("by_content", "found a new file");
        outcome.phase[1] += since(mark);
        const std::string asset_id = make_asset_id(library_id, relative);
        indexing::FileRows rows{asset_id, name, "JPG", "image/jpeg", static_cast<std::int64_t>(100000 + i),
                                std::string("2024-05-01T10:00:00Z"), hash, std::move(location_id), library_id,
                                path};
        // The add that fills the batch writes it: its time counts as the batch's.
        const bool writes = batch.held() + 1 >= indexing::ScanWriteBatch::kFilesPerBatch;
        must(batch.add(std::move(rows)), "hold");
        outcome.phase[writes ? 3 : 2] += since(mark);
      }
      must(batch.flush(), "flush");
      outcome.phase[3] += since(mark);
    } else {
      ScanByIdRefresh peer(conn);
      auto upsert_asset = must(Statement::prepare(conn,
          "INSERT INTO assets (id, file_name, extension, mime_type, file_size, partial_hash, modified_at_fs, "
          "first_seen_at, last_seen_at, status) "
          "VALUES (?1, ?2, ?3, 'image/jpeg', ?4, ?5, '2024-05-01T10:00:00Z', datetime('now'), datetime('now'), "
          "'discovered') "
          "ON CONFLICT(id) DO UPDATE SET file_name = excluded.file_name, file_size = excluded.file_size, "
          "partial_hash = excluded.partial_hash, last_seen_at = excluded.last_seen_at, status = 'discovered'"),
          "prepare asset upsert");
      auto upsert_location = must(Statement::prepare(conn,
          "INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, last_seen_at) "
          "VALUES (?1, ?2, ?3, ?4, 1, datetime('now'), datetime('now')) "
          "ON CONFLICT(id) DO UPDATE SET is_current = 1, last_seen_at = excluded.last_seen_at"),
          "prepare location upsert");
      for (std::size_t i = 0; i < files; ++i) {
        const auto [relative, name, path, hash] = new_file(root, i);
        since(mark);
        if (must(lookups.by_location(path), "by_location")) die("by_location", "found a new file");
        if (must(lookups.by_content(hash, name, "JPG"), "by_content")) die("by_content", "found a new file");
        outcome.phase[1] += since(mark);
        const std::string asset_id = make_asset_id(library_id, relative);
        must(upsert_asset.bind_all({asset_id, name, "JPG", static_cast<std::int64_t>(100000 + i), hash}), "bind");
        must(upsert_asset.run_to_end(), "asset upsert");
        upsert_asset.reset();
        must(upsert_location.bind_all({make_location_id(library_id, path), asset_id, library_id, path}), "bind");
        must(upsert_location.run_to_end(), "location upsert");
        upsert_location.reset();
        outcome.phase[2] += since(mark);
        peer.refresh(asset_id, name, path);
        outcome.phase[3] += since(mark);
      }
    }
    if (must(mark_unlocated_assets_missing(conn, library_id), "mark_unlocated_assets_missing") != 0) {
      die("mark_unlocated_assets_missing", "marked a file that was just found");
    }
    must(tx.commit(), "commit");
    outcome.phase[4] += since(mark);
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  outcome.search_rows = must(count_rows(conn, "SELECT COUNT(*) FROM asset_search"), "count");
  if (outcome.search_rows != files) die("check", "keyword-index rows differ from the number of files");
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> peer_sizes = {2000, 5000};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--peer-files") peer_sizes = {static_cast<std::size_t>(std::atol(argv[i + 1]))};
  }
  const auto work = std::filesystem::temp_directory_path() / ("qv-bench-scan-" + std::to_string(::getpid()));

  std::printf("%-26s %7s %8s %9s   %s\n", "run", "files", "seconds", "files/s",
              "begin / look-ups / hold (peer: upserts) / batch writes (peer: refresh) / missing+commit (s)");
  auto report = [](const char* label, std::size_t files, const Outcome& o) {
    std::printf("%-26s %7zu %8.3f %9.0f   %.3f / %.3f / %.3f / %.3f / %.3f\n", label, files, o.seconds,
                files / o.seconds, o.phase[0], o.phase[1], o.phase[2], o.phase[3], o.phase[4]);
  };
  // Each size runs three times on a fresh catalogue; the median run counts.
  auto median_of_three = [&](std::size_t files) {
    std::vector<Outcome> runs;
    for (int run = 0; run < 3; ++run) {
      runs.push_back(scan_new_files(work, files, Refresh::kRowidTable));
      report("rowid table (ours)", files, runs.back());
    }
    std::sort(runs.begin(), runs.end(), [](const Outcome& a, const Outcome& b) { return a.seconds < b.seconds; });
    return runs[1];
  };
  const Outcome small = median_of_three(5000);
  const Outcome large = median_of_three(50000);
  std::vector<Outcome> peers;
  for (std::size_t files : peer_sizes) {
    peers.push_back(scan_new_files(work, files, Refresh::kScanByAssetId));
    report("peer: delete by asset_id", files, peers.back());
  }
  std::filesystem::remove_all(work);

  const double ratio = large.seconds / small.seconds;
  std::printf("ours, medians: 5,000 files %.3f s, 50,000 files %.3f s: %.2fx\n", small.seconds, large.seconds, ratio);
  if (peers.size() == 2) {
    std::printf("peer %zu / %zu files: %.2fx (quadratic growth would be %.2fx)\n", peer_sizes[1], peer_sizes[0],
                peers[1].seconds / peers[0].seconds,
                (double(peer_sizes[1]) * peer_sizes[1]) / (double(peer_sizes[0]) * peer_sizes[0]));
  }
  const bool pass = ratio <= 12.0 && large.seconds < 10.0;
  std::printf("scan_bookkeeping: %.2fx for 10x the files, %.2f s for 50,000 (goal <= 12x and < 10 s) %s\n", ratio,
              large.seconds, pass ? "PASS" : "MISS");
  return 0;
}
