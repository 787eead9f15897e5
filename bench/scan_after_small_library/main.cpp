// bench_scan_after_small_library: a designer adds a folder of one picture
// first, then the real library. The real library is 20,000 files in a nested
// tree (folders of 100, ten to a project), half of them of one size stamped
// the same second (exported in one go), half of distinct sizes and times; its
// first scan is timed three ways, each on a fresh catalogue:
//   empty       the library alone (the peer)
//   after one   a library of one file scanned first
//   older stats the same, with the statistics older builds took at the end
//               of that one-file scan (the analysis of a catalogue of one
//               asset), which a catalogue made by them still holds
//
//   scripts/bench scan_after_small_library [--files N] [--rounds N]
//
// Files are made sparse (truncate), so distinct sizes cost no disk. Each way
// runs --rounds times (default 3) and the median counts.
//
// Goal: each scan after the one-file library within 1.5x of the scan into an
// empty catalogue. The last line is the verdict over both.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bench_figures.h"
#include "support/bench_library.h"

namespace {

namespace fs = std::filesystem;
using qv::bench::median;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_scan_after_small_library: %s\n", what.c_str());
  std::exit(1);
}

// Even files were exported in one go: one size, one second. The others
// differ in both, as photographs do.
void make_tree(const fs::path& root, int files) {
  const auto failed = qv::bench::make_sparse_tree(root, files, [](int n) {
    return n % 2 == 0 ? qv::bench::FileStamp{3, 1'600'000'000} : qv::bench::FileStamp{1 + n, 1'600'000'000 + n};
  });
  if (failed) die("cannot make " + failed->string());
}

enum class Before { kNothing, kOneFile, kOneFileWithOlderStatistics };

// The first scan of the library at `root` in a fresh catalogue in `data`,
// after what `before` names.
double time_scan(const fs::path& data, const fs::path& root, int files, Before before) {
  auto bench = qv::bench::catalogue_with_library(data, root, "library");
  if (!bench.ok()) die("catalogue: " + bench.error());
  const fs::path sqlite = bench->catalogue.sqlite_path;
  if (before != Before::kNothing) {
    if (auto one = qv::bench::scan_one_file_library(sqlite, data / "one-file"); !one.ok()) {
      die("one-file scan: " + one.error());
    }
  }
  if (before == Before::kOneFileWithOlderStatistics) {
    if (auto taken = qv::bench::take_statistics_as_older_builds_did(sqlite); !taken.ok()) die(taken.error());
  }
  auto seconds = qv::bench::time_bench_scan(*bench, files);
  if (!seconds.ok()) die("scan: " + seconds.error());
  std::error_code ignored;
  fs::remove_all(data, ignored);
  return *seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20'000;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) files = std::atoi(argv[++i]);
    else if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else die("usage: bench_scan_after_small_library [--files N] [--rounds N]");
  }
  std::string pattern = (fs::temp_directory_path() / "quorvel-bench-after-small-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  const fs::path work = pattern;
  std::printf("making a tree of %d files under %s\n", files, work.c_str());
  std::fflush(stdout);
  make_tree(work / "library", files);

  std::vector<double> empty_times;
  std::vector<double> after_times;
  std::vector<double> older_times;
  for (int round = 0; round < rounds; ++round) {
    empty_times.push_back(time_scan(work / "data", work / "library", files, Before::kNothing));
    after_times.push_back(time_scan(work / "data", work / "library", files, Before::kOneFile));
    older_times.push_back(time_scan(work / "data", work / "library", files, Before::kOneFileWithOlderStatistics));
    std::printf("round %d: into an empty catalogue %.3f s, after one file %.3f s, after one file with the older"
                " statistics %.3f s\n",
                round + 1, empty_times.back(), after_times.back(), older_times.back());
    std::fflush(stdout);
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);

  const double empty_s = median(empty_times);
  const double after_s = median(after_times);
  const double older_s = median(older_times);
  const double ratio = std::max(after_s, older_s) / empty_s;
  std::printf("scan_after_small_library: %.2fx the scan into an empty catalogue (after one file %.3f s, with the"
              " older statistics %.3f s, empty %.3f s; goal <= 1.5x) %s\n",
              ratio, after_s, older_s, empty_s, ratio <= 1.5 ? "PASS" : "MISS");
  return 0;
}
