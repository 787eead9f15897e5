// bench_large_pictures: very large photographs and renders, each through the
// product's thumbnail (generate_thumbnail, 320 box) and embedding proxy
// (prepare_embedding_proxy as the embedding run calls it: file size known,
// width and height not, 1536 box), each in a child process of its own, beside
// vipsthumbnail making the same output size from the same file. Peak memory
// (the child's ru_maxrss) and wall time of each, and our/vips ratios.
//
//   scripts/bench large_pictures [--scale F] [--only NAME,...] [--keep DIR]
//
// --scale multiplies every side (default 1: the full sizes below; 0.2 runs
// in a minute). --only runs the named pictures (and "eight-jpegs" for the
// embedding run). --keep writes the pictures to DIR and reuses them there
// on the next run instead of a temporary folder removed at the end.
//
// Then the embedding run itself (catalogue, proxies, worker processes with
// the tiny model) over eight small-file 12000 x 10000 baseline JPEGs, which
// the catalogue knows only by file size: the peak resident memory of every
// process of the run added up (the run's own from wait4, each worker's
// high-water mark from /proc), and the largest sum seen at one moment.
//
// Goal: every picture gets its thumbnail (file at most 100 MiB) and its
// proxy (at most 120 MP), each with a peak at most 1.5x vipsthumbnail's or
// under 64 MiB; the eight-JPEG run under 1 GiB across its processes. The
// last line is the verdict.
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/query.h"
#include "core/ids.h"
#include "embedding/proxies.h"
#include "indexing/embedding_run.h"
#include "indexing/thumbnail_files.h"
#include "large_pictures/child_processes.h"
#include "large_pictures/picture_writers.h"
#include "media/decode_budget.h"
#include "media/image_header.h"
#include "platform/processors.h"
#include "support/bench_embedding_run.h"
#include "support/bench_library.h"

namespace {

namespace fs = std::filesystem;
namespace pictures = qv::bench::pictures;
using qv::bench::children::ChildRun;
using qv::bench::children::run_child;

// Used twice: in the headline goal and in within_goal, where it applies only if vipsthumbnail made
// its file.
constexpr double kGoalRatio = 1.5;
// A peak at or below this passes by itself, whatever vipsthumbnail used and even if it failed. The
// bound spares small pictures from a ratio between two small numbers.
constexpr double kGoalSmallMib = 64;
constexpr double kGoalRunMib = 1024;

// In a child, the text reaches the parent through the captured standard error, and the exit code 1
// leaves exited_zero false there.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_large_pictures: %s\n", what.c_str());
  std::exit(1);
}

enum class Kind { kJpeg, kPng, kTiff, kWebp };

// One row of the table. write_picture reads the option struct that matches `kind` and leaves the
// other three at their defaults. `name` is what --only matches, and it also goes into file names,
// so two rows must not share one.
struct Picture {
  std::string name;
  std::string what;
  std::uint32_t width;
  std::uint32_t height;
  Kind kind;
  int grain;  // 8-bit levels of grain
  pictures::JpegOptions jpeg{};
  pictures::PngOptions png{};
  pictures::TiffOptions tiff{};
  pictures::WebpOptions webp{};
};

// The pictures of the table, at full size.
std::vector<Picture> table() {
  std::vector<Picture> out;
  const auto tiff = [&](std::string name, std::string what, std::uint32_t w, std::uint32_t h, int bits,
                        std::uint16_t compression, bool cmyk, std::uint32_t rows, int grain) {
    Picture p{std::move(name), std::move(what), w, h, Kind::kTiff, grain};
    // Aggregate initialisation goes by field order, in which cmyk precedes compression, the
    // reverse of this lambda's own parameters.
    p.tiff = {bits, cmyk, compression, rows};
    out.push_back(p);
  };
  const auto png = [&](std::string name, std::string what, std::uint32_t w, std::uint32_t h, int bits, bool alpha) {
    Picture p{std::move(name), std::move(what), w, h, Kind::kPng, 0};
    p.png = {bits, alpha};
    out.push_back(p);
  };
  const auto webp = [&](std::string name, std::string what, bool lossless, bool alpha) {
    // Lossless files get no grain and lossy ones get 2 levels. The side lengths are fixed at 12000
    // x 10000, as for the JPEG rows.
    Picture p{std::move(name), std::move(what), 12000, 10000, Kind::kWebp, lossless ? 0 : 2};
    p.webp = {lossless, alpha};
    out.push_back(p);
  };
  const auto jpeg = [&](std::string name, std::string what, bool progressive, bool subsampled, int quality,
                        int grain) {
    Picture p{std::move(name), std::move(what), 12000, 10000, Kind::kJpeg, grain};
    // Quality comes first in the options but after the two flags in this lambda's parameters, so
    // the order differs here too.
    p.jpeg = {quality, progressive, subsampled};
    out.push_back(p);
  };
  // The last two numbers are rows and grain. The rows value is 16 for these TIFFs and 0 for the
  // one-strip CMYK file further down.
  tiff("tiff16-deflate", "16-bit RGB TIFF, Deflate", 11648, 8736, 16, COMPRESSION_ADOBE_DEFLATE, false, 16, 0);
  tiff("tiff16-lzw", "16-bit RGB TIFF, LZW", 11648, 8736, 16, COMPRESSION_LZW, false, 16, 0);
  tiff("tiff16-raw", "16-bit RGB TIFF, uncompressed strips", 11648, 8736, 16, COMPRESSION_NONE, false, 16, 0);
  tiff("tiff8-lzw", "8-bit RGB TIFF, LZW", 11648, 8736, 8, COMPRESSION_LZW, false, 16, 0);
  png("png16-rgb", "16-bit RGB PNG", 12000, 10000, 16, false);
  png("png16-rgba", "16-bit RGBA PNG", 12000, 10000, 16, true);
  webp("webp-lossless", "lossless WebP", true, false);
  webp("webp-lossy-alpha", "lossy WebP with alpha", false, true);
  tiff("tiff-cmyk-strip", "8-bit CMYK TIFF, one strip, Deflate", 12000, 10000, 8, COMPRESSION_ADOBE_DEFLATE, true, 0,
       0);
  jpeg("jpeg-prog-444", "progressive JPEG 4:4:4", true, false, 90, 3);
  jpeg("jpeg-prog-420", "progressive JPEG 4:2:0, small file", true, true, 75, 1);
  png("png8-rgba", "8-bit RGBA PNG", 12000, 10000, 8, true);
  png("png16-rgb-9000", "16-bit RGB PNG", 9000, 6667, 16, false);
  return out;
}

const char* extension(Kind kind) {
  switch (kind) {
    case Kind::kJpeg: return ".jpg";
    case Kind::kPng: return ".png";
    case Kind::kTiff: return ".tif";
    case Kind::kWebp: return ".webp";
  }
  return "";
}

// Rounds to the nearest pixel and never goes below 16. At scale 0.2, 11648 gives 2329.6 and so
// 2330; at 0.001, 12000 gives 12, which is raised to 16.
std::uint32_t scaled(std::uint32_t side, double scale) {
  return std::max<std::uint32_t>(16, static_cast<std::uint32_t>(std::lround(side * scale)));
}

bool write_picture(const Picture& p, const fs::path& path, unsigned seed = 1) {
  // The content is built from the picture's current sides, so the caller must have scaled them
  // already.
  const pictures::PhotoContent content(p.width, p.height, p.grain, seed);
  switch (p.kind) {
    case Kind::kJpeg: return pictures::write_jpeg(path, content, p.jpeg);
    case Kind::kPng: return pictures::write_png(path, content, p.png);
    case Kind::kTiff: return pictures::write_tiff(path, content, p.tiff);
    case Kind::kWebp: return pictures::write_webp(path, content, p.webp);
  }
  // Reached only if `kind` holds none of the enumerators. False makes the writing child exit with
  // 1, and ensure_picture then stops the benchmark.
  return false;
}

// The picture at `path`, written now unless a kept folder has it already.
void ensure_picture(const Picture& p, const fs::path& path) {
  // Existence is the whole test, with no look at the contents. A changed grain or encoder option
  // therefore has no effect on a kept folder until the old file is deleted or the picture is
  // renamed.
  if (fs::exists(path)) return;
  // The encoder writes beside the target and the rename follows only on success, so an interrupted
  // write leaves a .part file and never a partial picture under the final name.
  const fs::path temp = path.string() + ".part";
  std::printf("  writing %s (%ux%u) ...\n", path.filename().c_str(), p.width, p.height);
  if (!qv::bench::children::in_child([&] { return write_picture(p, temp); })) die("writing " + path.string());
  fs::rename(temp, path);
}

// ---- the children ----------------------------------------------------------

int thumbnail_child(const fs::path& source, const fs::path& out) {
  qv::media::DecodeBudget budget;  // the application's, one per process
  auto made = qv::indexing::generate_thumbnail(source, out, &budget);
  // A refusal is a result, not a crash: it is printed and the child still exits with 0.
  // measure_side takes the first line printed as the outcome, so the words "error: " and "made "
  // are a contract with Side.
  if (!made.ok()) {
    std::printf("error: %s\n", made.error().c_str());
    return 0;
  }
  std::printf("made %ux%u\n", made->width, made->height);
  return 0;
}

int proxy_child(const fs::path& source, const fs::path& proxies) {
  qv::media::DecodeBudget budget;
  // The two empty optionals are the width and height, so the proxy code starts with the file size
  // alone.
  const qv::embedding::ProxySource what{source.string(), "asset-1", fs::file_size(source), std::nullopt,
                                        std::nullopt};
  auto made = qv::embedding::prepare_embedding_proxy(what, proxies, &budget);
  if (!made.ok()) {
    std::printf("error: %s\n", made.error().c_str());
    return 0;
  }
  // The source can be used as it is. The exact word "source" is what Side::not_needed compares
  // with.
  if (!made->is_proxy) {
    std::printf("source\n");
    return 0;
  }
  // The size is read back from the finished proxy file, so the printed figure describes what was
  // written. It becomes 0x0 if that header can't be read.
  const auto size = qv::media::read_image_size(made->path);
  std::printf("made %ux%u\n", size.ok() ? size->width : 0, size.ok() ? size->height : 0);
  fs::remove(made->path);
  return 0;
}

int embedding_run_child(const fs::path& folder, const fs::path& data) {
  auto bench = qv::bench::catalogue_with_library(data, folder, "pictures");
  if (!bench.ok()) die("catalogue: " + bench.error());
  // The steps depend on each other: the scan needs the catalogue, and the model has to be in its
  // folder before the embedding pass starts.
  if (auto scanned = qv::bench::scan_bench_library(*bench); !scanned.ok()) die("scan: " + scanned.error());
  const fs::path model_dir = fs::path(bench->catalogue.models_dir) / qv::sanitize_storage_id("siglip2_base");
  fs::create_directories(model_dir);
  // This copy fails on files that already exist, so it relies on eight_jpeg_run having removed the
  // data folder before starting this child.
  fs::copy(fs::path(QV_SOURCE_DIR) / "tests/fixtures/models/tiny-768", model_dir, fs::copy_options::recursive);
  auto run = qv::bench::bench_embedding_run(bench->catalogue, std::make_shared<qv::bench::NullSink>(),
                                            QV_BENCH_WORKER);
  run.services.decode_budget = std::make_shared<qv::media::DecodeBudget>();  // as the application has
  auto summary = qv::indexing::run_embedding_pass(run.params, run.services);
  (void)run.control->finish_run(run.params.run_id);
  // Checked after finish_run, so the run is closed whether the pass succeeded or not. Dying here
  // makes RunResult::ran false in the parent.
  if (!summary.ok()) die("run: " + summary.error());
  // wait4 would report the largest of this process and the workers it
  // reaped: its own peak is said here.
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  // eight_jpeg_run searches for this exact prefix and skips its 9 characters to reach the number,
  // so the two must change together.
  std::printf("own peak %ld KiB\n", self.ru_maxrss);
  // main looks for " 0 failed" in this line to decide the verdict, so the wording and the space
  // before the count matter.
  std::printf("%s: %llu completed, %llu failed\n", summary->status.c_str(),
              static_cast<unsigned long long>(summary->completed), static_cast<unsigned long long>(summary->failed));
  // The distinct job errors are extra detail for the reader. If the connection or the query fails
  // they are left out and the child still exits with 0.
  auto conn = qv::catalogue::open_connection(bench->catalogue.sqlite_path);
  if (conn.ok()) {
    auto errors = qv::catalogue::query_rows(
        *conn, "SELECT DISTINCT error FROM index_jobs WHERE error IS NOT NULL", {},
        [](qv::catalogue::Row& row) { return row.try_get<std::string>(0); });
    if (errors.ok()) {
      for (const std::string& error : *errors) std::printf("  error: %s\n", error.c_str());
    }
  }
  return 0;
}

// ---- the table ---------------------------------------------------------------

struct Side {
  // Set from file size for a thumbnail and from pixel count for a proxy. When false, a refusal is
  // the expected result.
  bool allowed = true;  // the rules let this picture have it
  std::string outcome;  // "made WxH", "error: ...", "source"
  ChildRun ours;
  ChildRun vips;
  bool made() const { return outcome.rfind("made", 0) == 0; }
  bool vips_made = false;
  // A proxy is needed only for a large picture; a smaller one goes to the
  // worker as it is.
  bool not_needed() const { return outcome == "source"; }
  // The order of the tests matters: an unneeded proxy passes first, then a forbidden picture
  // passes by not being made, and only then is memory compared. With vipsthumbnail at 70 MiB the
  // limit is 105, so 90 passes and 110 misses; 60 passes in any case.
  bool within_goal() const {
    if (not_needed()) return true;
    if (!allowed) return !made();  // the rule refuses it (a file above 100 MiB)
    if (!made()) return false;
    return ours.peak_mib <= kGoalSmallMib || (vips_made && ours.peak_mib <= kGoalRatio * vips.peak_mib);
  }
};

std::string first_line(const std::string& text) {
  // Without a newline, find gives npos and the whole text is taken. Empty output stays empty,
  // which counts as neither made nor source.
  std::string line = text.substr(0, text.find('\n'));
  return line;
}

Side measure_side(const std::string& self, const fs::path& source, const fs::path& out_dir, const std::string& tag,
                  std::uint32_t box, bool allowed) {
  Side side;
  side.allowed = allowed;
  const fs::path ours_out = out_dir / ("ours-" + tag);
  fs::create_directories(out_dir);
  // `box` chooses which child mode runs, and its value is passed on to vipsthumbnail alone. Our
  // children use the product's own box, so callers must pass the matching product constant or the
  // two outputs differ in size.
  side.ours = box == qv::indexing::kThumbnailBox
                  ? run_child({self, "--thumbnail", source.string(), (ours_out.string() + ".jpg")})
                  : run_child({self, "--proxy", source.string(), ours_out.string()});
  if (!side.ours.exited_zero) {
    // The output holds standard error too, so the first line is often the reason the child gave
    // before it ended.
    side.outcome = "error: child failed: " + first_line(side.ours.output);
  } else {
    side.outcome = first_line(side.ours.output);
  }
  const fs::path vips_out = out_dir / ("vips-" + tag + ".jpg");
  // The bracketed suffix is a libvips save option, JPEG quality 75, and not part of the file name;
  // the existence test below uses the plain path.
  side.vips = run_child({"vipsthumbnail", source.string(), "--size", std::to_string(box), "-o",
                         vips_out.string() + "[Q=75]"});
  side.vips_made = side.vips.exited_zero && fs::exists(vips_out);
  std::error_code ignored;
  // Cleaning up covers both modes, so some of these paths were never created; the error code keeps
  // that from throwing. A leftover file would also make a later failed vipsthumbnail run look
  // successful.
  fs::remove(vips_out, ignored);
  fs::remove(ours_out.string() + ".jpg", ignored);
  fs::remove_all(ours_out, ignored);
  return side;
}

std::string figure(const ChildRun& run, bool made) {
  // A child that made nothing still has a peak and a time, but they would measure the failure and
  // not the work, so a dash is shown.
  if (!made) return "      -";
  char text[64];
  std::snprintf(text, sizeof text, "%5.0f MiB %5.1f s", run.peak_mib, run.seconds);
  return text;
}

std::string ratio(const Side& side) {
  // Both sides must have made their file, and the last test keeps the division away from zero.
  if (!side.made() || !side.vips_made || side.vips.peak_mib <= 0) return "    -";
  char text[32];
  // Two decimals are for display, while within_goal uses the unrounded peaks. With 90.2 against 60
  // MiB this prints 1.50x, yet the limit is 90 and the mark is MISS.
  std::snprintf(text, sizeof text, "%4.2fx", side.ours.peak_mib / side.vips.peak_mib);
  return text;
}

const char* mark(const Side& side) {
  if (side.not_needed()) return "not large";
  // Only a refusal gets this mark. A picture that was made against the rule falls through to
  // within_goal, which answers false, and so shows as MISS.
  if (!side.allowed && !side.made()) return "refused (rule)";
  return side.within_goal() ? "ok" : "MISS";
}

// ---- the eight-JPEG run ------------------------------------------------------

struct RunResult {
  bool ran = false;
  // In MiB, the run process's own peak plus the last seen peak of each process below it. This is
  // the figure held against the goal.
  double sum_of_peaks = 0;
  // The largest sampled sum. Samples are taken at intervals, so a short spike can be missed; it is
  // printed but plays no part in the verdict.
  double together = 0;
  std::string summary;
};

// Eight 12000 x 10000 baseline JPEGs each under 4 MiB: one picture written,
// seven more made of it by a comment of their own after SOI (distinct bytes
// and sizes, the same pixels to decode).
RunResult eight_jpeg_run(const std::string& self, const fs::path& scratch, double scale) {
  Picture base{"baseline", "baseline JPEG 4:2:0, small file", scaled(12000, scale), scaled(10000, scale), Kind::kJpeg,
               1};
  base.jpeg = {75, false, true};
  // The size is in the folder name, so a kept folder holds separate sets for different scales.
  const fs::path folder = scratch / ("eight-jpegs-" + std::to_string(base.width) + "x" + std::to_string(base.height));
  fs::create_directories(folder);
  const fs::path first = folder / "photo-0.jpg";
  ensure_picture(base, first);
  std::ifstream in(first, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (int i = 1; i < 8; ++i) {
    const fs::path path = folder / ("photo-" + std::to_string(i) + ".jpg");
    if (fs::exists(path)) continue;
    // The dots grow with `i`, so every copy has its own length: the note is 6 + 16 = 22 bytes for
    // copy 1 and 6 + 112 = 118 for copy 7.
    const std::string note = "copy " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 16, '.');
    // A JPEG comment segment: the marker FF FE, then a big-endian length that counts its own two
    // bytes but not the marker. For copy 1 that is 22 + 2 = 24, stored as 00 18, and the file
    // grows by 26 bytes.
    std::string comment = {'\xff', '\xfe', static_cast<char>((note.size() + 2) >> 8),
                           static_cast<char>((note.size() + 2) & 0xff)};
    comment += note;
    std::ofstream(path, std::ios::binary) << bytes.substr(0, 2) << comment << bytes.substr(2);
  }
  if (fs::file_size(first) > qv::embedding::kLargeImageBytes) {
    std::printf("\nnote: the baseline JPEG is %.1f MiB, above the 4 MiB of the file-size rule: the case is not the "
                "small-file one\n",
                static_cast<double>(fs::file_size(first)) / 1048576.0);
  }
  std::printf("\neight %ux%u baseline JPEGs of %.1f MiB in one embedding run (%zu workers), the catalogue "
              "knowing only their file sizes\n",
              base.width, base.height, static_cast<double>(fs::file_size(first)) / 1048576.0,
              qv::indexing::embedding_worker_count(qv::platform::available_processors(), 8));
  const fs::path data = scratch / "eight-jpegs-data";
  // A kept scratch folder may still hold the catalogue of an interrupted run. Starting from
  // nothing makes the run process all eight pictures again.
  fs::remove_all(data);
  qv::bench::children::TreeMemory tree;
  // Passing the tree makes run_child poll and sample /proc instead of blocking until the child
  // ends.
  const ChildRun run = run_child({self, "--embedding-run", folder.string(), data.string()}, &tree);
  fs::remove_all(data);
  RunResult result;
  result.ran = run.exited_zero;
  result.summary = run.output;
  result.together = tree.together_mib;
  // The wait4 figure is the fallback for a child that ended before printing its own peak.
  // Otherwise the printed KiB replace it: 204800 becomes 200 MiB.
  double own_peak = run.peak_mib;
  if (const std::size_t at = run.output.find("own peak "); at != std::string::npos) {
    own_peak = std::atof(run.output.c_str() + at + 9) / 1024.0;
  }
  result.sum_of_peaks = own_peak;
  std::printf("  run process: peak %.0f MiB, %.1f s\n", own_peak, run.seconds);
  // run_child has already taken the run process itself out of this map, so its peak isn't added
  // twice. Peaks from different moments are summed, so the total can exceed what was held at once.
  for (const auto& [pid, peak] : tree.peak_mib_by_pid) {
    std::printf("  worker process %d: peak %.0f MiB\n", pid, peak);
    result.sum_of_peaks += peak;
  }
  std::stringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    // The own-peak line was already shown above as the run process's figure; the remaining output
    // is passed on indented.
    if (line.rfind("own peak ", 0) != 0) std::printf("  %s\n", line.c_str());
  }
  std::printf("  all processes: %.0f MiB peaks added up; %.0f MiB the most at one moment\n", result.sum_of_peaks,
              result.together);
  return result;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    // Empty items are dropped, so "a,,b" gives a and b. A text with no names gives an empty list,
    // which main reads as no filter at all.
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes are recognised before the options, since the option loop would reject them
  // with the usage text. Each takes exactly two paths, so argc is 4 with the program name.
  if (argc == 4 && std::string(argv[1]) == "--thumbnail") return thumbnail_child(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--proxy") return proxy_child(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--embedding-run") return embedding_run_child(argv[2], argv[3]);

  double scale = 1.0;
  std::vector<std::string> only;
  std::optional<fs::path> keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last without its value fails this test and ends in the usage message.
    if (arg == "--scale" && i + 1 < argc) {
      scale = std::atof(argv[++i]);
    } else if (arg == "--only" && i + 1 < argc) {
      only = split(argv[++i]);
    } else if (arg == "--keep" && i + 1 < argc) {
      keep = fs::absolute(argv[++i]);
    } else {
      die("usage: bench_large_pictures [--scale F] [--only NAME,...] [--keep DIR]");
    }
  }
  // Written as a negation so that NaN is refused as well. Text that isn't a number comes out of
  // atof as 0 and is refused too.
  if (!(scale > 0)) die("--scale must be above 0");
  const auto wanted = [&only](const std::string& name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  // Asked before any picture is written, because writing the full-size set takes long and every
  // comparison needs the tool.
  if (std::system("vipsthumbnail --vips-version >/dev/null 2>&1") != 0) die("vipsthumbnail is not installed");
  // Resolved to the real path because the benchmark starts this same program again for its
  // measured children.
  const std::string self = fs::canonical("/proc/self/exe").string();
  fs::path scratch;
  if (keep) {
    scratch = *keep;
    fs::create_directories(scratch);
  } else {
    std::string pattern = (fs::temp_directory_path() / "quorvel-bench-large-pictures-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `pattern` holds the real folder name only
    // after this call.
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
    scratch = pattern;
  }
  // Kept apart from the source pictures so that it can be removed at the end while --keep leaves
  // the pictures.
  const fs::path outputs = scratch / "out";

  std::printf("scale %.3g; goal per picture: thumbnail (file <= 100 MiB) and proxy (<= 120 MP) made, peak <= %.1fx "
              "vipsthumbnail's or < %.0f MiB\n",
              scale, kGoalRatio, kGoalSmallMib);
  std::vector<Picture> chosen;
  // Taken by value because the sides are overwritten with the scaled ones. From here on, `chosen`
  // holds the sizes used for file names, pixel limits and printing.
  for (Picture p : table()) {
    if (!wanted(p.name)) continue;
    p.width = scaled(p.width, scale);
    p.height = scaled(p.height, scale);
    chosen.push_back(p);
  }
  // The writing is finished for the whole selection before the first measurement. The path built
  // here must match the one in the measuring loop.
  for (const Picture& p : chosen) {
    ensure_picture(p, scratch / (p.name + "-" + std::to_string(p.width) + "x" + std::to_string(p.height) +
                                 extension(p.kind)));
  }

  std::printf("\n%-17s %11s %8s | %-30s %-16s %-16s %-5s %-14s | %-30s %-16s %-16s %-5s %s\n", "picture", "size",
              "file", "thumbnail (320)", "ours", "vipsthumbnail", "ratio", "", "proxy (1536)", "ours", "vipsthumbnail",
              "ratio", "");
  int sides = 0;
  int within = 0;
  std::vector<std::string> notes;
  for (const Picture& p : chosen) {
    const fs::path path =
        scratch / (p.name + "-" + std::to_string(p.width) + "x" + std::to_string(p.height) + extension(p.kind));
    const std::uint64_t file_bytes = fs::file_size(path);
    // Judged on the real file, so the same picture can change sides with the scale. The
    // uncompressed 16-bit TIFF holds 11648 x 8736 x 6 bytes, about 582 MiB, at full size, but
    // about 23 MiB at scale 0.2.
    const bool thumbnail_allowed = file_bytes <= qv::indexing::kThumbnailSourceMaxBytes;
    // Widened before multiplying, as a scale above 1 can overflow 32 bits: 72000 x 60000 is
    // 4,320,000,000. The limit itself is allowed.
    const bool proxy_allowed = std::uint64_t{p.width} * p.height <= qv::embedding::kProxyPixelLimit;
    const Side thumb = measure_side(self, path, outputs, p.name + "-thumb", qv::indexing::kThumbnailBox,
                                    thumbnail_allowed);
    const Side proxy = measure_side(self, path, outputs, p.name + "-proxy", qv::embedding::kProxyMaxSide,
                                    proxy_allowed);
    char size[32];
    std::snprintf(size, sizeof size, "%ux%u", p.width, p.height);
    // The cause alone: the texts' common heads and the path say nothing here.
    const auto short_outcome = [&path](const Side& side) {
      std::string text = side.outcome;
      // The heads are nested in the message, so they are stripped from the outside in. Each is
      // tested against what the previous one left, and changing the order would leave inner heads
      // in place.
      for (const std::string& head : {std::string("error: "), std::string(qv::embedding::kNoSystemProxyGenerator) +
                                                                  "; fallback failed: ",
                                      "failed to decode image " + path.string() + ": "}) {
        if (text.rfind(head, 0) == 0) text = text.substr(head.size());
      }
      // The table column is 30 characters wide; longer text is cut here and listed in full after
      // the table.
      return text.substr(0, 30);
    };
    std::printf("%-17s %11s %4.0f MiB | %-30s %-16s %-16s %-5s %-14s | %-30s %-16s %-16s %-5s %s\n", p.name.c_str(),
                size, file_bytes / 1048576.0, short_outcome(thumb).c_str(), figure(thumb.ours, thumb.made()).c_str(),
                figure(thumb.vips, thumb.vips_made).c_str(), ratio(thumb).c_str(), mark(thumb),
                short_outcome(proxy).c_str(), figure(proxy.ours, proxy.made()).c_str(),
                figure(proxy.vips, proxy.vips_made).c_str(), ratio(proxy).c_str(), mark(proxy));
    for (const Side* side : {&thumb, &proxy}) {
      ++sides;
      if (side->within_goal()) ++within;
      // Tested on the unshortened outcome, so a message can be listed here even when stripping its
      // heads made it fit the column.
      if (!side->made() && side->outcome.size() > 30) notes.push_back(p.name + ": " + side->outcome);
    }
  }
  if (!notes.empty()) {
    std::printf("\nrefusals in full:\n");
    for (const std::string& note : notes) std::printf("  %s\n", note.c_str());
  }

  RunResult run;
  const bool run_wanted = wanted("eight-jpegs");
  if (run_wanted) run = eight_jpeg_run(self, scratch, scale);

  // Done after the eight-JPEG run, whose pictures and data live in the same folder.
  if (!keep) {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  } else {
    std::error_code ignored;
    fs::remove_all(outputs, ignored);
  }
  // Two sides are counted per picture. With --only eight-jpegs both counts are 0, so this half
  // passes and the run alone decides.
  const bool pictures_pass = within == sides;
  // The space before the 0 keeps "10 failed" from matching. A crashed run fails through `ran`,
  // whatever memory was measured.
  const bool run_pass = !run_wanted || (run.ran && run.sum_of_peaks < kGoalRunMib &&
                                        run.summary.find(" 0 failed") != std::string::npos);
  std::string run_text = "eight-JPEG run not measured";
  if (run_wanted) {
    char text[128];
    std::snprintf(text, sizeof text, "eight-JPEG run %.0f MiB across its processes (goal < %.0f)%s", run.sum_of_peaks,
                  kGoalRunMib, run.summary.find(" 0 failed") == std::string::npos ? ", with failures" : "");
    run_text = text;
  }
  std::printf("large_pictures: %d of %d thumbnails and proxies within goal; %s %s\n", within, sides,
              run_text.c_str(), pictures_pass && run_pass ? "PASS" : "MISS");
  // A MISS also exits with 0; the verdict is in the line just printed, and a nonzero code means
  // the benchmark could not be carried out.
  return 0;
}
