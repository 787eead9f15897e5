// Keyword search benchmark: builds a catalogue of 100,000 visible assets with
// realistic names and paths in a temporary directory, then times the keyword
// search (rare term, common term, three terms, short common prefixes), the
// first listing page and the loading of 5,000 ranked hits. Prints medians and
// ends with the one-line verdict scripts/bench expects.
//
// What bounds the figures (measured here at 100,000 assets): bm25 itself.
// FTS5's bm25 counts, once per query, every row that matches each phrase
// (about 5 ms for three common prefix terms), and then reads each matching
// row's column sizes and positions (about 1.5 us a row), so a one-letter
// prefix matching most rows costs 100-200 ms before any join. The search
// joins only the rows that can reach the page, and the listing reads the
// newest assets straight from idx_assets_status_last_seen, so neither adds
// much; the fallback's LIKE scan has to test every visible row. A three-term
// query pays about 0.7 ms to open the connection, 3-4 ms in FTS5 (of which
// bm25's per-phrase row counts over ~26,000 prefix matches take about 2 ms)
// and about 3 ms to join the ~110 rows of its first score groups through a
// page cache that starts empty with every connection; the same query on a
// warm connection takes about 4 ms in all. The ranked loading's figures are
// its joins of random assets, also through a cold page cache.
// Wall and CPU time are both printed: on a busy machine they part.
//
// Usage: bench_keyword_search [asset count]   (default 100000)
//        QV_BENCH_KEEP=1 keeps the generated catalogue for inspection.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/asset_listing.h"
#include "catalogue/connection.h"
#include "catalogue/keyword_search.h"
#include "catalogue/query.h"
#include "catalogue/scan_indexes.h"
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
  auto search_row = catalogue::Statement::prepare(*conn,
      "INSERT INTO asset_search (asset_id, file_name, path, tags) VALUES (?1, ?2, ?3, ?4)");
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
    const std::string tags = "discovered " + extension;
    if (!run(*asset, {id, name, extension, static_cast<std::int64_t>(100000 + rng() % 9000000), seen}) ||
        !run(*location, {"location-" + std::to_string(i), id, "library-" + std::to_string(library), path, seen}) ||
        (i % 10 != 0 && !run(*thumbnail, {id, "/thumbs/" + id + ".jpg"})) ||
        !run(*search_row, {id, name, path, tags})) {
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

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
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
  if (!build_catalogue(cat, count)) {
    std::fprintf(stderr, "could not build the catalogue\n");
    return 1;
  }
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("catalogue: %d visible assets built in %.1f s; load average %.1f on %u cores\n", count,
              std::chrono::duration<double>(Clock::now() - build_start).count(), load[0],
              std::thread::hardware_concurrency());

  auto keyword = [&](const std::string& query) {
    return [&cat, query]() -> long {
      auto found = catalogue::search_assets_by_keyword(cat.sqlite_path, query, std::nullopt, std::nullopt);
      return found.ok() ? static_cast<long>(found->size()) : -1;
    };
  };
  auto matches = [&](const std::string& expression) {
    auto conn = catalogue::open_connection(cat.sqlite_path);
    auto n = catalogue::query_value<std::int64_t>(*conn, "SELECT count(*) FROM asset_search WHERE asset_search MATCH ?1",
                                                  {expression});
    return n.ok() ? static_cast<long>(*n) : -1L;
  };

  long rows = 0;
  struct Figure {
    const char* label;
    double ms;
    double goal;
  };
  std::vector<Figure> goals;
  auto report = [&](const char* label, const std::string& query, int runs, double goal) {
    const double ms = median_ms(runs, keyword(query), rows);
    std::printf("  %-34s %8.2f ms  cpu %7.2f ms  (%ld rows, %ld index matches)\n", label, ms, g_last_cpu_ms, rows,
                matches(catalogue::build_match_expression(catalogue::normalize_keyword_query(query))));
    if (goal > 0) goals.push_back({label, ms, goal});
    return ms;
  };

  std::printf("search_assets_by_keyword, median (default page of 60):\n");
  report("rare term \"zebrawood\"", kRareTerm, 31, 5);
  report("common term \"oak\"", "oak", 11, 0);
  report("3 terms \"walnut dining table\"", "walnut dining table", 31, 5);
  double worst_prefix = 0;
  const char* worst_label = "";
  for (const char* prefix : {"c", "s", "b", "ch", "te"}) {
    const std::string label = std::string("common prefix \"") + prefix + "\"";
    const double ms = report(label.c_str(), prefix, 7, 0);
    if (ms > worst_prefix) {
      worst_prefix = ms;
      worst_label = prefix;
    }
  }
  goals.push_back({"worst common prefix", worst_prefix, 150});
  report("fallback scan \"ood ch\" (LIKE)", "ood ch", 7, 0);

  {
    auto conn = catalogue::open_connection(cat.sqlite_path);
    const double ms = median_ms(31, [&]() -> long {
      auto listed = catalogue::list_assets(*conn, 60, 0, std::nullopt);
      return listed.ok() ? static_cast<long>(listed->size()) : -1;
    }, rows);
    std::printf("list_assets first page of 60:         %8.2f ms  cpu %7.2f ms  (%ld rows)\n", ms, g_last_cpu_ms, rows);
    goals.push_back({"list_assets", ms, 5});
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
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.2f ms", figure.empty() ? "" : ", ", g.label, g.ms);
    figure += part;
    std::snprintf(part, sizeof part, "%s<%.0f", goal_text.empty() ? "" : "/", g.goal);
    goal_text += part;
    if (!(g.ms < g.goal)) pass = false;
  }
  std::printf("(worst prefix was \"%s\")\n", worst_label);
  std::printf("keyword_search: %s (goal %s ms) %s\n", figure.c_str(), goal_text.c_str(), pass ? "PASS" : "MISS");
  return 0;
}
