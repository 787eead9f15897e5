// bench_decode_memory: peak resident memory (the kernel's high-water mark of
// the process, VmHWM / ru_maxrss) while the thumbnail stage (6 workers) and 8
// embedding-proxy workers (what the embedding run's worker threads do in the
// application process before they hand a picture to their worker process)
// work through a folder of 100-megapixel JPEGs at the same time, all with the
// one decode budget the application makes.
//
//   scripts/bench decode_memory [--images N] [--side S]
//
// Each run is a fresh child process (fork + exec of this program), so its
// peak is its own: one image, N images (20 by default), and N images without
// a budget (for comparison only; not part of the verdict).
//
// Goal: the peak with N images at most twice the peak with one image plus
// the per-thread buffers: each of the 14 workers may hold one file's bytes
// and one picture decoded at an eighth (the thumbnails' reduced DCT) at a
// time. The last line is the verdict.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "embedding/proxies.h"
#include "indexing/thumbnail_stage.h"
#include "media/decode_budget.h"
#include "media/jpeg_encoder.h"
#include "support/bench_library.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr unsigned kThumbnailWorkers = 6;
constexpr unsigned kProxyWorkers = 8;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_decode_memory: %s\n", what.c_str());
  std::exit(1);
}

// A photograph-like picture: gradients, edges and a little grain, so the
// JPEG has a realistic size for its pixel count.
void write_picture(const fs::path& path, std::uint32_t side) {
  qv::media::Rgb8Image image(side, side, std::vector<std::uint8_t>(std::size_t{side} * side * 3));
  std::uint32_t noise = 2166136261u;
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int grain = static_cast<int>(noise >> 29) - 4;
      const int stripe = ((x / 211 + y / 173) % 2) * 30;
      std::uint8_t* p = &image.pixels[(std::size_t{y} * side + x) * 3];
      p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 200 / side) + grain + stripe, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 220 / side) + grain, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((x + y) * 120 / (2 * side)) + grain, 0, 255));
    }
  }
  if (auto written = qv::media::write_jpeg_file(path, image, {.quality = 90}); !written.ok()) die(written.error());
}

// The child: thumbnails and proxies of every picture in `pictures`, at once.
int run_child(const fs::path& pictures, const fs::path& data, bool budgeted, std::uint32_t side) {
  auto bench = qv::bench::catalogue_with_library(data, pictures, "pictures");
  if (!bench.ok()) die("catalogue: " + bench.error());
  if (auto scanned = qv::bench::scan_bench_library(*bench); !scanned.ok()) die("scan: " + scanned.error());
  const auto& started = bench->catalogue;
  qv::bench::NullSink sink;

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(pictures)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());

  auto budget = budgeted ? std::make_shared<qv::media::DecodeBudget>() : nullptr;
  const auto start = Clock::now();
  std::atomic<std::size_t> next{0};
  std::atomic<int> proxy_failures{0};
  std::vector<std::thread> proxy_workers;
  const fs::path proxies = data / "embedding-proxies";
  for (unsigned w = 0; w < kProxyWorkers; ++w) {
    proxy_workers.emplace_back([&] {
      for (std::size_t i = next++; i < files.size(); i = next++) {
        const qv::embedding::ProxySource source{files[i].string(), "asset-" + std::to_string(i),
                                                fs::file_size(files[i]), side, side};
        auto made = qv::embedding::prepare_embedding_proxy(source, proxies, budget.get());
        if (!made.ok()) {
          std::fprintf(stderr, "proxy: %s\n", made.error().c_str());
          ++proxy_failures;
        }
      }
    });
  }
  qv::indexing::ThumbnailStageSettings settings;
  settings.catalogue_path = started.sqlite_path;
  settings.thumbnails_dir = started.thumbnails_dir;
  settings.processors = [] { return std::optional<unsigned>(kThumbnailWorkers); };
  settings.decode_budget = budget;
  auto counts = qv::indexing::run_thumbnail_stage(settings, sink);
  for (auto& worker : proxy_workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!counts.ok()) die("stage: " + counts.error());
  if (counts->completed != files.size()) die("stage made " + std::to_string(counts->completed) + " thumbnails");
  if (proxy_failures != 0) die("proxies failed");
  std::printf("  %zu thumbnails and %zu proxies in %.1f s; budget high-water %.0f MiB\n", files.size(), files.size(),
              seconds, budget ? budget->high_water() / 1048576.0 : 0.0);
  return 0;
}

// Runs the child for the first `count` pictures and returns its peak
// resident memory in MiB.
double measure(const std::string& self, const fs::path& work, const std::vector<fs::path>& all, std::size_t count,
               bool budgeted, std::uint32_t side) {
  const std::string tag = std::to_string(count) + (budgeted ? "" : "-unbounded");
  const fs::path pictures = work / ("pictures-" + tag);
  fs::create_directories(pictures);
  for (std::size_t i = 0; i < count; ++i) fs::create_hard_link(all[i], pictures / all[i].filename());
  const fs::path data = work / ("data-" + tag);
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    const std::string side_text = std::to_string(side);
    const char* argv[] = {self.c_str(), "--child", pictures.c_str(), data.c_str(), budgeted ? "budget" : "none",
                          side_text.c_str(), nullptr};
    ::execv(self.c_str(), const_cast<char* const*>(argv));
    std::_Exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) die("wait4 failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("child failed");
  return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") {
    return run_child(argv[2], argv[3], std::string(argv[4]) == "budget",
                     static_cast<std::uint32_t>(std::atoi(argv[5])));
  }
  std::size_t count = 20;
  std::uint32_t side = 10000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--images" && i + 1 < argc) count = static_cast<std::size_t>(std::atoi(argv[++i]));
    else if (arg == "--side" && i + 1 < argc) side = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    else die("usage: bench_decode_memory [--images N] [--side S]");
  }
  if (count < 1) die("--images must be at least 1");
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::string pattern = (fs::temp_directory_path() / "quorvel-bench-decode-memory-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  const fs::path work = pattern;

  // One picture, copied: every file is decoded in full by its proxy, so
  // their contents need not differ. Written by a child so that this
  // process's memory stays small.
  const fs::path first = work / "photo-0.jpg";
  std::fflush(stdout);
  const pid_t writer = ::fork();
  if (writer < 0) die("fork failed");
  if (writer == 0) {
    write_picture(first, side);
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(writer, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("writing the picture failed");
  std::vector<fs::path> all{first};
  for (std::size_t i = 1; i < count; ++i) {
    all.push_back(work / ("photo-" + std::to_string(i) + ".jpg"));
    fs::copy_file(first, all.back());
  }
  const std::uintmax_t file_bytes = fs::file_size(first);
  std::printf("%zu JPEGs of %ux%u (%.1f MP), %.1f MiB each; %u thumbnail workers, %u proxy workers\n", count, side,
              side, side * double(side) / 1e6, file_bytes / 1048576.0, kThumbnailWorkers, kProxyWorkers);
  std::printf("decode budget %.0f MiB; decodes below %.0f MB do not wait\n",
              qv::media::kDefaultDecodeBudgetBytes / 1048576.0, qv::media::kDefaultUnmeteredDecodeBytes / 1e6);

  std::printf("one image:\n");
  const double one = measure(self, work, all, 1, true, side);
  std::printf("  peak RSS %.0f MiB\n", one);
  std::printf("%zu images:\n", count);
  const double many = measure(self, work, all, count, true, side);
  std::printf("  peak RSS %.0f MiB\n", many);
  std::printf("%zu images without a budget (for comparison):\n", count);
  const double unbounded = measure(self, work, all, count, false, side);
  std::printf("  peak RSS %.0f MiB\n", unbounded);

  const double eighth = (side / 8.0) * (side / 8.0) * 3;
  const double per_thread = (kThumbnailWorkers + kProxyWorkers) * (static_cast<double>(file_bytes) + eighth) / 1048576.0;
  const double goal = 2 * one + per_thread;
  std::printf("per-thread buffers: %u workers x (%.1f MiB file + %.1f MiB eighth-scale decode) = %.0f MiB\n",
              kThumbnailWorkers + kProxyWorkers, file_bytes / 1048576.0, eighth / 1048576.0, per_thread);
  std::printf("%zu images / one image: %.2fx; without the budget %.2fx\n", count, many / one, unbounded / one);
  std::error_code ignored;
  fs::remove_all(work, ignored);
  std::printf("decode_memory: %.0f MiB peak RSS with %zu images (goal <= %.0f MiB = 2 x %.0f + %.0f) %s\n", many, count,
              goal, one, per_thread, many <= goal ? "PASS" : "MISS");
  return 0;
}
