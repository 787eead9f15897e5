// Benchmark of the encoder side of the embedding engine:
//   1. decode + triangle resize + planar tensor (preprocess_image, 224 x 224)
//      of a 4000 x 3000 JPEG and a 1000 x 1000 PNG;
//   2. embedding proxy creation (fit within 1536, JPEG quality 75) of the JPEG,
//      next to Debian's vipsthumbnail making a 1536-px version of the same
//      file in the same run (a whole process per picture, as the embedding
//      run would call it);
//   3. tiny-model encode throughput with ONNX Runtime's default session
//      options, and the CPU the process burns while idle right after the runs
//      (the default intra-op thread pool spins for a while after each run).
// Pictures are generated (photo-like: smooth gradients plus fine noise) so
// the run needs no sample files. Ends with the one-line verdict:
//   encoders: ... (goal ...) PASS | MISS
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/ids.h"
#include "embedding/image_preprocess.h"
#include "embedding/proxies.h"
#include "embedding/runner_loading.h"
#include "media/image_file.h"
#include "media/jpeg_encoder.h"
#include "media/resize.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// CPU time of the calling thread: what one step costs whatever else the
// machine runs (wall times grow with the load, this does much less).
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

qv::media::Rgb8Image photo_like(std::uint32_t w, std::uint32_t h) {
  qv::media::Rgb8Image image;
  image.width = w;
  image.height = h;
  image.pixels.resize(std::size_t{w} * h * 3);
  std::mt19937 random(42);
  std::uniform_int_distribution<int> noise(-16, 16);
  std::uint8_t* p = image.pixels.data();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const double fx = static_cast<double>(x) / w;
      const double fy = static_cast<double>(y) / h;
      const int base[3] = {static_cast<int>(200 * fx + 30 * std::sin(fy * 20)),
                           static_cast<int>(180 * fy + 40 * std::cos(fx * 13)),
                           static_cast<int>(120 + 60 * std::sin((fx + fy) * 9))};
      for (int c = 0; c < 3; ++c) *p++ = static_cast<std::uint8_t>(std::clamp(base[c] + noise(random), 0, 255));
    }
  }
  return image;
}

bool write_png(const fs::path& path, const qv::media::Rgb8Image& image) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(image.pixels.data() + std::size_t{y} * image.width * 3));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  return true;
}

// Runs argv to its end; false when it could not start or failed.
bool run_process(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <typename Work>
double time_median_ms(int runs, Work work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!work()) return -1;
    times.push_back(ms_since(start));
  }
  return median(times);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("quorvel-bench-encoders-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path jpeg = dir / "photo-4000x3000.jpg";
  const fs::path png = dir / "render-1000x1000.png";
  if (!qv::media::write_jpeg_file(jpeg, photo_like(4000, 3000), {.quality = 95}).ok() ||
      !write_png(png, photo_like(1000, 1000))) {
    std::printf("encoders: could not write the sample pictures MISS\n");
    return 1;
  }
  std::printf("samples: %s (%ju bytes), %s (%ju bytes)\n", jpeg.filename().c_str(),
              static_cast<std::uintmax_t>(fs::file_size(jpeg)), png.filename().c_str(),
              static_cast<std::uintmax_t>(fs::file_size(png)));

  // 1. Preprocessing for a 224 x 224 encoder.
  const qv::embedding::PreprocessConfig config;
  auto preprocess = [&](const fs::path& path) {
    return [&config, path] { return qv::embedding::preprocess_image(path.string(), config).ok(); };
  };
  const double jpeg_pre = time_median_ms(9, preprocess(jpeg));
  const double png_pre = time_median_ms(9, preprocess(png));
  std::printf("preprocess 224x224: 4000x3000 JPEG %.1f ms, 1000x1000 PNG %.1f ms\n", jpeg_pre, png_pre);
  {
    // Where the JPEG's time goes.
    std::vector<double> decode, resize, planes, decode_cpu, resize_cpu, total_cpu;
    for (int i = 0; i < 9; ++i) {
      auto t0 = Clock::now();
      double c0 = thread_cpu_ms();
      auto decoded = qv::media::decode_source_image(jpeg);
      const double d = ms_since(t0);
      const double dc = thread_cpu_ms() - c0;
      if (!decoded.ok()) break;
      t0 = Clock::now();
      c0 = thread_cpu_ms();
      auto small = qv::media::resize_triangle(qv::media::to_rgb8(std::move(decoded).value()),
                                              {config.width, config.height});
      const double r = ms_since(t0);
      const double rc = thread_cpu_ms() - c0;
      t0 = Clock::now();
      std::vector<float> values;
      qv::embedding::append_preprocessed_pixels(std::move(small), config, values);
      decode.push_back(d);
      resize.push_back(r);
      planes.push_back(ms_since(t0));
      decode_cpu.push_back(dc);
      resize_cpu.push_back(rc);
      total_cpu.push_back(dc + rc + planes.back());
    }
    if (!decode.empty()) {
      std::printf("  JPEG breakdown: decode %.1f ms (full 12 MP), triangle resize %.1f ms, planes %.2f ms\n",
                  median(decode), median(resize), median(planes));
      std::printf("  JPEG thread CPU: decode %.1f ms, triangle resize %.1f ms, all %.1f ms\n", median(decode_cpu),
                  median(resize_cpu), median(total_cpu));
    }
  }

  // 2. Proxy creation against vipsthumbnail on the same file.
  const fs::path proxies = dir / "embedding-proxies";
  const qv::embedding::ProxySource source{jpeg.string(), "asset-bench", fs::file_size(jpeg), 4000, 3000};
  const double proxy_ms = time_median_ms(9, [&] {
    fs::remove_all(proxies);  // force a new proxy every time
    return qv::embedding::prepare_embedding_proxy(source, proxies).ok();
  });
  double vips_ms = -1;
  if (::access("/usr/bin/vipsthumbnail", X_OK) == 0) {
    const std::string out = (dir / "vips-proxy.jpg").string() + "[Q=75]";
    vips_ms = time_median_ms(9, [&] {
      return run_process({"/usr/bin/vipsthumbnail", jpeg.string(), "--size", "1536x1536", "-o", out});
    });
  }
  std::printf("proxy 1536 q75 of the JPEG: %.1f ms; vipsthumbnail (whole process): %.1f ms", proxy_ms, vips_ms);
  const double proxy_ratio = vips_ms > 0 ? proxy_ms / vips_ms : -1;
  if (vips_ms > 0) std::printf("; ratio %.2fx", proxy_ratio);
  std::printf("\n");

  // 3. Tiny-model throughput with the default session options.
  const fs::path models = dir / "models";
  fs::create_directories(models / "tiny_bench");
  fs::copy(fs::path(QV_SOURCE_DIR) / "tests/fixtures/models/tiny-768", models / "tiny_bench",
           fs::copy_options::recursive);
  qv::ModelProfile profile;
  profile.id = "tiny_bench";
  profile.provider_type = "local_onnx";
  profile.modalities = {"image", "text"};
  profile.embedding_dim = 768;
  auto [status, runner] = qv::embedding::load_embedding_runner({profile}, "tiny_bench", "cpu", models.string());
  if (!status.available) {
    std::printf("encoders: tiny model did not load: %s MISS\n", status.reason.c_str());
    return 1;
  }
  const fs::path small = dir / "small.png";
  write_png(small, photo_like(64, 48));
  constexpr int kImages = 300;
  auto start = Clock::now();
  int encoded = 0;
  for (int i = 0; i < kImages; ++i) encoded += runner->encode_image(small.string()).ok() ? 1 : 0;
  const double image_rate = encoded / (ms_since(start) / 1e3);
  constexpr int kQueries = 300;
  start = Clock::now();
  int queries = 0;
  for (int i = 0; i < kQueries; ++i) queries += runner->encode_text("oak table with a red rug").ok() ? 1 : 0;
  const double text_rate = queries / (ms_since(start) / 1e3);
  std::printf("tiny model (default session options, %u cores): %.0f images/s (64x48 PNG, one per run), "
              "%.0f queries/s\n",
              std::thread::hardware_concurrency(), image_rate, text_rate);

  // Idle CPU right after the last run, in two windows.
  const double cpu0 = process_cpu_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpu1 = process_cpu_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const double cpu2 = process_cpu_ms();
  std::printf("idle CPU after the runs: %.0f%% of one core in the first 200 ms, %.0f%% in the next 800 ms\n",
              (cpu1 - cpu0) / 200.0 * 100, (cpu2 - cpu1) / 800.0 * 100);

  fs::remove_all(dir);
  const bool pre_ok = jpeg_pre >= 0 && jpeg_pre < 60.0;
  const bool proxy_ok = proxy_ratio > 0 && proxy_ratio <= 1.0;
  std::printf("encoders: JPEG preprocess %.1f ms, proxy %.2fx vipsthumbnail (goal < 60 ms, <= 1.00x) %s\n",
              jpeg_pre, proxy_ratio, pre_ok && proxy_ok ? "PASS" : "MISS");
  return 0;
}
