// Benchmark of the embedding run's own overhead: 300 generated 2000 x 1500
// JPEG photographs (smooth gradients plus fine noise) go through the whole
// run with the tiny 768-dimension model (so encoding costs next to nothing):
// catalogue queue, job rows, worker processes and their line protocol,
// batches appended to the vector store and written to the catalogue. The
// floor is the same decode + resize (preprocess_image to the model's 16 x 16)
// done in this process on as many threads as the run has workers.
//
// Figures: images/s and CPU seconds per image of both (the run's CPU counts
// its reaped worker processes). Verdict on the CPU ratio run / floor:
//   embedding_run: <ratio>x CPU per image over decode+resize (goal <= 1.3x) PASS | MISS
// Beside them, the same run with a generated image encoder of a real model's
// cost (about 22 GFLOP per image; needs python3-onnx): images/s and CPU
// seconds per image, printed for reading, not part of the verdict.
// Usage: bench_embedding_run [images] [heavy-model images]   (default 300, 60; 0 skips the heavy model)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/query.h"
#include "catalogue/startup.h"
#include "core/ids.h"
#include "core/model_catalogue.h"
#include "embedding/image_preprocess.h"
#include "indexing/embedding_run.h"
#include "media/jpeg_encoder.h"
#include "platform/processors.h"
#include "support/bench_embedding_run.h"
#include "support/bench_library.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double total_cpu() { return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN); }

qv::media::Rgb8Image photo(std::uint32_t w, std::uint32_t h, unsigned seed) {
  qv::media::Rgb8Image image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> noise(-6, 6);
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const int base[3] = {static_cast<int>(x * 255 / w), static_cast<int>(y * 255 / h),
                           static_cast<int>((x + y + seed * 17) % 256)};
      for (int c = 0; c < 3; ++c) image.pixels[i++] = static_cast<std::uint8_t>(std::clamp(base[c] + noise(random), 0, 255));
    }
  }
  return image;
}

void check(const qv::Status& status, const char* what) {
  if (!status.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, status.error().c_str());
    std::exit(1);
  }
}

// A catalogue of `images` generated photographs waiting for their vectors,
// under `root`, with the tiny model installed (its image encoder replaced by
// `image_encoder` when given).
struct Library {
  fs::path root;
  qv::DatabaseStatus status;
  std::vector<std::string> paths;
};

Library make_library(const fs::path& root, int images, const std::optional<fs::path>& image_encoder) {
  fs::remove_all(root);
  auto opened = qv::catalogue::open_catalogue(root / "data");
  if (!opened.ok()) std::fprintf(stderr, "%s\n", opened.error().c_str()), std::exit(1);
  Library library{root, opened.value(), {}};
  const qv::DatabaseStatus& status = library.status;
  const fs::path model_dir = fs::path(status.models_dir) / qv::sanitize_storage_id("siglip2_base");
  fs::create_directories(model_dir);
  fs::copy(fs::path(QV_SOURCE_DIR) / "tests/fixtures/models/tiny-768", model_dir, fs::copy_options::recursive);
  if (image_encoder) {
    fs::copy_file(*image_encoder, model_dir / "image_encoder.onnx", fs::copy_options::overwrite_existing);
  }

  std::printf("generating %d photographs of 2000 x 1500 ...\n", images);
  auto conn = qv::catalogue::open_connection(status.sqlite_path);
  if (!conn.ok()) std::exit(1);
  check(qv::catalogue::execute(*conn, "INSERT INTO libraries (id, name, root_path, status, created_at, updated_at) "
                                      "VALUES ('lib', 'lib', ?1, 'active', datetime('now'), datetime('now'))",
                               {(root / "images").string()}).ok() ? qv::Status() : qv::fail("library"), "library");
  fs::create_directories(root / "images");
  std::vector<std::string> paths;
  std::uint64_t bytes = 0;
  for (int i = 0; i < images; ++i) {
    const fs::path path = root / "images" / ("photo-" + std::to_string(i) + ".jpg");
    check(qv::media::write_jpeg_file(path, photo(2000, 1500, static_cast<unsigned>(i)), {}), "jpeg");
    bytes += fs::file_size(path);
    const std::string id = "asset-" + std::to_string(i);
    auto a = qv::catalogue::execute(*conn,
        "INSERT INTO assets (id, file_name, extension, file_size, first_seen_at, last_seen_at, status) "
        "VALUES (?1, ?2, 'jpg', ?3, datetime('now'), datetime('now'), 'discovered')",
        {id, path.filename().string(), static_cast<std::int64_t>(fs::file_size(path))});
    auto l = qv::catalogue::execute(*conn,
        "INSERT INTO asset_locations (id, asset_id, library_id, path, first_seen_at, last_seen_at) "
        "VALUES (?1, ?2, 'lib', ?3, datetime('now'), datetime('now'))", {"loc-" + id, id, path.string()});
    if (!a.ok() || !l.ok()) std::fprintf(stderr, "insert failed\n"), std::exit(1);
    library.paths.push_back(path.string());
  }
  std::printf("mean file size %.0f KiB\n", static_cast<double>(bytes) / images / 1024);
  return library;
}

struct RunFigures {
  double wall = 0;
  double cpu = 0;
};

// The whole run over the library with the bench's worker program.
RunFigures run_whole(const Library& library) {
  const qv::DatabaseStatus& status = library.status;
  auto run = qv::bench::bench_embedding_run(status, std::make_shared<qv::bench::NullSink>(), QV_BENCH_WORKER);
  RunFigures figures;
  figures.cpu = total_cpu();
  auto run_start = Clock::now();
  auto summary = qv::indexing::run_embedding_pass(run.params, run.services);
  figures.wall = std::chrono::duration<double>(Clock::now() - run_start).count();
  figures.cpu = total_cpu() - figures.cpu;
  (void)run.control->finish_run(run.params.run_id);
  fs::remove_all(library.root);
  if (!summary.ok() || summary->completed != library.paths.size()) {
    std::fprintf(stderr, "run failed: %s\n", summary.ok() ? summary->status.c_str() : summary.error().c_str());
    std::exit(1);
  }
  return figures;
}

// The run with an image encoder of a real model's cost (about 22 GFLOP per
// image, generated now): what a user's machine indexes per second, with
// every worker on its share of the cores.
void heavy_model_figure(int images) {
  const fs::path model = fs::temp_directory_path() / ("quorvel-bench-heavy-" + std::to_string(::getpid()) + ".onnx");
  const std::string command = "/usr/bin/python3 '" QV_SOURCE_DIR "/bench/embedding_run/make_heavy_model.py' '" +
                              model.string() + "'";
  if (std::system(command.c_str()) != 0 || !fs::exists(model)) {
    std::printf("22 GFLOP model: not measured (python3-onnx could not generate it)\n");
    return;
  }
  const Library library = make_library(
      fs::temp_directory_path() / ("quorvel-bench-embedding-heavy-" + std::to_string(::getpid())), images, model);
  fs::remove(model);
  const RunFigures run = run_whole(library);
  const double n = static_cast<double>(images);
  std::printf("embedding run, 22 GFLOP model:    %.1f images/s, %.3f CPU s/image (%d images)\n", n / run.wall,
              run.cpu / n, images);
}

}  // namespace

int main(int argc, char** argv) {
  const int images = argc > 1 ? std::atoi(argv[1]) : 300;
  const int heavy_images = argc > 2 ? std::atoi(argv[2]) : 60;
  const Library library = make_library(
      fs::temp_directory_path() / ("quorvel-bench-embedding-run-" + std::to_string(::getpid())), images, std::nullopt);
  const std::vector<std::string>& paths = library.paths;

  const std::size_t workers = qv::indexing::embedding_worker_count(qv::platform::available_processors(), paths.size());

  // Floor: decode + resize in this process, on `workers` threads.
  qv::embedding::PreprocessConfig config;
  config.width = 16;
  config.height = 16;
  double floor_cpu = total_cpu();
  auto floor_start = Clock::now();
  {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < workers; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < paths.size(); i += workers) {
          if (!qv::embedding::preprocess_image(paths[i], config).ok()) std::fprintf(stderr, "decode failed\n");
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const double floor_wall = std::chrono::duration<double>(Clock::now() - floor_start).count();
  floor_cpu = total_cpu() - floor_cpu;

  // The whole run.
  const RunFigures whole = run_whole(library);
  const double run_wall = whole.wall;
  const double run_cpu = whole.cpu;

  const double n = static_cast<double>(paths.size());
  std::printf("workers / floor threads: %zu\n", workers);
  std::printf("floor (decode+resize in process): %.1f images/s, %.4f CPU s/image\n", n / floor_wall, floor_cpu / n);
  std::printf("embedding run (whole):            %.1f images/s, %.4f CPU s/image\n", n / run_wall, run_cpu / n);
  const double ratio = run_cpu / floor_cpu;
  std::printf("wall ratio %.2fx\n", run_wall / floor_wall);
  if (heavy_images > 0) heavy_model_figure(heavy_images);
  std::printf("embedding_run: %.2fx CPU per image over decode+resize (goal <= 1.3x) %s\n", ratio,
              ratio <= 1.3 ? "PASS" : "MISS");
  return 0;
}
