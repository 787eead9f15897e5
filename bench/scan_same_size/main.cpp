// bench_scan_same_size: files exported in one go (textures, copies of one
// template) share one size and one modification second, so one signature.
// A first scan of 20,000 such files, all with distinct names in a nested
// tree (20 folders of 10 subfolders of 100 files), against the same tree
// whose files differ in size (still stamped the same second).
//
//   scripts/bench scan_same_size [--files N]
//
// Files are made sparse (truncate), so distinct sizes cost no disk. Each
// side runs three times on a fresh catalogue and the median counts.
//
// Goal: the one-size scan within 1.5x of the distinct-size scan. The last
// line is the verdict.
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
  std::fprintf(stderr, "bench_scan_same_size: %s\n", what.c_str());
  std::exit(1);
}

void make_tree(const fs::path& root, int files, bool one_size) {
  const auto failed = qv::bench::make_sparse_tree(root, files, [&](int n) {
    return qv::bench::FileStamp{one_size ? 3 : 1 + n, 1'600'000'000};
  });
  if (failed) die("cannot make " + failed->string());
}

double time_scan(const fs::path& work, const fs::path& root, const std::string& name, int files) {
  auto bench = qv::bench::catalogue_with_library(work / ("data-" + name), root, name);
  if (!bench.ok()) die("catalogue: " + bench.error());
  auto seconds = qv::bench::time_bench_scan(*bench, files);
  if (!seconds.ok()) die("scan: " + seconds.error());
  std::error_code ignored;
  fs::remove_all(work / ("data-" + name), ignored);
  return *seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20'000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) files = std::atoi(argv[++i]);
    else die("usage: bench_scan_same_size [--files N]");
  }
  std::string pattern = (fs::temp_directory_path() / "quorvel-bench-scan-same-size-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  const fs::path work = pattern;
  std::printf("making two trees of %d files under %s\n", files, work.c_str());
  std::fflush(stdout);
  make_tree(work / "distinct", files, false);
  make_tree(work / "one-size", files, true);

  std::vector<double> distinct_times;
  std::vector<double> same_times;
  for (int round = 0; round < 3; ++round) {
    distinct_times.push_back(time_scan(work, work / "distinct", "distinct", files));
    same_times.push_back(time_scan(work, work / "one-size", "one-size", files));
    std::printf("round %d: distinct sizes %.3f s, one size %.3f s\n", round + 1, distinct_times.back(),
                same_times.back());
    std::fflush(stdout);
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);

  const double distinct_s = median(distinct_times);
  const double same_s = median(same_times);
  const double ratio = same_s / distinct_s;
  std::printf("scan_same_size: %.2fx the distinct-size scan (%.3f s vs %.3f s, goal <= 1.5x) %s\n", ratio, same_s,
              distinct_s, ratio <= 1.5 ? "PASS" : "MISS");
  return 0;
}
