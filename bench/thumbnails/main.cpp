// bench_thumbnails: the thumbnail stage over 500 generated 4000x3000 JPEGs
// (decode with DCT scaling, area-average to 320x240, JPEG quality 75, one
// transaction per 50 outcomes), with as many workers as the stage chooses
// for this machine (the processor count, at most 6).
//
//   scripts/bench thumbnails [--images N] [--workers N]
//
// Peer: vipsthumbnail (libvips, shrink-on-load) over the same files into
// 320-pixel JPEGs of quality 75, the files split round robin over the same
// number of vipsthumbnail processes running at once. Each side runs twice
// and the faster run counts; the pictures are read from a warm page cache.
//
// Goal: thumbnails/s at least vipsthumbnail's. The last line is the verdict.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "indexing/thumbnail_stage.h"
#include "media/jpeg_encoder.h"
#include "platform/processors.h"
#include "support/bench_library.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Ends the process with status 1, so a caller needs no failure path after it. A MISS verdict, by
// contrast, still exits with 0.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_thumbnails: %s\n", what.c_str());
  std::exit(1);
}

// A photograph-like picture: gradients with fine texture, so the JPEG is of
// a realistic size (about a megabyte) rather than a flat few kilobytes.
void write_picture(const fs::path& path, int seed) {
  constexpr std::uint32_t kW = 4000, kH = 3000;
  qv::media::Rgb8Image image{kW, kH, std::vector<std::uint8_t>(std::size_t{kW} * kH * 3)};
  std::uint32_t noise = 2166136261u ^ static_cast<std::uint32_t>(seed);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      noise = noise * 1664525u + 1013904223u;
      std::uint8_t* p = &image.pixels[(std::size_t{y} * kW + x) * 3];
      // The top four bits give 0 to 15, so the grain runs from -8 to 7. The high bits are used
      // because the low bits of such a generator repeat after short periods.
      const int grain = static_cast<int>(noise >> 28) - 8;
      // The clamp keeps grain at the edges from wrapping in eight bits: at x = 0 with grain -8,
      // red becomes 0 rather than 248.
      p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 255 / kW) + grain, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 255 / kH) + grain, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp((seed * 37) % 256 + grain, 0, 255));
    }
  }
  if (auto written = qv::media::write_jpeg_file(path, image, {.quality = 90}); !written.ok()) die(written.error());
}

// Thread t takes pictures t, t + threads, t + 2 * threads and so on, so no two threads write the
// same file and no lock is needed. The cap of four threads also limits the raw pixels held at once
// to about 144 MB.
void make_pictures(const fs::path& folder, int count) {
  fs::create_directories(folder);
  // hardware_concurrency may return 0 when the count is unknown; the outer max still gives one
  // thread.
  const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    // t is copied because the loop changes it while threads start. The other captures are
    // references, which stay valid because the threads are joined before this function returns.
    pool.emplace_back([&, t] {
      for (int i = static_cast<int>(t); i < count; i += static_cast<int>(threads)) {
        write_picture(folder / ("photo-" + std::to_string(i) + ".jpg"), i);
      }
    });
  }
  for (auto& thread : pool) thread.join();
}

// Returns the seconds spent in the stage alone; building the catalogue and scanning the pictures
// come before the clock starts. Each round has its own data folder, so the second starts from a
// new catalogue instead of the first round's results.
double time_stage(const fs::path& work, const fs::path& pictures, int round, unsigned workers, int count) {
  const fs::path data = work / ("data-" + std::to_string(round));
  auto bench = qv::bench::catalogue_with_library(data, pictures, "pictures");
  if (!bench.ok()) die("catalogue: " + bench.error());
  if (auto scanned = qv::bench::scan_bench_library(*bench); !scanned.ok()) die("scan: " + scanned.error());
  const auto& started = bench->catalogue;
  qv::bench::NullSink sink;

  qv::indexing::ThumbnailStageSettings settings;
  settings.catalogue_path = started.sqlite_path;
  settings.thumbnails_dir = started.thumbnails_dir;
  // Replaces the stage's processor query with a fixed answer, the same number that time_vips uses
  // as its process count.
  settings.processors = [workers] { return std::optional<unsigned>(workers); };
  const auto start = Clock::now();
  auto counts = qv::indexing::run_thumbnail_stage(settings, sink);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!counts.ok()) die("stage: " + counts.error());
  // A stage that skipped pictures would look faster than it is, so any count other than the full
  // one ends the run.
  if (counts->completed != static_cast<std::uint64_t>(count)) die("stage made " + std::to_string(counts->completed));
  return seconds;
}

// Measures from before the first fork until the last child has been reaped, so process startup
// counts towards the time.
double time_vips(const fs::path& work, const std::vector<fs::path>& files, unsigned processes, int round) {
  const fs::path out = work / ("vips-" + std::to_string(round));
  fs::create_directories(out);
  // vipsthumbnail replaces %s with the input's base name, so photo-7.jpg keeps its own output
  // file. The size of 320 is a bounding box, which for a 4000x3000 picture gives 320x240.
  const std::string output = (out / "%s.jpg[Q=75]").string();
  const auto start = Clock::now();
  std::vector<pid_t> children;
  for (unsigned p = 0; p < processes; ++p) {
    std::vector<std::string> args{"vipsthumbnail", "--size", "320", "-o", output};
    // With 3 processes, process 1 gets files 1, 4, 7 and so on.
    for (std::size_t i = p; i < files.size(); i += processes) args.push_back(files[i].string());
    const pid_t child = ::fork();
    if (child < 0) die("fork failed");
    if (child == 0) {
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execvp("vipsthumbnail", argv.data());
      // Reached only if execvp fails. _Exit skips the exit handlers and stdio flushing inherited
      // from the parent, which could otherwise print its buffered output twice; the parent sees
      // 127 and stops.
      std::_Exit(127);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("vipsthumbnail failed");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t made = 0;
  // Counts the outputs after the clock has stopped, so the check costs the peer nothing.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(out)) ++made;
  if (made != files.size()) die("vipsthumbnail made " + std::to_string(made));
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 500;
  unsigned workers = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--images" && i + 1 < argc) count = std::atoi(argv[++i]);
    else if (arg == "--workers" && i + 1 < argc) workers = static_cast<unsigned>(std::atoi(argv[++i]));
    else die("usage: bench_thumbnails [--images N] [--workers N]");
  }
  // Zero means no choice was made, so "--workers 0" also selects the automatic count.
  if (workers == 0) {
    workers = static_cast<unsigned>(
        qv::indexing::thumbnail_worker_count(qv::platform::available_processors(), static_cast<std::size_t>(count),
                                             false));
  }
  std::string pattern = (fs::temp_directory_path() / "quorvel-bench-thumbnails-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so pattern holds the real folder name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  const fs::path work = pattern;
  const fs::path pictures = work / "pictures";
  std::printf("making %d 4000x3000 JPEGs under %s\n", count, pictures.c_str());
  make_pictures(pictures, count);
  std::vector<fs::path> files;
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(pictures)) {
    files.push_back(entry.path());
    bytes += entry.file_size();
  }
  // Directory order is unspecified; sorting makes the split between processes the same in both
  // rounds.
  std::sort(files.begin(), files.end());
  std::printf("%zu files, %.1f MB, %u workers / processes\n", files.size(), bytes / 1e6, workers);

  // Larger than any real time, so the first round always replaces them.
  double ours = 1e300, vips = 1e300;
  for (int round = 0; round < 2; ++round) {
    const double v = time_vips(work, files, workers, round);
    const double s = time_stage(work, pictures, round, workers, count);
    std::printf("round %d: vipsthumbnail %.2f s, stage %.2f s\n", round + 1, v, s);
    vips = std::min(vips, v);
    ours = std::min(ours, s);
  }
  // Passing an error code keeps a failed cleanup from throwing before the verdict is printed.
  std::error_code ignored;
  fs::remove_all(work, ignored);

  // The rates use the fastest round: 500 pictures in 10 s make 50 per second. A ratio above 1
  // means the stage was faster.
  const double ours_rate = count / ours;
  const double vips_rate = count / vips;
  std::printf("vipsthumbnail: %.1f thumbnails/s\n", vips_rate);
  std::printf("stage: %.1f thumbnails/s (%.2fx vipsthumbnail)\n", ours_rate, ours_rate / vips_rate);
  std::printf("thumbnails: %.1f thumbnails/s (goal >= vipsthumbnail's %.1f) %s\n", ours_rate, vips_rate,
              ours_rate >= vips_rate ? "PASS" : "MISS");
  return 0;
}
