// Benchmark of the encoder side of the embedding engine:
//   1. preprocess_image (decode + exact triangle resize + planar tensor,
//      224 x 224) of a 12-megapixel (4000 x 3000) and a 24-megapixel
//      (6000 x 4000) JPEG, each next to a plain libjpeg-turbo full-size
//      decode of the same file (plain_jpeg_decode.h) in the same process,
//      the runs of the two interleaved so that a change in the machine's load
//      hits both; and of a 1000 x 1000 PNG;
//   2. embedding proxy creation (fit within 1536, JPEG quality 75) of both
//      JPEGs, next to libvips' thumbnailer called in this process on the same
//      file with the same box and quality (vips_peer.h): with libvips'
//      default threads, with one thread (the proxy uses one), and from a
//      full-size decode (the proxy decodes in full; vips_thumbnail shrinks a
//      JPEG in its DCT while loading);
//   3. tiny-model encode throughput with ONNX Runtime's default session
//      options, and the CPU the process burns while idle right after the runs
//      (the default intra-op thread pool spins for a while after each run).
// Pictures are generated (samples.h) so the run needs no sample files.
//
// Goal: the exact resize needs every full-size pixel, so a JPEG's
// preprocessing can never beat decoding it; what it adds on top must stay
// small. Preprocessing the 24-megapixel JPEG takes at most 1.25 times a plain
// full decode of it (wall clock, the median of the ratios of 15 interleaved
// rounds). The last line is the verdict:
//   encoders: <ratio>x of a full JPEG decode for the 24 MP JPEG (goal <= 1.25x) PASS | MISS
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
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
#include "plain_jpeg_decode.h"
#include "samples.h"
#include "vips_peer.h"
#include "support/bench_figures.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::bench::median;

constexpr double kGoalRatio = 1.25;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the calling thread: what one step costs whatever else the
// machine runs (wall times grow with the load, this does much less).
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// CPU time of every thread of the process: counts libvips' worker threads.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Medians of the wall time and of the CPU time of `runs` runs; negative
// when a run failed. `walls` keeps every run's wall time, in round order.
struct Timing {
  double wall_ms = -1;
  double cpu_ms = -1;
  std::vector<double> walls;
};

// Runs the contenders in turn, `runs` rounds, so that they see the same
// machine; one Timing per contender.
std::vector<Timing> time_interleaved(int runs, const std::vector<std::function<bool()>>& contenders,
                                     double (*cpu_clock)()) {
  std::vector<std::vector<double>> walls(contenders.size()), cpus(contenders.size());
  std::vector<bool> failed(contenders.size(), false);
  for (int i = 0; i < runs; ++i) {
    for (std::size_t c = 0; c < contenders.size(); ++c) {
      if (failed[c]) continue;
      const auto start = Clock::now();
      const double cpu_start = cpu_clock();
      if (!contenders[c]()) {
        failed[c] = true;
        continue;
      }
      cpus[c].push_back(cpu_clock() - cpu_start);
      walls[c].push_back(ms_since(start));
    }
  }
  std::vector<Timing> out(contenders.size());
  for (std::size_t c = 0; c < contenders.size(); ++c) {
    if (!failed[c]) out[c] = Timing{median(walls[c]), median(cpus[c]), walls[c]};
  }
  return out;
}

double ratio(double ours, double theirs) { return ours > 0 && theirs > 0 ? ours / theirs : -1; }

// The median of the rounds' own ratios of two interleaved contenders: a burst
// of load on the shared machine slows both runs of its round, so this moves
// far less than the ratio of the two medians.
double paired_ratio(const Timing& ours, const Timing& theirs) {
  if (ours.walls.empty() || ours.walls.size() != theirs.walls.size()) return -1;
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.walls.size(); ++i) ratios.push_back(ratio(ours.walls[i], theirs.walls[i]));
  return median(ratios);
}

struct Sample {
  fs::path path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const char* label = "";  // "12 MP", "24 MP"
};

// Section 1 for one JPEG: preprocessing against the plain decode, then where
// the preprocessing's time goes. Returns the paired wall-clock ratio.
double compare_preprocess(const Sample& jpeg, const qv::embedding::PreprocessConfig& config, int runs) {
  std::string plain_error;
  const std::vector<Timing> timings = time_interleaved(
      runs,
      {[&] { return qv::embedding::preprocess_image(jpeg.path.string(), config).ok(); },
       [&] {
         const qv::bench::PlainDecode decoded = qv::bench::plain_jpeg_decode(jpeg.path);
         if (!decoded.ok) plain_error = decoded.error;
         return decoded.ok && decoded.width == jpeg.width && decoded.height == jpeg.height;
       }},
      thread_cpu_ms);
  const Timing ours = timings[0];
  const Timing plain = timings[1];
  if (!plain_error.empty()) std::printf("  plain decode failed: %s\n", plain_error.c_str());
  const double wall_ratio = paired_ratio(ours, plain);
  std::printf("preprocess 224x224 of the %s JPEG: %.1f ms; plain libjpeg-turbo full decode %.1f ms; "
              "%.2fx per round (medians %.2fx; thread CPU %.1f / %.1f ms, %.2fx)\n",
              jpeg.label, ours.wall_ms, plain.wall_ms, wall_ratio, ratio(ours.wall_ms, plain.wall_ms), ours.cpu_ms,
              plain.cpu_ms, ratio(ours.cpu_ms, plain.cpu_ms));

  std::vector<double> decode, resize, planes, decode_cpu, resize_cpu;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    double c0 = thread_cpu_ms();
    auto decoded = qv::media::decode_source_image(jpeg.path);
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
  }
  std::printf("  breakdown: decode %.1f ms (thread CPU %.1f), triangle resize %.1f ms (%.1f), planes %.2f ms\n",
              median(decode), median(decode_cpu), median(resize), median(resize_cpu), median(planes));
  return wall_ratio;
}

// Where the proxy's time goes (thread CPU, which the machine's load moves
// least): the same steps as prepare_embedding_proxy, file write aside.
void print_proxy_breakdown(const Sample& jpeg, int runs) {
  const qv::media::ImageSize box{qv::embedding::kProxyMaxSide, qv::embedding::kProxyMaxSide};
  std::vector<double> decode, reduce, encode;
  for (int i = 0; i < runs; ++i) {
    double c0 = thread_cpu_ms();
    auto decoded = qv::media::decode_source_image(jpeg.path);
    if (!decoded.ok()) return;
    const double c1 = thread_cpu_ms();
    const qv::media::Rgb8Image proxy = qv::media::fit_image_within(std::move(decoded).value(), box);
    const double c2 = thread_cpu_ms();
    if (!qv::media::encode_jpeg(proxy, {.quality = qv::embedding::kProxyJpegQuality}).ok()) return;
    decode.push_back(c1 - c0);
    reduce.push_back(c2 - c1);
    encode.push_back(thread_cpu_ms() - c2);
  }
  std::printf("  breakdown (thread CPU): decode %.1f ms, area-average %.1f ms, encode %.1f ms\n", median(decode),
              median(reduce), median(encode));
}

// Section 2 for one JPEG: the embedding proxy against libvips' thumbnailer,
// all four contenders interleaved.
void compare_proxy(const Sample& jpeg, const fs::path& dir, const qv::bench::VipsPeerStart& vips, int runs) {
  const fs::path proxies = dir / "embedding-proxies";
  const qv::embedding::ProxySource source{jpeg.path.string(), "asset-bench", fs::file_size(jpeg.path), jpeg.width,
                                          jpeg.height};
  const qv::media::ImageSize target =
      qv::media::fit_within({jpeg.width, jpeg.height}, {qv::embedding::kProxyMaxSide, qv::embedding::kProxyMaxSide});
  const auto ours = [&] {
    fs::remove_all(proxies);  // force a new proxy every time
    return qv::embedding::prepare_embedding_proxy(source, proxies).ok();
  };
  if (!vips.available) {
    const Timing t = time_interleaved(runs, {ours}, process_cpu_ms)[0];
    std::printf("proxy %ux%u q%d of the %s JPEG: %.1f ms (CPU %.1f ms); no libvips peer\n", target.width,
                target.height, qv::embedding::kProxyJpegQuality, jpeg.label, t.wall_ms, t.cpu_ms);
    return;
  }

  const fs::path vips_out = dir / "vips-proxy.jpg";
  const int box = static_cast<int>(qv::embedding::kProxyMaxSide);
  const int quality = qv::embedding::kProxyJpegQuality;
  std::string vips_error;
  const auto check = [&](const qv::bench::VipsThumbnail& result) {
    if (!result.ok) vips_error = result.error;
    return result.ok;
  };
  qv::bench::VipsThumbnail made;  // vips_thumbnail's last result, for its size
  const auto thumbnail = [&] {
    made = qv::bench::vips_thumbnail_file(jpeg.path, vips_out, box, quality);
    return check(made);
  };
  const auto full_decode = [&] {
    return check(qv::bench::vips_thumbnail_full_decode(jpeg.path, vips_out, box, quality));
  };

  const auto with_threads = [](int threads, const std::function<bool()>& work) {
    return [threads, work] {
      qv::bench::set_vips_threads(threads);
      return work();
    };
  };
  const std::vector<Timing> t =
      time_interleaved(runs,
                       {ours, with_threads(vips.default_threads, thumbnail), with_threads(1, thumbnail),
                        with_threads(1, full_decode)},
                       process_cpu_ms);
  qv::bench::set_vips_threads(vips.default_threads);
  if (!vips_error.empty()) std::printf("  libvips failed: %s\n", vips_error.c_str());

  std::printf("proxy %ux%u q%d of the %s JPEG: %.1f ms (CPU %.1f ms)\n", target.width, target.height, quality,
              jpeg.label, t[0].wall_ms, t[0].cpu_ms);
  print_proxy_breakdown(jpeg, runs);
  std::printf("  vips_thumbnail in process, %ux%u: %d threads %.1f ms (CPU %.1f ms), ratio %.2fx; "
              "1 thread %.1f ms (CPU %.1f ms), ratio %.2fx\n",
              made.width, made.height, vips.default_threads, t[1].wall_ms, t[1].cpu_ms, ratio(t[0].wall_ms, t[1].wall_ms),
              t[2].wall_ms, t[2].cpu_ms, ratio(t[0].wall_ms, t[2].wall_ms));
  std::printf("  vips_thumbnail_image from a full-size decode, 1 thread: %.1f ms (CPU %.1f ms), ratio %.2fx\n",
              t[3].wall_ms, t[3].cpu_ms, ratio(t[0].wall_ms, t[3].wall_ms));
}

}  // namespace

int main(int, char** argv) {
  const qv::bench::VipsPeerStart vips = qv::bench::start_vips_peer(argv[0]);
  const fs::path dir = fs::temp_directory_path() / ("quorvel-bench-encoders-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const Sample jpeg12{dir / "photo-4000x3000.jpg", 4000, 3000, "12 MP"};
  const Sample jpeg24{dir / "photo-6000x4000.jpg", 6000, 4000, "24 MP"};
  const fs::path png = dir / "render-1000x1000.png";
  for (const Sample* jpeg : {&jpeg12, &jpeg24}) {
    if (!qv::media::write_jpeg_file(jpeg->path, qv::bench::photo_like(jpeg->width, jpeg->height), {.quality = 95})
             .ok()) {
      std::printf("encoders: could not write the sample pictures MISS\n");
      return 1;
    }
  }
  if (!qv::bench::write_png(png, qv::bench::photo_like(1000, 1000))) {
    std::printf("encoders: could not write the sample pictures MISS\n");
    return 1;
  }
  std::printf("samples: %s (%ju bytes), %s (%ju bytes), %s (%ju bytes); JPEGs at quality 95, 4:2:0\n",
              jpeg12.path.filename().c_str(), static_cast<std::uintmax_t>(fs::file_size(jpeg12.path)),
              jpeg24.path.filename().c_str(), static_cast<std::uintmax_t>(fs::file_size(jpeg24.path)),
              png.filename().c_str(), static_cast<std::uintmax_t>(fs::file_size(png)));
  if (vips.available) {
    std::printf("peer: libvips %s in process, operation cache off\n", vips.version.c_str());
  } else {
    std::printf("peer: no libvips: %s\n", vips.reason.c_str());
  }

  // 1. Preprocessing for a 224 x 224 encoder.
  const qv::embedding::PreprocessConfig config;
  compare_preprocess(jpeg12, config, 15);
  const double ratio24 = compare_preprocess(jpeg24, config, 15);
  std::vector<double> png_times;
  for (int i = 0; i < 9; ++i) {
    const auto start = Clock::now();
    if (!qv::embedding::preprocess_image(png.string(), config).ok()) break;
    png_times.push_back(ms_since(start));
  }
  std::printf("preprocess 224x224 of the 1000x1000 PNG: %.1f ms\n", median(png_times));

  // 2. Proxy creation against libvips on the same files.
  compare_proxy(jpeg12, dir, vips, 9);
  compare_proxy(jpeg24, dir, vips, 9);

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
  qv::bench::write_png(small, qv::bench::photo_like(64, 48));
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
  const bool pass = ratio24 > 0 && ratio24 <= kGoalRatio;
  std::printf("encoders: %.2fx of a full JPEG decode for the 24 MP JPEG (goal <= %.2fx) %s\n", ratio24, kGoalRatio,
              pass ? "PASS" : "MISS");
  return 0;
}
