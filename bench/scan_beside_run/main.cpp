// bench_scan_beside_run: a large library scanned while another library is
// being embedded. The scan's writes must not lock the run out: a write
// transaction longer than the busy time-out failed the run's writes.
//
//   scripts/bench scan_beside_run [--files N] [--images M]
//
// A catalogue with two libraries: one of 50,000 small files in a nested tree
// (as bench_scan makes it), one of 3,000 registered 640 x 480 JPEG pictures
// (hard links of one file) embedded with the tiny model by a real run with
// worker processes. Once the run has stored its first results the scan of
// the first library starts. A probe writer (BEGIN IMMEDIATE, commit, every
// 20 ms, busy time-out one minute) measures how long a writer waits for the
// write lock while the scan writes: its longest wait is the longest single
// hold of the lock, give or take one probe interval.
//
// Figures: the scan's time, the probe's longest wait, the run's outcome and
// its failed jobs. Goal: longest hold under 1 s, 0 failed jobs, the run
// completed. The last line is the verdict.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "catalogue/query.h"
#include "catalogue/scan_jobs.h"
#include "catalogue/startup.h"
#include "core/ids.h"
#include "core/model_catalogue.h"
#include "indexing/embedding_run.h"
#include "indexing/folder_scan.h"
#include "media/jpeg_encoder.h"
#include "support/bench_embedding_run.h"
#include "support/bench_library.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_scan_beside_run: %s\n", what.c_str());
  std::exit(1);
}

void must(const qv::Status& status, const char* what) {
  if (!status.ok()) die(std::string(what) + ": " + status.error());
}


qv::media::Rgb8Image picture(std::uint32_t w, std::uint32_t h) {
  qv::media::Rgb8Image image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      image.pixels[i++] = static_cast<std::uint8_t>(x * 255 / w);
      image.pixels[i++] = static_cast<std::uint8_t>(y * 255 / h);
      image.pixels[i++] = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
    }
  }
  return image;
}

// The embedded library: `images` assets over hard links of one JPEG.
void register_pictures(qv::catalogue::Connection& conn, const fs::path& dir, int images) {
  fs::create_directories(dir);
  const fs::path original = dir / "picture-0.jpg";
  must(qv::media::write_jpeg_file(original, picture(640, 480), {}), "jpeg");
  const auto size = static_cast<std::int64_t>(fs::file_size(original));
  must(qv::catalogue::execute(conn, "INSERT INTO libraries (id, name, root_path, status, created_at, updated_at) "
                                    "VALUES ('pictures', 'pictures', ?1, 'active', datetime('now'), datetime('now'))",
                              {dir.string()}).ok() ? qv::Status() : qv::fail("library"), "library");
  must(qv::catalogue::execute_batch(conn, "BEGIN"), "begin");
  for (int i = 0; i < images; ++i) {
    const fs::path path = dir / ("picture-" + std::to_string(i) + ".jpg");
    if (i > 0) fs::create_hard_link(original, path);
    const std::string id = "picture-" + std::to_string(i);
    auto a = qv::catalogue::execute(conn,
        "INSERT INTO assets (id, file_name, extension, file_size, first_seen_at, last_seen_at, status) "
        "VALUES (?1, ?2, 'jpg', ?3, datetime('now'), datetime('now'), 'discovered')",
        {id, path.filename().string(), size});
    auto l = qv::catalogue::execute(conn,
        "INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, last_seen_at) "
        "VALUES (?1, ?2, 'pictures', ?3, 1, datetime('now'), datetime('now'))", {"loc-" + id, id, path.string()});
    if (!a.ok() || !l.ok()) die("insert failed");
  }
  must(qv::catalogue::execute_batch(conn, "COMMIT"), "commit");
}

class FirstProgressSink : public qv::state::EventSink {
 public:
  qv::Status deliver(std::string_view, std::string_view payload) override {
    if (payload.find("embedding_progress") != std::string_view::npos) progressed.store(true);
    return {};
  }
  std::atomic<bool> progressed{false};
};

}  // namespace

int main(int argc, char** argv) {
  int files = 50'000;
  int images = 3'000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) files = std::atoi(argv[++i]);
    else if (arg == "--images" && i + 1 < argc) images = std::atoi(argv[++i]);
    else die("usage: bench_scan_beside_run [--files N] [--images M]");
  }
  std::string pattern = (fs::temp_directory_path() / "quorvel-bench-scan-beside-run-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  const fs::path work = pattern;
  std::printf("making %d files and %d pictures under %s\n", files, images, work.c_str());
  std::fflush(stdout);
  qv::bench::make_photo_tree(work / "tree", files);

  auto bench = qv::bench::catalogue_with_library(work / "data", work / "tree", "tree");
  if (!bench.ok()) die("catalogue: " + bench.error());
  const qv::DatabaseStatus& status = bench->catalogue;
  const fs::path model_dir = fs::path(status.models_dir) / qv::sanitize_storage_id("siglip2_base");
  fs::create_directories(model_dir);
  fs::copy(fs::path(QV_SOURCE_DIR) / "tests/fixtures/models/tiny-768", model_dir, fs::copy_options::recursive);
  {
    auto conn = qv::catalogue::open_connection(status.sqlite_path);
    if (!conn.ok()) die(conn.error());
    register_pictures(*conn, work / "pictures", images);
  }
  must(qv::catalogue::queue_library_scans(status.sqlite_path, {bench->library}), "queue scan");

  // The run, on its own thread.
  auto sink = std::make_shared<FirstProgressSink>();
  auto embedding = qv::bench::bench_embedding_run(status, sink, QV_BENCH_WORKER);
  qv::Result<qv::EmbeddingRunSummary> summary = qv::fail("not run");
  std::atomic<bool> run_ended{false};
  std::thread run([&] {
    summary = qv::indexing::run_embedding_pass(embedding.params, embedding.services);
    run_ended.store(true);
  });
  while (!sink->progressed.load() && !run_ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The probe writer, while the scan runs.
  std::atomic<bool> scan_done{false};
  double longest_wait = 0;
  int probes = 0;
  std::thread probe([&] {
    auto conn = qv::catalogue::open_connection(status.sqlite_path);
    if (!conn.ok()) die(conn.error());
    sqlite3_busy_timeout(conn->handle(), 60'000);
    while (!scan_done.load()) {
      const auto asked = Clock::now();
      must(qv::catalogue::execute_batch(*conn, "BEGIN IMMEDIATE"), "probe begin");
      const double waited = std::chrono::duration<double>(Clock::now() - asked).count();
      must(qv::catalogue::execute_batch(*conn, "COMMIT"), "probe commit");
      longest_wait = std::max(longest_wait, waited);
      ++probes;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const bool run_was_working = !run_ended.load();
  qv::bench::NullSink scan_sink;
  qv::indexing::IndexingControl scan_control;
  const auto scan_start = Clock::now();
  qv::indexing::ScanContext context{status.sqlite_path, scan_sink, scan_control};
  double longest_hold = 0;
  double total_hold = 0;
  int holds = 0;
  context.on_write_held = [&](std::chrono::steady_clock::duration held) {
    const double seconds = std::chrono::duration<double>(held).count();
    longest_hold = std::max(longest_hold, seconds);
    total_hold += seconds;
    ++holds;
  };
  auto scanned = qv::indexing::scan_libraries(context, {bench->library}, "Recent projects first");
  const double scan_seconds = std::chrono::duration<double>(Clock::now() - scan_start).count();
  const bool run_outlived_scan = !run_ended.load();
  scan_done.store(true);
  probe.join();
  run.join();
  (void)embedding.control->finish_run(embedding.params.run_id);

  std::uint64_t failed_jobs = 0;
  std::string run_status = summary.ok() ? summary->status : "error: " + summary.error();
  {
    auto conn = qv::catalogue::open_connection(status.sqlite_path);
    if (!conn.ok()) die(conn.error());
    auto counted = qv::catalogue::count_rows(*conn, "SELECT COUNT(*) FROM index_jobs WHERE job_type LIKE 'embedding_%'"
                                                    " AND status = 'error'");
    if (!counted.ok()) die(counted.error());
    failed_jobs = *counted;
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);

  if (!scanned.ok()) std::printf("scan failed: %s\n", scanned.error().c_str());
  std::printf("scan: %.3f s for %d files (%s); the run was working at its start: %s, still working at its end: %s\n",
              scan_seconds, files, scanned.ok() ? "ok" : "failed", run_was_working ? "yes" : "no",
              run_outlived_scan ? "yes" : "no");
  std::printf("scan: %d committed write transactions holding the write lock %.3f s in all, the longest %.3f s\n",
              holds, total_hold, longest_hold);
  std::printf("probe writer: %d write transactions, longest wait for the lock %.3f s (also behind the run's\n"
              "  writes, and SQLite's busy wait is not first come first served)\n", probes, longest_wait);
  std::printf("run: %s, %llu of %d completed, %llu failed jobs\n", run_status.c_str(),
              static_cast<unsigned long long>(summary.ok() ? summary->completed : 0), images,
              static_cast<unsigned long long>(failed_jobs));
  const bool pass = scanned.ok() && run_was_working && holds > 0 && longest_hold < 1.0 && failed_jobs == 0 &&
                    summary.ok() && summary->status == "completed";
  std::printf("scan_beside_run: longest hold %.3f s, run %s, %llu failed jobs (goal < 1 s, completed, 0) %s\n",
              longest_hold, run_status.c_str(), static_cast<unsigned long long>(failed_jobs), pass ? "PASS" : "MISS");
  return 0;
}
