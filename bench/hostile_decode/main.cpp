// bench_hostile_decode: decodes every file of tests/fixtures/hostile (files
// made to cost a decoder far more than their size: scan bombs, parameter sets
// that lie about the picture size, empty files) the way the application does
// (decode_source_image with a decode budget), each in a fresh child process,
// and reports each file's wall time and the child's peak resident memory.
//
//   scripts/bench hostile_decode [--folder DIR]
//
// Whether a file decodes or is refused does not matter here, only what it
// costs. Goal: every file under 1 s and under 256 MB. The last line is the
// verdict over the slowest time and the largest peak.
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
#include "media/image_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kGoalSeconds = 1.0;
constexpr double kGoalMegabytes = 256.0;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_hostile_decode: %s\n", what.c_str());
  std::exit(1);
}

// Runs in the child: decodes `path` and reports on stdout whether it decoded.
int decode_one(const fs::path& path) {
  qv::media::DecodeBudget budget;
  qv::media::DecodeOptions options;
  options.budget = &budget;
  const auto image = qv::media::decode_source_image(path, options);
  if (image.ok()) {
    std::printf("decoded %ux%u", image->size.width, image->size.height);
  } else {
    std::printf("refused: %s", image.error().c_str());
  }
  std::fflush(stdout);
  return 0;
}

struct Cost {
  double seconds = 0;
  double megabytes = 0;
};

Cost measure(const fs::path& self, const fs::path& path) {
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    const std::string file = path.string();
    const char* argv[] = {self.c_str(), "--decode", file.c_str(), nullptr};
    ::execv(self.c_str(), const_cast<char* const*>(argv));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) die("wait4 failed");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf(" (child ended abnormally, status %d)", status);
  }
  return {seconds, static_cast<double>(usage.ru_maxrss) / 1024.0};  // ru_maxrss is in kilobytes on Linux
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

  Cost worst;
  std::string slowest, largest;
  for (const fs::path& file : files) {
    std::printf("%-32s ", file.filename().c_str());
    std::fflush(stdout);
    const Cost cost = measure(self, file);
    std::printf("\n%32s %8.3f s %8.1f MB\n", "", cost.seconds, cost.megabytes);
    if (cost.seconds > worst.seconds) {
      worst.seconds = cost.seconds;
      slowest = file.filename().string();
    }
    if (cost.megabytes > worst.megabytes) {
      worst.megabytes = cost.megabytes;
      largest = file.filename().string();
    }
  }
  std::printf("slowest: %s; largest peak: %s\n", slowest.c_str(), largest.c_str());
  const bool pass = worst.seconds < kGoalSeconds && worst.megabytes < kGoalMegabytes;
  std::printf("hostile_decode: %.3f s, %.1f MB (goal < %.0f s, < %.0f MB each) %s\n", worst.seconds,
              worst.megabytes, kGoalSeconds, kGoalMegabytes, pass ? "PASS" : "MISS");
  return 0;
}
