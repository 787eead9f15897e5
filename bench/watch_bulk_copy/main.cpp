// bench_watch_bulk_copy: a bulk copy into a watched library. A tree of small
// picture files (folders of 100) is copied into the root of a library that
// the folder watcher watches, with the real clock, real inotify and the real
// catalogue; the figure is the time from the copy's end until every copied
// file is a current location of the library, minus the 2 s quiet period the
// watcher waits on purpose before it rescans.
//
// The copies go into a catalogue of that library alone, and (--after-small)
// into one that already holds a library of one picture, scanned, with the
// statistics older builds took at the end of that scan (those of a catalogue
// of one asset, which a catalogue made by them still holds).
//
//   scripts/bench watch_bulk_copy [--files N]... [--after-small N]...
//       (default: 3,000 and 20,000, and 10,000 after the small library)
//
// Peer: a plain scan of the same copied files from a cold catalogue (the
// folder scan a scan command runs), timed in the same run after the watcher.
//
// Goal: the watcher's figure under 2x the plain scan's time, for every size.
// The last line is the verdict over all sizes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/scan_jobs.h"
#include "core/thread_group.h"
#include "indexing/library_watcher.h"
#include "support/bench_library.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_watch_bulk_copy: %s\n", what.c_str());
  std::exit(1);
}

void make_tree(const fs::path& root, int files) {
  int made = 0;
  for (int top = 0; made < files; ++top) {
    const fs::path folder = root / ("shoot-" + std::to_string(top));
    fs::create_directories(folder);
    for (int i = 0; i < 100 && made < files; ++i, ++made) {
      const fs::path file = folder / ("photo-" + std::to_string(top) + "-" + std::to_string(i) + (i % 2 ? ".jpg" : ".png"));
      // Sizes differ, as photographs do: the copies all get one time.
      std::ofstream(file) << std::string(static_cast<std::size_t>(1 + made % 4093), 'x');
    }
  }
}

std::int64_t current_locations(const fs::path& sqlite) {
  auto conn = qv::catalogue::open_plain_connection(sqlite);
  if (!conn.ok()) return -1;
  auto rows = qv::catalogue::query_rows(
      *conn, "SELECT COUNT(*) FROM asset_locations WHERE library_id = ?1 AND is_current = 1",
      {std::string(qv::bench::kBenchLibraryId)}, [](qv::catalogue::Row& row) { return row.try_get<std::int64_t>(0); });
  return rows.ok() && !rows->empty() ? (*rows)[0] : -1;
}

struct Timing {
  double copy_s = 0;
  double watched_s = 0;  // copy end to catalogued, quiet period taken off
  double scan_s = 0;
};

struct Case {
  int files = 0;
  bool after_small = false;
};

Timing run(const fs::path& work, const Case& c) {
  const int files = c.files;
  const fs::path source = work / "source";
  const fs::path root = work / "library";
  fs::create_directories(root);
  make_tree(source, files);
  auto bench = qv::bench::catalogue_with_library(work / "data", root, "library");
  if (!bench.ok()) die("catalogue: " + bench.error());
  const fs::path sqlite = bench->catalogue.sqlite_path;
  if (c.after_small) {
    if (auto one = qv::bench::scan_one_file_library(sqlite, work / "one-file"); !one.ok()) die(one.error());
    if (auto taken = qv::bench::take_statistics_as_older_builds_did(sqlite); !taken.ok()) die(taken.error());
  }

  auto control = std::make_shared<qv::indexing::IndexingControl>();
  auto threads = std::make_shared<qv::ThreadGroup>();
  qv::indexing::LibraryWatcherInputs inputs;
  inputs.app_state = std::make_shared<qv::state::AppState>();
  inputs.events = std::make_shared<qv::bench::NullSink>();
  inputs.control = control;
  inputs.database = bench->catalogue;
  inputs.user_folders = {work / "no-user-folder"};
  inputs.threads = threads;
  auto spawned = qv::indexing::spawn_library_watcher(std::move(inputs));
  if (!spawned.ok()) die(spawned.error());
  auto watcher = std::move(spawned).value();
  // Watched: the first root check adds the watches and schedules no scan.
  if (!watcher->wait_for_rounds(2, 30s)) die("the watcher does not run");
  const auto idle_deadline = Clock::now() + 30s;
  while (control->is_running().value()) {
    if (Clock::now() > idle_deadline) die("a scan before the copy did not end");
    std::this_thread::sleep_for(10ms);
  }

  Timing timing;
  const auto copy_start = Clock::now();
  fs::copy(source, root / "copied", fs::copy_options::recursive);
  const auto copy_end = Clock::now();
  timing.copy_s = std::chrono::duration<double>(copy_end - copy_start).count();
  const auto deadline = copy_end + 900s;
  while (current_locations(sqlite) != files) {
    if (Clock::now() > deadline) die("not catalogued within 900 s");
    std::this_thread::sleep_for(20ms);
  }
  timing.watched_s = std::chrono::duration<double>(Clock::now() - copy_end).count() -
                     std::chrono::duration<double>(qv::indexing::kRescanQuietTime).count();
  watcher->stop();
  threads->close();
  if (threads->join_within(600s) != 0) die("the rescan's threads did not end");

  // The same files, scanned from a cold catalogue.
  auto plain = qv::bench::catalogue_with_library(work / "plain-data", root, "library");
  if (!plain.ok()) die("catalogue: " + plain.error());
  if (auto queued = qv::catalogue::queue_library_scans(plain->catalogue.sqlite_path, {plain->library}); !queued.ok()) {
    die(queued.error());
  }
  auto scanned = qv::bench::time_bench_scan(*plain, files);
  if (!scanned.ok()) die("scan: " + scanned.error());
  timing.scan_s = *scanned;
  return timing;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Case> cases;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) cases.push_back({std::atoi(argv[++i]), false});
    else if (arg == "--after-small" && i + 1 < argc) cases.push_back({std::atoi(argv[++i]), true});
    else die("usage: bench_watch_bulk_copy [--files N]... [--after-small N]...");
  }
  if (cases.empty()) cases = {{3'000, false}, {20'000, false}, {10'000, true}};

  double worst = 0;
  for (const Case& c : cases) {
    std::string pattern = (fs::temp_directory_path() / "quorvel-bench-watch-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
    const fs::path work = pattern;
    const Timing timing = run(work, c);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    const double ratio = timing.watched_s / timing.scan_s;
    worst = std::max(worst, ratio);
    std::printf("%d files%s: copied in %.2f s; catalogued %.2f s after the copy (quiet period taken off); "
                "plain scan %.2f s; %.2fx\n",
                c.files, c.after_small ? " after a one-file library and its statistics" : "", timing.copy_s,
                timing.watched_s, timing.scan_s, ratio);
    std::fflush(stdout);
  }
  std::printf("watch_bulk_copy: %.2fx a plain scan (goal <2x) %s\n", worst, worst < 2.0 ? "PASS" : "MISS");
  return 0;
}
