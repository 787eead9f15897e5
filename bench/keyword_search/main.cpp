// Keyword search benchmark: builds a catalogue of 100,000 visible assets
// (1,000,000 with --1m) with realistic names and paths in a temporary
// directory, then times every class of keyword query as the application runs
// it (search_assets_by_keyword on a connection leased from a
// ReadConnectionPool, so warm) next to the bare FTS5 top-60 query on the same
// match expression in the same run:
//
//   SELECT rowid FROM asset_search WHERE asset_search MATCH ? ORDER BY bm25(asset_search) LIMIT 60
//
// Classes and goals: a rare term, three terms and a query that matches
// nothing (a typo: FTS5 finds nothing and the name/path fallback answers)
// under 5 ms; a common term and every one-letter prefix (among them "d",
// which matches every row through the "discovered" tag) at most 1.3 times
// the bare query, except that a letter FTS5 finds nothing for (the name/path
// fallback answers it) or answers in under 1 ms has the absolute goal. The
// search and the bare query alternate run by run, and the verdict uses the
// median CPU time of this thread: on a shared machine the wall time includes
// waiting for a core (both are printed). Also printed:
// the first listing page (goal < 5 ms) and ranked loading, for reference.
//
// Deep pages, in pages of 120 as the page asks for them, through the
// listing positions the application keeps (so a page right after the one
// before is read from that page's end): a substring about 40% of the paths
// hold ("oom": no indexed word starts with it, so the name/path fallback
// answers) and a keyword every asset matches ("discovered"), each at two
// depths reached three ways: jumped to cold (with listing positions that
// have served only the listing's first page, as a user jumps after seeing
// it, once the order the application reads in the background after that
// page is read; that reading's wall time is printed beside), read in order
// after the page before it, and read after a commit (a view recorded, as
// opening an asset does). Goals: the
// substring's first page under 50 ms, and every deep page at most 3x its
// listing's first page or 20 ms, whichever is larger.
//
// On a loaded machine even the CPU time swings by half; for decisions,
// `--query TEXT` under callgrind (--toggle-collect=*timed_search* and
// *timed_bare_query*) gives instruction counts of the two side by side.
//
// What bounds the figures: bm25 itself. FTS5's bm25 counts, once per query,
// every row that matches each phrase and then reads each matching row's
// column sizes and positions (about 1.5 us a row), so a one-letter prefix
// matching most rows costs 100-200 ms at 100,000 assets before any join; the
// search adds the join of only the newest rows of the leading score groups.
// A common term adds more: most of its matches can share the best score
// (2,747 of the 4,184 rows of "oak"), and putting that group newest first
// would take every row's asset id and last_seen_at, one look-up per row.
// The keyword-index map (scan_indexes.h) lists the rows newest first, so the
// search walks it instead (about 2,800 entries for "oak") and joins only the
// page's rows; what stays above the bare query is that join of the page's
// rows to their assets, locations, libraries and thumbnails (about 0.4 ms)
// and the walk (about 0.15 ms). The catalogue's keyword rows are written by
// the scan's writer, so the map is listed as after a scan.
//
// Usage: bench_keyword_search [--1m] [asset count]   (default 100000)
//        bench_keyword_search --query TEXT [runs]   times one query alone
//          (for a profiler), median CPU time per call
//        bench_keyword_search --jump TEXT OFFSET [runs]   times the page of
//          120 at OFFSET reached cold (fresh listing positions), alone
//        QV_BENCH_KEEP=1 keeps the generated catalogue for inspection;
//        QV_BENCH_CATALOGUE=<kept .sqlite3 file> uses it instead of building
//          one (start-up's prepare_scan_indexes runs on it first).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/asset_listing.h"
#include "catalogue/connection.h"
#include "catalogue/keyword_search.h"
#include "catalogue/query.h"
#include "catalogue/listing_positions.h"
#include "catalogue/read_connection_pool.h"
#include "catalogue/recent_views.h"
#include "catalogue/scan_indexes.h"
#include "catalogue/search_rows.h"
#include "catalogue/startup.h"
#include "catalogue/transaction.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

const char* kObjects[] = {"chair", "armchair", "sofa", "lamp", "pendant light", "table", "dining table", "rug",
                          "cabinet", "shelf", "bed", "mirror", "vase", "stool", "bench", "desk", "sideboard",
                          "curtain", "tile", "wall panel", "floor", "worktop", "basin", "tap", "door handle"};
const char* kMaterials[] = {"oak", "walnut", "ash", "marble", "travertine", "terrazzo", "linen", "velvet",
                            "boucle", "brass", "steel", "rattan", "cane", "concrete", "limestone", "leather",
                            "wool", "jute", "glass", "ceramic", "plaster", "teak", "birch", "slate"};
const char* kColours[] = {"white", "black", "grey", "sage", "terracotta", "navy", "cream", "olive", "ochre",
                          "blush", "charcoal", "natural", "smoked", "brushed", "matte", "polished"};
const char* kRooms[] = {"Living Room", "Kitchen", "Bedroom", "Bathroom", "Hallway", "Dining", "Office",
                        "Terrace", "Lobby", "Showroom"};
const char* kProjects[] = {"Harbor Loft", "Maple Street House", "Villa Serena", "Nordic Cabin", "Atelier North",
                           "Cliffside Retreat", "Old Mill Apartments", "Garden Studio", "Hotel Aurora",
                           "Riverside Office", "Casa Blanca", "The Granary", "Kensal Flat", "Pine Lodge"};
const char* kExtensions[] = {"jpg", "jpg", "jpg", "png", "webp", "heic", "tif"};
const char* kRareTerm = "zebrawood";

template <typename T, std::size_t N>
const T& pick(std::mt19937_64& rng, const T (&items)[N]) {
  return items[rng() % N];
}

struct Catalogue {
  std::filesystem::path dir;
  std::filesystem::path sqlite_path;
  std::vector<std::string> asset_ids;
};

bool build_catalogue(Catalogue& cat, int count) {
  auto status = catalogue::open_catalogue(cat.dir / "data");
  if (!status.ok()) {
    std::fprintf(stderr, "open_catalogue: %s\n", status.error().c_str());
    return false;
  }
  cat.sqlite_path = status->sqlite_path;
  auto conn = catalogue::open_connection(cat.sqlite_path);
  if (!conn.ok()) return false;
  if (!catalogue::prepare_scan_indexes(*conn).ok()) return false;
  auto tx = catalogue::Transaction::begin(*conn);
  if (!tx.ok()) return false;
  const char* roots[] = {"/home/studio/Projects", "/mnt/nas/Library", "/home/studio/Moodboards"};
  for (int i = 0; i < 3; ++i) {
    auto done = catalogue::execute(*conn,
        "INSERT INTO libraries (id, name, root_path, status, created_at, updated_at)"
        " VALUES (?1, ?2, ?2, 'active', '2024-01-01 00:00:00', '2024-01-01 00:00:00')",
        {"library-" + std::to_string(i), roots[i]});
    if (!done.ok()) return false;
  }
  auto asset = catalogue::Statement::prepare(*conn,
      "INSERT INTO assets (id, file_name, extension, file_size, first_seen_at, last_seen_at, status)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?5, 'discovered')");
  auto location = catalogue::Statement::prepare(*conn,
      "INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, last_seen_at)"
      " VALUES (?1, ?2, ?3, ?4, 1, ?5, ?5)");
  auto thumbnail = catalogue::Statement::prepare(*conn,
      "INSERT INTO thumbnails (asset_id, thumb_path, status) VALUES (?1, ?2, 'ready')");
  // The keyword rows go through the scan's writer, which lists each in the
  // keyword-index map as a scan does.
  auto search_row = catalogue::SearchRowWriter::prepare(*conn);
  if (!asset.ok() || !location.ok() || !thumbnail.ok() || !search_row.ok()) return false;

  std::mt19937_64 rng(20240501);
  auto run = [](catalogue::Statement& stmt, catalogue::Params params) {
    bool ok = stmt.bind_all(params).ok() && stmt.run_to_end().ok();
    stmt.reset();
    return ok;
  };
  for (int i = 0; i < count; ++i) {
    const std::string id = "asset-" + std::to_string(i);
    std::string name = std::string(pick(rng, kColours)) + " " + pick(rng, kMaterials) + " " + pick(rng, kObjects);
    if (i % 20000 == 7) name = std::string(kRareTerm) + " " + name;
    for (char& c : name) {
      if (c == ' ' && rng() % 3 == 0) c = rng() % 2 ? '_' : '-';
    }
    const std::string extension = pick(rng, kExtensions);
    name += " " + std::to_string(1000 + rng() % 9000) + "." + (rng() % 4 == 0 ? std::string("JPG") : extension);
    const int library = static_cast<int>(rng() % 3);
    const std::string path = std::string(roots[library]) + "/" + pick(rng, kProjects) + "/" + pick(rng, kRooms) +
                             "/" + (rng() % 2 ? "Renders" : "References") + "/" + name;
    char seen[32];
    const int minutes = i;  // distinct, increasing
    std::snprintf(seen, sizeof seen, "2024-%02d-%02d %02d:%02d:00", 1 + minutes / 44640 % 12,
                  1 + minutes / 1440 % 28, minutes / 60 % 24, minutes % 60);
    if (!run(*asset, {id, name, extension, static_cast<std::int64_t>(100000 + rng() % 9000000), seen}) ||
        !run(*location, {"location-" + std::to_string(i), id, "library-" + std::to_string(library), path, seen}) ||
        (i % 10 != 0 && !run(*thumbnail, {id, "/thumbs/" + id + ".jpg"})) ||
        !search_row->refresh(id, name, path, extension).ok()) {
      std::fprintf(stderr, "insert failed at %d: %s\n", i, conn->error_message().c_str());
      return false;
    }
    cat.asset_ids.push_back(id);
  }
  if (!tx->commit().ok()) return false;
  return catalogue::execute_batch(*conn, "ANALYZE; PRAGMA optimize;").ok();
}

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The median CPU time of the last median_ms call: on a busy machine the wall
// time includes waiting for a core, the CPU time does not.
double g_last_cpu_ms = 0;

// Median wall time of `runs` calls, in milliseconds; `rows` gets the last
// call's row count (-1 on failure).
double median_ms(int runs, const std::function<long()>& call, long& rows) {
  std::vector<double> times;
  std::vector<double> cpu;
  for (int i = 0; i < runs; ++i) {
    const double cpu_start = thread_cpu_ms();
    const auto start = Clock::now();
    rows = call();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu.push_back(thread_cpu_ms() - cpu_start);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  g_last_cpu_ms = cpu[cpu.size() / 2];
  return times[times.size() / 2];
}

// One search on a pooled connection; the row count, -1 on failure.
__attribute__((noinline)) long timed_search(catalogue::ReadConnectionPool& pool, const std::string& query) {
  auto lease = pool.acquire();
  if (!lease.ok()) return -1;
  auto found = catalogue::search_assets_by_keyword(lease->connection(), query, std::nullopt, std::nullopt);
  return found.ok() ? static_cast<long>(found->size()) : -1;
}

// The bare FTS5 top-60 of the query's match expression on a connection kept
// open across calls and configured as the pool's, as the pool keeps the
// search's.
__attribute__((noinline)) long timed_bare_query(const std::filesystem::path& sqlite_path, const std::string& query) {
  static std::optional<catalogue::Connection> conn;
  if (!conn) {
    auto opened = catalogue::open_connection(sqlite_path);
    if (!opened.ok() || !catalogue::configure_read_connection(*opened).ok()) return -1;
    conn.emplace(std::move(*opened));
  }
  const std::string expression = catalogue::build_match_expression(catalogue::normalize_keyword_query(query));
  auto rows = catalogue::query_rows(*conn,
      "SELECT rowid FROM asset_search WHERE asset_search MATCH ?1 ORDER BY bm25(asset_search) LIMIT 60",
      {expression}, [](catalogue::Row& row) { return row.get<std::int64_t>(0); });
  return rows.ok() ? static_cast<long>(rows->size()) : -1;
}

}  // namespace

// Reuses a kept catalogue: its asset ids, after start-up's preparation.
bool reuse_catalogue(Catalogue& cat, const char* path, int& count) {
  cat.sqlite_path = path;
  auto conn = catalogue::open_connection(cat.sqlite_path);
  if (!conn.ok() || !catalogue::prepare_scan_indexes(*conn).ok()) return false;
  auto ids = catalogue::query_rows(*conn, "SELECT id FROM assets", {},
                                   [](catalogue::Row& row) { return row.get<std::string>(0); });
  if (!ids.ok() || !catalogue::execute_batch(*conn, "ANALYZE; PRAGMA optimize;").ok()) return false;
  cat.asset_ids = std::move(*ids);
  count = static_cast<int>(cat.asset_ids.size());
  return true;
}

int main(int argc, char** argv) {
  int count = 100000;
  std::optional<std::string> only_query;
  std::optional<std::int64_t> jump_offset;
  int only_runs = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--1m") {
      count = 1000000;
    } else if (arg == "--query" && i + 1 < argc) {
      only_query = argv[++i];
      if (i + 1 < argc) only_runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--jump" && i + 2 < argc) {
      only_query = argv[++i];
      jump_offset = std::atoll(argv[++i]);
      if (i + 1 < argc) only_runs = std::max(1, std::atoi(argv[++i]));
    } else {
      count = std::atoi(argv[i]);
    }
  }
  if (count <= 0) {
    std::fprintf(stderr, "usage: bench_keyword_search [--1m] [asset count]\n");
    return 2;
  }
  Catalogue cat;
  cat.dir = std::filesystem::temp_directory_path() /
            ("qv-bench-keyword-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(cat.dir);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ignored;
      if (!std::getenv("QV_BENCH_KEEP")) std::filesystem::remove_all(dir, ignored); else std::printf("kept %s\n", dir.c_str());
    }
  } cleanup{cat.dir};

  const auto build_start = Clock::now();
  const char* kept = std::getenv("QV_BENCH_CATALOGUE");
  if (kept ? !reuse_catalogue(cat, kept, count) : !build_catalogue(cat, count)) {
    std::fprintf(stderr, "could not build the catalogue\n");
    return 1;
  }
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("catalogue: %d visible assets %s in %.1f s; load average %.1f on %u cores\n", count,
              kept ? "reused and prepared" : "built", std::chrono::duration<double>(Clock::now() - build_start).count(),
              load[0], std::thread::hardware_concurrency());

  catalogue::ReadConnectionPool pool(cat.sqlite_path);
  if (only_query && jump_offset) {
    std::vector<double> cpu;
    long got = -1;
    for (int i = 0; i < only_runs; ++i) {
      catalogue::ListingPositions fresh;
      const double start = thread_cpu_ms();
      auto lease = pool.acquire();
      auto found = lease.ok() ? catalogue::search_assets_by_keyword(lease->connection(), fresh, *only_query, 120,
                                                                     *jump_offset)
                              : Result<std::vector<AssetResult>>(fail(lease.error()));
      got = found.ok() ? static_cast<long>(found->size()) : -1;
      cpu.push_back(thread_cpu_ms() - start);
    }
    std::sort(cpu.begin(), cpu.end());
    std::printf("query \"%s\" jumped to %lld: median cpu %.2f ms (%ld rows), over %d runs\n", only_query->c_str(),
                static_cast<long long>(*jump_offset), cpu[cpu.size() / 2], got, only_runs);
    return 0;
  }
  if (only_query) {
    // For callgrind: --toggle-collect=timed_search or timed_bare_query.
    std::vector<double> cpu, bare_cpu;
    long found_rows = -1;
    long bare_rows = -1;
    for (int i = 0; i < only_runs; ++i) {
      double start = thread_cpu_ms();
      found_rows = timed_search(pool, *only_query);
      cpu.push_back(thread_cpu_ms() - start);
      start = thread_cpu_ms();
      bare_rows = timed_bare_query(cat.sqlite_path, *only_query);
      bare_cpu.push_back(thread_cpu_ms() - start);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(bare_cpu.begin(), bare_cpu.end());
    std::printf("query \"%s\": median cpu %.2f ms (%ld rows), bare FTS5 %.2f ms (%ld rows), over %d runs\n",
                only_query->c_str(), cpu[cpu.size() / 2], found_rows, bare_cpu[bare_cpu.size() / 2], bare_rows,
                only_runs);
    return 0;
  }
  // Configured as the pool configures the search's connection.
  auto bare_conn = catalogue::open_connection(cat.sqlite_path);
  if (!bare_conn.ok() || !catalogue::configure_read_connection(*bare_conn).ok()) return 1;
  auto bare = catalogue::Statement::prepare(*bare_conn,
      "SELECT rowid FROM asset_search WHERE asset_search MATCH ?1 ORDER BY bm25(asset_search) LIMIT 60");
  if (!bare.ok()) return 1;

  struct Pair {
    double search_ms, search_cpu, bare_ms, bare_cpu;
    long rows, bare_rows;
  };
  // Medians of `runs` alternating calls of the search and the bare query.
  auto measure = [&](const std::string& query, int runs) {
    const std::string expression = catalogue::build_match_expression(catalogue::normalize_keyword_query(query));
    std::vector<double> s_wall, s_cpu, b_wall, b_cpu;
    Pair p{};
    for (int i = 0; i < runs; ++i) {
      double cpu0 = thread_cpu_ms();
      auto t0 = Clock::now();
      {
        auto lease = pool.acquire();
        auto found = lease.ok() ? catalogue::search_assets_by_keyword(lease->connection(), query, std::nullopt,
                                                                       std::nullopt)
                                : Result<std::vector<AssetResult>>(fail(lease.error()));
        p.rows = found.ok() ? static_cast<long>(found->size()) : -1;
      }
      s_wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      s_cpu.push_back(thread_cpu_ms() - cpu0);
      cpu0 = thread_cpu_ms();
      t0 = Clock::now();
      long n = 0;
      if (bare->bind_all({expression}).ok()) {
        for (;;) {
          auto step = bare->step();
          if (!step.ok() || !*step) break;
          ++n;
        }
      }
      bare->reset();
      p.bare_rows = n;
      b_wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      b_cpu.push_back(thread_cpu_ms() - cpu0);
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    p.search_ms = median(s_wall);
    p.search_cpu = median(s_cpu);
    p.bare_ms = median(b_wall);
    p.bare_cpu = median(b_cpu);
    return p;
  };

  auto matches = [&](const std::string& expression) {
    if (expression.empty()) return 0L;
    auto n = catalogue::query_value<std::int64_t>(*bare_conn,
        "SELECT count(*) FROM asset_search WHERE asset_search MATCH ?1", {expression});
    return n.ok() ? static_cast<long>(*n) : -1L;
  };

  long rows = 0;
  struct Figure {
    std::string label;
    double value;
    double goal;
    const char* unit;
  };
  std::vector<Figure> goals;
  auto print_pair = [&](const std::string& label, const std::string& query, const Pair& p) {
    std::printf("  %-34s %8.2f ms cpu %8.2f ms | bare FTS5 %8.2f ms cpu %8.2f ms | x%.2f  (%ld rows, %ld index matches)\n",
                label.c_str(), p.search_ms, p.search_cpu, p.bare_ms, p.bare_cpu,
                p.bare_cpu > 0 ? p.search_cpu / p.bare_cpu : 0.0, p.rows,
                matches(catalogue::build_match_expression(catalogue::normalize_keyword_query(query))));
  };
  auto absolute = [&](const std::string& label, const std::string& query, int runs) {
    const Pair p = measure(query, runs);
    print_pair(label, query, p);
    goals.push_back({label, p.search_cpu, 5, "ms"});
  };
  auto relative = [&](const std::string& label, const std::string& query, int runs) {
    const Pair p = measure(query, runs);
    print_pair(label, query, p);
    return p;
  };

  std::printf("search_assets_by_keyword on a pooled connection vs the bare FTS5 top-60, medians (page of 60):\n");
  absolute("rare term \"zebrawood\"", kRareTerm, 31);
  absolute("3 terms \"walnut dining table\"", "walnut dining table", 31);
  absolute("no match \"zebrawod oka\"", "zebrawod oka", 31);
  {
    const Pair p = relative("common term \"oak\"", "oak", 15);
    goals.push_back({"common term x bare", p.search_cpu / p.bare_cpu, 1.3, "x"});
  }
  // A letter that starts no indexed word is answered by the name/path
  // fallback, and a letter FTS5 itself answers in under a millisecond (a
  // handful of matches) is a rare term: for both the bare query's time is
  // mostly fixed cost, a ratio to it means little, and the absolute goal
  // applies instead.
  double worst_ratio = 0;
  std::string worst_label;
  double worst_absolute = 0;
  std::string worst_absolute_label;
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    const std::string prefix(1, letter);
    const Pair p = relative("prefix \"" + prefix + "\"", prefix, 5);
    if (p.bare_rows == 0 || p.bare_cpu < 1.0) {
      if (p.search_cpu > worst_absolute) {
        worst_absolute = p.search_cpu;
        worst_absolute_label = prefix;
      }
      continue;
    }
    const double ratio = p.bare_cpu > 0 ? p.search_cpu / p.bare_cpu : 0;
    if (ratio > worst_ratio) {
      worst_ratio = ratio;
      worst_label = prefix;
    }
  }
  goals.push_back({"worst prefix \"" + worst_label + "\" x bare", worst_ratio, 1.3, "x"});
  if (!worst_absolute_label.empty()) {
    goals.push_back({"worst fallback or rare prefix \"" + worst_absolute_label + "\"", worst_absolute, 5, "ms"});
  }

  // Pages of 120 (the page's own size) as the application reads them: on a
  // pooled connection with the listing positions the application keeps, so
  // a page right after the one before is read from that page's end. At each
  // depth: the page reached cold (a jump: nothing read before it), the page
  // after it (read in order), and the page after that once something was
  // committed (a view recorded, as opening an asset does). Goal for each:
  // at most 3 times the listing's first page or 20 ms, whichever is larger;
  // a substring most names or paths hold (the fallback: FTS5 finds no word
  // starting with it) answers its first page in under 50 ms.
  {
    constexpr std::int64_t kPage = 120;
    auto timed_page = [&](catalogue::ListingPositions& positions, const std::string& query, std::int64_t offset,
                          long& got) {
      const double cpu0 = thread_cpu_ms();
      auto lease = pool.acquire();
      auto found = lease.ok() ? catalogue::search_assets_by_keyword(lease->connection(), positions, query, kPage,
                                                                     offset)
                              : Result<std::vector<AssetResult>>(fail(lease.error()));
      got = found.ok() ? static_cast<long>(found->size()) : -1;
      return thread_cpu_ms() - cpu0;
    };
    int viewed = 0;
    auto record_view = [&] {
      auto done = catalogue::record_asset_view(cat.sqlite_path, cat.asset_ids[static_cast<std::size_t>(viewed++)], "search");
      if (!done.ok()) std::fprintf(stderr, "record_asset_view: %s\n", done.error().c_str());
    };
    struct Deep {
      std::string label;
      std::string query;
      bool fallback;
    };
    const Deep deep[] = {{"common substring \"oom\" (fallback)", "oom", true},
                         {"every asset \"discovered\" (FTS5)", "discovered", false}};
    std::printf("pages of %lld, medians of cpu time (wall on a quiet machine is about the same):\n",
                static_cast<long long>(kPage));
    for (const Deep& d : deep) {
      const std::string expression = catalogue::build_match_expression(catalogue::normalize_keyword_query(d.query));
      const long total = d.fallback
          ? [&] {
              auto n = catalogue::query_value<std::int64_t>(*bare_conn,
                  "SELECT count(*) FROM assets a JOIN asset_locations l ON l.asset_id = a.id"
                  " WHERE lower(a.file_name) LIKE ?1 OR lower(l.path) LIKE ?1",
                  {catalogue::make_fallback_pattern(d.query, 50000)});
              return n.ok() ? static_cast<long>(*n) : -1L;
            }()
          : matches(expression);
      long got = 0;
      std::vector<double> firsts;
      for (int i = 0; i < 7; ++i) {
        catalogue::ListingPositions fresh;
        firsts.push_back(timed_page(fresh, d.query, 0, got));
      }
      std::sort(firsts.begin(), firsts.end());
      const double first = firsts[firsts.size() / 2];
      const double bound = std::max(3 * first, 20.0);
      std::printf("  %-36s first page %8.2f ms (%ld rows of %ld)\n", d.label.c_str(), first, got, total);
      if (d.fallback) goals.push_back({"\"" + d.query + "\" first page", first, 50, "ms"});
      const std::int64_t last = (total / kPage - 2) * kPage;
      for (const std::int64_t depth : {std::min<std::int64_t>(30000, last), last}) {
        std::vector<double> cold, in_order, after_commit, warmed;
        long rows[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i) {
          // As the application keeps them: a listing's first full page has
          // its order read in the background, and a jump made once that is
          // done starts where it says.
          catalogue::ListingPositions positions({}, catalogue::kDefaultOrderTableOffset,
                                                catalogue::ListingPositions::Warming::in_background);
          long first_rows = 0;
          (void)timed_page(positions, d.query, 0, first_rows);
          const auto warm_start = std::chrono::steady_clock::now();
          positions.wait_for_warming();
          warmed.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - warm_start).count());
          cold.push_back(timed_page(positions, d.query, depth - kPage, rows[0]));
          in_order.push_back(timed_page(positions, d.query, depth, rows[1]));
          record_view();
          after_commit.push_back(timed_page(positions, d.query, depth + kPage, rows[2]));
        }
        for (auto* v : {&cold, &in_order, &after_commit, &warmed}) std::sort(v->begin(), v->end());
        const double c = cold[1], o = in_order[1], a = after_commit[1];
        std::printf("  %-36s at %6lld: cold %8.2f ms, in order %8.2f ms, after a commit %8.2f ms (%ld/%ld/%ld rows;"
                    " background order read after the first page: %.0f ms wall)\n",
                    "", static_cast<long long>(depth), c, o, a, rows[0], rows[1], rows[2], warmed[1]);
        const std::string at = "\"" + d.query + "\" at " + std::to_string(depth);
        goals.push_back({at + " cold", c, bound, "ms"});
        goals.push_back({at + " in order", o, bound, "ms"});
        goals.push_back({at + " after a commit", a, bound, "ms"});
      }
    }
  }
  {
    auto conn = catalogue::open_connection(cat.sqlite_path);
    const double ms = median_ms(31, [&]() -> long {
      auto listed = catalogue::list_assets(*conn, 60, 0, std::nullopt);
      return listed.ok() ? static_cast<long>(listed->size()) : -1;
    }, rows);
    std::printf("list_assets first page of 60:         %8.2f ms  cpu %7.2f ms  (%ld rows)\n", ms, g_last_cpu_ms, rows);
    goals.push_back({"list_assets", g_last_cpu_ms, 5, "ms"});
  }
  {
    std::mt19937_64 rng(7);
    std::vector<RankedHit> hits;
    for (int i = 0; i < 5000; ++i) {
      hits.push_back({cat.asset_ids[rng() % cat.asset_ids.size()], 1.0f - static_cast<float>(i) / 5000.0f});
    }
    const double ms = median_ms(11, [&]() -> long {
      auto loaded = catalogue::load_ranked_assets(cat.sqlite_path, hits, "siglip2_base");
      return loaded.ok() ? static_cast<long>(loaded->size()) : -1;
    }, rows);
    std::printf("load_ranked_assets with 5,000 hits:   %8.2f ms  cpu %7.2f ms  (%ld rows)\n", ms, g_last_cpu_ms, rows);
    // A semantic search loads one page of its hits at a time.
    const std::vector<RankedHit> page(hits.begin(), hits.begin() + 60);
    const double page_ms = median_ms(31, [&]() -> long {
      auto loaded = catalogue::load_ranked_assets(cat.sqlite_path, page, "siglip2_base");
      return loaded.ok() ? static_cast<long>(loaded->size()) : -1;
    }, rows);
    std::printf("load_ranked_assets with 60 hits:      %8.2f ms  cpu %7.2f ms  (%ld rows)\n", page_ms, g_last_cpu_ms,
                rows);
  }

  bool pass = true;
  std::string figure;
  std::string goal_text;
  for (const auto& g : goals) {
    char part[160];
    std::snprintf(part, sizeof part, "%s%s %.2f %s", figure.empty() ? "" : ", ", g.label.c_str(), g.value, g.unit);
    figure += part;
    std::snprintf(part, sizeof part, "%s%s%.1f", goal_text.empty() ? "" : "/", g.unit[0] == 'x' ? "<=" : "<",
                  g.goal);
    goal_text += part;
    if (g.unit[0] == 'x' ? !(g.value <= g.goal) : !(g.value < g.goal)) pass = false;
  }
  std::printf("keyword_search: %s at %d assets (goal %s, cpu) %s\n", figure.c_str(), count, goal_text.c_str(),
              pass ? "PASS" : "MISS");
  return 0;
}
