// bench_hostile_decode: decodes every file of tests/fixtures/hostile (files
// made to cost a decoder far more than their size: scan bombs, headers that
// lie about the picture size over data that cannot fill it, items that point
// past their data, empty files, and valid pictures within the pixel cap that
// take hundreds of megabytes to decode whole) the way the thumbnail stage
// does (decode_fitted into its box, a JPEG shrunk in the DCT, with a decode
// budget), each in a fresh child process,
// and reports each file's wall time and the child's peak resident memory.
//
//   scripts/bench hostile_decode [--folder DIR]
//
// Goal: every refused file under 1 s and under 256 MB; a file that decodes
// (a valid picture the caps admit, such as 14142 x 14142 pixels of one
// colour) holds no more than one decode may (kDefaultMaxDecodeBytes) beyond
// its file, the process's own size (the smallest peak of the run) and 16 MB
// for the codec's rows and state; its time is reported but not held, as a
// picture of 200 megapixels takes seconds to decode however it is made. The
// last line is the verdict over the worst of each.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "media/decode_budget.h"
#include "media/image.h"
#include "media/image_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kGoalSeconds = 1.0;
constexpr double kGoalMegabytes = 256.0;
constexpr double kCodecStateMegabytes = 16.0;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_hostile_decode: %s\n", what.c_str());
  std::exit(1);
}

// Runs in the child: decodes `path` and reports on stdout whether it
// decoded (the line starts with "decoded") or was refused.
int decode_one(const fs::path& path) {
  qv::media::DecodeBudget budget;
  qv::media::DecodeOptions options;
  options.budget = &budget;
  const qv::media::ImageSize box{320, 320};
  options.fit_box = box;
  const auto image = qv::media::decode_fitted(path, box, options);
  if (image.ok()) {
    std::printf("decoded %ux%u", image->width, image->height);
  } else {
    std::printf("refused: %s", image.error().c_str());
  }
  std::fflush(stdout);
  return 0;
}

constexpr double kMiB = 1024.0 * 1024.0;

struct Cost {
  std::string name;
  double seconds = 0;
  double megabytes = 0;  // MiB, as the kernel counts the peak
  double file_megabytes = 0;
  bool decoded = false;
};

Cost measure(const fs::path& self, const fs::path& path) {
  int out[2];
  if (::pipe(out) != 0) die("pipe failed");
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    const std::string file = path.string();
    const char* argv[] = {self.c_str(), "--decode", file.c_str(), nullptr};
    ::execv(self.c_str(), const_cast<char* const*>(argv));
    _exit(127);
  }
  ::close(out[1]);
  std::string report;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) die("wait4 failed");
  Cost cost;
  cost.name = path.filename().string();
  cost.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  cost.megabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in kilobytes on Linux
  cost.file_megabytes = static_cast<double>(fs::file_size(path)) / kMiB;
  cost.decoded = report.rfind("decoded", 0) == 0;
  std::printf("%s", report.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf(" (child ended abnormally, status %d)", status);
  }
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--decode") == 0) return decode_one(argv[2]);
  fs::path folder = QV_HOSTILE_FIXTURES_DIR;
  if (argc == 3 && std::strcmp(argv[1], "--folder") == 0) {
    folder = argv[2];
  } else if (argc != 1) {
    die("usage: bench_hostile_decode [--folder DIR]");
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  if (files.empty()) die("no files in " + folder.string());
  std::sort(files.begin(), files.end());

  std::vector<Cost> costs;
  for (const fs::path& file : files) {
    std::printf("%-32s ", file.filename().c_str());
    std::fflush(stdout);
    costs.push_back(measure(self, file));
    std::printf("\n%32s %8.3f s %8.1f MB\n", "", costs.back().seconds, costs.back().megabytes);
  }
  double baseline = costs.front().megabytes;
  for (const Cost& cost : costs) baseline = std::min(baseline, cost.megabytes);
  const double decode_limit = static_cast<double>(qv::media::kDefaultMaxDecodeBytes) / kMiB;

  const auto over_allowance = [&](const Cost& cost) {
    return cost.megabytes - (baseline + cost.file_megabytes + decode_limit + kCodecStateMegabytes);
  };

  const Cost* slowest_refused = nullptr;
  const Cost* largest_refused = nullptr;
  const Cost* largest_decoded = nullptr;  // the nearest to (or furthest over) its allowance
  bool pass = true;
  for (const Cost& cost : costs) {
    if (cost.decoded) {
      if (over_allowance(cost) > 0) pass = false;
      if (largest_decoded == nullptr || over_allowance(cost) > over_allowance(*largest_decoded)) largest_decoded = &cost;
      continue;
    }
    if (cost.seconds >= kGoalSeconds || cost.megabytes >= kGoalMegabytes) pass = false;
    if (slowest_refused == nullptr || cost.seconds > slowest_refused->seconds) slowest_refused = &cost;
    if (largest_refused == nullptr || cost.megabytes > largest_refused->megabytes) largest_refused = &cost;
  }
  std::printf("process baseline %.1f MB; a decode may hold %.1f MB beyond it, its file and %.0f MB of codec state\n",
              baseline, decode_limit, kCodecStateMegabytes);
  std::string verdict;
  char part[256];
  if (slowest_refused != nullptr) {
    std::snprintf(part, sizeof part, "refused: slowest %s %.3f s, largest %s %.1f MB (goal < %.0f s, < %.0f MB each)",
                  slowest_refused->name.c_str(), slowest_refused->seconds, largest_refused->name.c_str(),
                  largest_refused->megabytes, kGoalSeconds, kGoalMegabytes);
    verdict += part;
  }
  if (largest_decoded != nullptr) {
    std::snprintf(part, sizeof part, "%sdecoded: largest %s %.1f MB (goal <= %.1f MB)", verdict.empty() ? "" : "; ",
                  largest_decoded->name.c_str(), largest_decoded->megabytes,
                  largest_decoded->megabytes - over_allowance(*largest_decoded));
    verdict += part;
  }
  std::printf("hostile_decode: %s %s\n", verdict.c_str(), pass ? "PASS" : "MISS");
  return 0;
}
