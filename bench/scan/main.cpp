// bench_scan: the folder scan of one library of 50,000 small picture files
// in a nested tree (50 folders of 10 subfolders of 100 files), from a cold
// catalogue: the walk, the matching, the asset, location and keyword rows,
// the missing marks and the job updates, as a scan pass runs them.
//
//   scripts/bench scan [--files N]
//
// Peer: `find <root> -type f | wc -l` over the same tree in the same run
// (find and a counting pipe, spawned without a shell), run first, so both
// read a warm folder cache. Each side runs three times and the median counts;
// the scan gets a fresh catalogue every time.
// The walk alone (listing and signatures, no catalogue) is timed too, to
// show where the time goes.
//
// Goal: the scan within 10x of find's time. The last line is the verdict.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalogue/scan_jobs.h"
#include "indexing/folder_scan.h"
#include "indexing/folder_walk.h"
#include "indexing/run_controls.h"
#include "support/bench_figures.h"
#include "support/bench_library.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::bench::median;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_scan: %s\n", what.c_str());
  std::exit(1);
}

// Runs `find root -type f` with its output counted here, as `| wc -l` would.
std::pair<double, long> time_find(const fs::path& root) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) die("pipe failed");
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::execlp("find", "find", root.c_str(), "-type", "f", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(pipe_fds[1]);
  long lines = 0;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    lines += std::count(buffer, buffer + got, '\n');
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("find failed");
  return {std::chrono::duration<double>(Clock::now() - start).count(), lines};
}

std::pair<double, std::uint64_t> time_scan(const fs::path& work, const fs::path& root, int round) {
  const fs::path data = work / ("data-" + std::to_string(round));
  auto bench = qv::bench::catalogue_with_library(data, root, "tree");
  if (!bench.ok()) die("catalogue: " + bench.error());
  const fs::path sqlite = bench->catalogue.sqlite_path;
  const qv::SourceFolder& library = bench->library;
  if (auto queued = qv::catalogue::queue_library_scans(sqlite, {library}); !queued.ok()) die(queued.error());

  qv::bench::NullSink sink;
  qv::indexing::IndexingControl control;
  const auto start = Clock::now();
  auto scanned = qv::indexing::scan_libraries({sqlite, sink, control}, {library}, "Recent projects first");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!scanned.ok()) die("scan: " + scanned.error());
  return {seconds, scanned->source_folders[0].discovered};
}

double time_walk(const fs::path& root, int files) {
  const auto start = Clock::now();
  auto walked = qv::indexing::walk_library(root.string(), {});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!walked.ok() || walked->files.size() != static_cast<std::size_t>(files)) die("walk miscounted");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 50'000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) files = std::atoi(argv[++i]);
    else die("usage: bench_scan [--files N]");
  }
  std::string pattern = (fs::temp_directory_path() / "quorvel-bench-scan-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  const fs::path work = pattern;
  const fs::path root = work / "tree";
  std::printf("making %d files under %s\n", files, root.c_str());
  std::fflush(stdout);
  qv::bench::make_photo_tree(root, files);

  std::vector<double> find_times;
  std::vector<double> scan_times;
  std::vector<double> walk_times;
  for (int round = 0; round < 3; ++round) {
    const auto [find_seconds, found] = time_find(root);
    if (found != files) die("find counted " + std::to_string(found));
    find_times.push_back(find_seconds);
    const auto [scan_seconds, scanned] = time_scan(work, root, round);
    if (scanned != static_cast<std::uint64_t>(files)) die("scan counted " + std::to_string(scanned));
    scan_times.push_back(scan_seconds);
    walk_times.push_back(time_walk(root, files));
    std::printf("round %d: find %.3f s, scan %.3f s (its walk alone %.3f s)\n", round + 1, find_seconds,
                scan_seconds, walk_times.back());
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);

  const double find_s = median(find_times);
  const double scan_s = median(scan_times);
  const double ratio = scan_s / find_s;
  const double walk_s = median(walk_times);
  std::printf("find: %.0f files/s (%.3f s)\n", files / find_s, find_s);
  std::printf("walk: %.0f files/s (%.3f s), %.1fx find's time; the rest is catalogue writing\n", files / walk_s,
              walk_s, walk_s / find_s);
  std::printf("scan: %.0f files/s (%.3f s), %.1fx find's time\n", files / scan_s, scan_s, ratio);
  std::printf("scan: %.0f files/s, %.1fx find (goal <= 10x find) %s\n", files / scan_s, ratio,
              ratio <= 10.0 ? "PASS" : "MISS");
  return 0;
}
