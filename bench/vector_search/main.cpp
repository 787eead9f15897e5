// bench_vector_search: the vector store's cold load, warm query and memory,
// compared with the memory-bandwidth floor, numpy (matrix @ q + argpartition)
// and FAISS IndexFlatIP over the same vectors in the same run.
//
//   scripts/bench vector_search [--skip-million] [--queries N] [--data DIR]
//
// For each size (100,000 x 768, the goal case; 100,000 x 512; 1,000,000 x 768)
// the parent process writes the store with VectorStore::append (batches of
// 512 records, like the embedding run) plus the same vectors as a raw f32
// matrix for the peers, once, and keeps them for later runs. A fresh child
// process then measures, so the caches start empty and the resident-memory
// figure is not blurred by the generator's heap:
//   cold   the first VectorStore::search: list, read, parse (files in parallel),
//          merge and rank; reported as NDJSON MB/s;
//   warm   median VectorStore::search over the queries, limit 60, all cores and
//          one core (the two must give identical answers);
//   memory resident growth of the child over the cold search, and its peak
//          resident size (VmHWM), against the raw float bytes.
// The parent then times the memory-bandwidth floor (memory_floor.h): a plain
// read of as many floats as the store holds, on every core. Then the peers run
// single-threaded (OMP_NUM_THREADS=1 ...) and with every core; FAISS searches
// one query per call and, separately, all queries in one call. Every query's
// ranked ids are checked against numpy's (answer_check.h).
// The last line is the verdict of the goal case: the warm all-core query as a
// multiple of the floor, which no search can beat. As other work on a shared
// machine moves both figures, the child times each query beside a floor read
// of its own and the verdict takes the median of those ratios.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "answer_check.h"
#include "vectors/parallel_work.h"
#include "vectors/vector_listing.h"
#include "vectors/vector_store.h"
#include "memory_floor.h"

extern char** environ;

namespace {

constexpr std::uint64_t kSeed = 0x5eed5eed;
constexpr std::uint64_t kLimit = 60;
constexpr const char* kProfile = "siglip2_base";
constexpr const char* kVersion = "base-patch16-224";
// From 20 queries on, FAISS scores a batch with BLAS sgemm rather than one
// query per thread; the default stays above that so its batch figure is its best.
constexpr std::size_t kDefaultQueries = 32;
constexpr double kFloorGoal = 1.3;

struct Size {
  std::size_t records;
  std::size_t dim;
};

// splitmix64: a cheap, seedable source so every row is reproducible alone.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A unit-length vector of roughly normal components (Box-Muller).
std::vector<float> random_unit_vector(std::uint64_t key, std::size_t dim) {
  std::vector<float> v(dim);
  std::uint64_t state = mix(key);
  double norm = 0;
  for (std::size_t i = 0; i < dim; ++i) {
    state = mix(state);
    const double u1 = (static_cast<double>(state >> 11) + 1.0) / 9007199254740993.0;
    state = mix(state);
    const double u2 = static_cast<double>(state >> 11) / 9007199254740992.0;
    const double x = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    v[i] = static_cast<float>(x);
    norm += x * x;
  }
  const float scale = static_cast<float>(1.0 / std::sqrt(norm));
  for (float& x : v) x *= scale;
  return v;
}

std::string size_name(const Size& size) { return std::to_string(size.records) + "x" + std::to_string(size.dim); }

bool write_floats(const std::filesystem::path& path, const std::vector<float>& floats, std::size_t offset_floats) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) return false;
  out.seekp(static_cast<std::streamoff>(offset_floats * sizeof(float)));
  out.write(reinterpret_cast<const char*>(floats.data()), static_cast<std::streamsize>(floats.size() * sizeof(float)));
  return static_cast<bool>(out);
}

// Writes the store, the matrix and the queries once; a stamp marks a complete set.
bool ensure_data(const std::filesystem::path& dir, const Size& size, std::size_t queries) {
  const std::filesystem::path stamp = dir / "complete";
  const std::string wanted = size_name(size) + " " + std::to_string(kSeed) + " q" + std::to_string(queries);
  {
    std::ifstream in(stamp);
    std::string have;
    std::getline(in, have);
    if (have == wanted) return true;
  }
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::cout << "generating " << size_name(size) << " in " << dir << " ..." << std::endl;
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path matrix = dir / "matrix.f32";
  std::ofstream(matrix, std::ios::binary).close();
  std::filesystem::resize_file(matrix, size.records * size.dim * sizeof(float));

  constexpr std::size_t kBatch = 512;
  const std::size_t batches = (size.records + kBatch - 1) / kBatch;
  std::atomic<bool> ok{true};
  qv::vectors::VectorStore vectors(dir / "vectors");
  qv::vectors::run_parallel(batches, 0, [&](std::size_t b) {
    std::vector<qv::vectors::VectorRecord> records;
    std::vector<float> rows;
    const std::size_t first = b * kBatch;
    const std::size_t end = std::min(size.records, first + kBatch);
    for (std::size_t i = first; i < end; ++i) {
      qv::vectors::VectorRecord r;
      r.asset_id = "asset-" + std::to_string(i);
      r.vector_store_id = "vec-" + std::to_string(i);
      r.model_profile_id = kProfile;
      r.model_version = kVersion;
      r.modality = "image";
      r.embedding_dim = size.dim;
      r.vector = random_unit_vector(kSeed ^ (i * 0x100000001b3ULL), size.dim);
      rows.insert(rows.end(), r.vector.begin(), r.vector.end());
      records.push_back(std::move(r));
    }
    auto written = vectors.append(records);
    if (!written.ok()) {
      std::cerr << "append failed: " << written.error() << "\n";
      ok = false;
    }
    if (!write_floats(matrix, rows, first * size.dim)) ok = false;
  });
  std::vector<float> query_floats;
  for (std::size_t q = 0; q < queries; ++q) {
    auto v = random_unit_vector(~kSeed ^ (q * 7919), size.dim);
    query_floats.insert(query_floats.end(), v.begin(), v.end());
  }
  std::ofstream(dir / "queries.f32", std::ios::binary)
      .write(reinterpret_cast<const char*>(query_floats.data()),
             static_cast<std::streamsize>(query_floats.size() * sizeof(float)));
  if (!ok) return false;
  std::ofstream(stamp) << wanted << "\n";
  std::cout << "  written in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s" << std::endl;
  return true;
}

std::vector<std::vector<float>> read_queries(const std::filesystem::path& path, std::size_t dim) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::vector<float>> out;
  std::vector<float> q(dim);
  while (in.read(reinterpret_cast<char*>(q.data()), static_cast<std::streamsize>(dim * sizeof(float)))) out.push_back(q);
  return out;
}

std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A "VmHWM:   123 kB" style line of /proc/self/status, in bytes.
std::size_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs argv with extra environment entries; returns its standard output.
std::string run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> env_strings = extra_env;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  std::vector<char*> env, args;
  for (auto& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    int status;
    waitpid(pid, &status, 0);
  }
  close(pipe_fds[0]);
  return out;
}

// Very small reader for the flat "key value" lines the child prints and the
// numbers in the peers' JSON.
double number_after(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + key.size(), nullptr);
}

// The ids of one "[1, 2, 3]" list starting at `p`; leaves `p` after its ']'.
std::vector<long> parse_id_list(const char*& p) {
  std::vector<long> ids;
  while (*p != '\0' && *p != '[') ++p;
  if (*p == '[') ++p;
  while (*p != '\0' && *p != ']') {
    if (*p >= '0' && *p <= '9') {
      char* end;
      ids.push_back(std::strtol(p, &end, 10));
      p = end;
    } else {
      ++p;
    }
  }
  if (*p == ']') ++p;
  return ids;
}

// The lists of a JSON list of id lists ("key": [[1, 2], [3]]).
std::vector<std::vector<long>> id_lists_after(const std::string& text, const std::string& key) {
  std::vector<std::vector<long>> lists;
  const auto at = text.find(key);
  if (at == std::string::npos) return lists;
  const char* p = text.c_str() + at + key.size();
  while (*p == ' ') ++p;
  if (*p != '[') return lists;
  ++p;
  for (;;) {
    while (*p == ' ' || *p == ',') ++p;
    if (*p != '[') break;
    lists.push_back(parse_id_list(p));
  }
  return lists;
}

// The child's "answer Q id,id,..." lines, in query order.
std::vector<std::vector<long>> child_answers(const std::string& text) {
  std::vector<std::vector<long>> answers;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("answer ", 0) != 0) continue;
    const char* p = line.c_str() + line.find('[');
    answers.push_back(parse_id_list(p));
  }
  return answers;
}

std::string json_text_after(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return "unknown";
  const auto end = text.find('"', at + key.size());
  return text.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

// Child: measures one prepared store in a fresh process.
int measure(const std::filesystem::path& dir, const Size& size) {
  const std::filesystem::path store = dir / "vectors";
  const auto queries = read_queries(dir / "queries.f32", size.dim);
  if (queries.empty()) return 1;
  auto files = qv::vectors::list_vector_files(store / kProfile / kVersion, "image", size.dim);
  if (!files.ok()) return 1;
  std::uint64_t ndjson_bytes = 0;
  for (const auto& f : *files) ndjson_bytes += std::filesystem::file_size(f);

  qv::vectors::VectorStore vectors(store);
  auto query = [&](const std::vector<float>& v, std::size_t threads) {
    return vectors.search(qv::vectors::VectorQuery{kProfile, "image", v, std::string(kVersion), kLimit},
                          qv::vectors::VectorSearchOptions{threads});
  };
  const std::size_t rss_before = resident_bytes();
  auto start = std::chrono::steady_clock::now();
  auto cold = query(queries[0], 0);
  const double cold_ms = ms_since(start);
  if (!cold.ok()) {
    std::cerr << "search failed: " << cold.error() << "\n";
    return 1;
  }
  const std::size_t rss_after = resident_bytes();

  using Hits = std::vector<qv::vectors::VectorSearchHit>;
  auto median_query_ms = [&](std::size_t threads, std::vector<Hits>& answers) {
    std::vector<double> times;
    (void)query(queries[0], threads);
    for (const auto& q : queries) {
      auto t = std::chrono::steady_clock::now();
      auto hits = query(q, threads);
      times.push_back(ms_since(t));
      if (!hits.ok() || hits->size() != kLimit) return -1.0;
      answers.push_back(std::move(hits).value());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  std::vector<Hits> all_cores, one_core;
  const double warm_mt = median_query_ms(0, all_cores);
  const double warm_st = median_query_ms(1, one_core);
  const std::size_t peak = status_bytes("VmHWM");
  std::size_t thread_disagreements = 0;
  for (std::size_t q = 0; q < std::min(all_cores.size(), one_core.size()); ++q) {
    if (all_cores[q] != one_core[q]) ++thread_disagreements;
  }

  // The verdict's ratio: each query beside a floor read made right after it,
  // so a burst of other work on the machine moves both sides of a ratio
  // together. After the peak was read, as the floor's buffer is as large as
  // the store's floats.
  std::vector<double> ratios;
  {
    qv::bench::FloorReader floor(size.records * size.dim, qv::vectors::available_processors());
    (void)floor.read_ms();
    for (const auto& q : queries) {
      auto t = std::chrono::steady_clock::now();
      (void)query(q, 0);
      const double ours_ms = ms_since(t);
      ratios.push_back(ours_ms / floor.read_ms());
    }
  }
  std::sort(ratios.begin(), ratios.end());

  std::cout << "floor_ratio " << ratios[ratios.size() / 2] << "\nndjson_bytes " << ndjson_bytes << "\ncold_ms " << cold_ms << "\nwarm_mt_ms " << warm_mt
            << "\nwarm_st_ms " << warm_st << "\nrss_start " << rss_before << "\nrss_growth " << (rss_after - rss_before)
            << "\nrss_peak " << peak << "\nthread_disagreements " << thread_disagreements << "\n";
  for (std::size_t q = 0; q < all_cores.size(); ++q) {
    std::cout << "answer " << q << " [";
    for (const auto& hit : all_cores[q]) std::cout << hit.asset_id.substr(6) << ",";
    std::cout << "]\n";
  }
  return 0;
}

struct Verdict {
  bool measured = false;
  double floor_ratio = 0;
  std::string other_goals;  // the earlier targets, reported beside the verdict
};

Verdict report(const std::filesystem::path& dir, const Size& size, std::size_t processors) {
  Verdict verdict;
  // Every all-core figure, ours, the floor's and the peers', suffers when other
  // work shares the processors; the load average says how far to trust them.
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  const std::string child = run_capture(
      {"/proc/self/exe", "--measure", dir.string(), std::to_string(size.records), std::to_string(size.dim)}, {});
  if (child.find("warm_st_ms") == std::string::npos) {
    std::cout << size_name(size) << ": measurement failed\n" << child;
    return verdict;
  }
  const double bytes = number_after(child, "ndjson_bytes ");
  const double cold_ms = number_after(child, "cold_ms ");
  const double warm_mt = number_after(child, "warm_mt_ms ");
  const double warm_st = number_after(child, "warm_st_ms ");
  const double rss_start = number_after(child, "rss_start ");
  const double rss = number_after(child, "rss_growth ");
  const double peak = number_after(child, "rss_peak ");
  const double thread_disagreements = number_after(child, "thread_disagreements ");
  const double paired_ratio = number_after(child, "floor_ratio ");
  const std::size_t floats = size.records * size.dim;
  const double raw = static_cast<double>(floats * sizeof(float));

  const qv::bench::MemoryFloor floor = qv::bench::measure_memory_floor(floats, processors, 31);
  // One core's floor too: beside ours on one core it shows the scoring loop's
  // own efficiency, which other work on the machine disturbs far less.
  const qv::bench::MemoryFloor floor_one = qv::bench::measure_memory_floor(floats, 1, 7);

  const std::vector<std::string> peer_args = {"/usr/bin/python3", QV_BENCH_PEERS_SCRIPT, (dir / "matrix.f32").string(),
                                              (dir / "queries.f32").string(), std::to_string(size.records),
                                              std::to_string(size.dim), std::to_string(kLimit)};
  const std::string single = run_capture(
      peer_args, {"OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1", "MKL_NUM_THREADS=1", "GOTO_NUM_THREADS=1"});
  const std::string multi = run_capture(peer_args, {});
  const double numpy_st = number_after(single, "\"numpy_ms\": ");
  const double faiss_st = number_after(single, "\"faiss_ms\": ");
  const double faiss_batch_st = number_after(single, "\"faiss_batch_ms\": ");
  const double numpy_mt = number_after(multi, "\"numpy_ms\": ");
  const double faiss_mt = number_after(multi, "\"faiss_ms\": ");
  const double faiss_batch_mt = number_after(multi, "\"faiss_batch_ms\": ");
  const double batch_size = number_after(multi, "\"faiss_batch_size\": ");

  const qv::bench::AnswerCheck check =
      qv::bench::check_answers(dir / "matrix.f32", size.dim, read_queries(dir / "queries.f32", size.dim),
                               child_answers(child), id_lists_after(single, "\"numpy_top\": "));

  const double mbps = bytes / 1e6 / (cold_ms / 1000.0);
  verdict.measured = paired_ratio > 0;
  verdict.floor_ratio = paired_ratio;
  std::printf("%s (%.0f MB of NDJSON, %.0f MB of floats, %zu processors, load average %s before)\n",
              size_name(size).c_str(), bytes / 1e6, raw / 1e6, processors, load.substr(0, load.find(' ')).c_str());
  std::printf("  cold search (list+read+parse+merge+rank): %.0f ms = %.0f MB/s\n", cold_ms, mbps);
  std::printf("  warm query, limit 60:  ours %.2f ms (all cores), %.2f ms (1 core)\n", warm_mt, warm_st);
  std::printf("  memory-bandwidth floor (read %.0f MB of floats, %zu threads): %.2f ms = %.1f GB/s\n", raw / 1e6,
              processors, floor.median_ms, floor.gigabytes_per_second);
  std::printf("  memory-bandwidth floor on 1 thread: %.2f ms = %.1f GB/s\n", floor_one.median_ms,
              floor_one.gigabytes_per_second);
  std::printf("  ours(all) / floor(all): %.2fx of these medians; %.2fx as the median of per-query ratios, each "
              "query timed beside a floor read\n",
              warm_mt / floor.median_ms, paired_ratio);
  std::printf("  ours(1 core) / floor(1 thread): %.2fx\n", warm_st / floor_one.median_ms);
  std::printf("  peers' BLAS: %s\n", json_text_after(single, "\"blas\": \"").c_str());
  std::printf("  numpy matrix@q+argpartition: %.2f ms (1 thread), %.2f ms (all)\n", numpy_st, numpy_mt);
  if (faiss_st > 0) {
    std::printf("  FAISS IndexFlatIP, 1 query per call:     %.2f ms (1 thread), %.2f ms (all)\n", faiss_st, faiss_mt);
    std::printf("  FAISS IndexFlatIP, %.0f queries per call: %.2f ms per query (1 thread), %.2f ms (all)\n", batch_size,
                faiss_batch_st, faiss_batch_mt);
  } else {
    std::printf("  FAISS unavailable: %s\n", single.c_str());
  }
  std::printf("  ratios: ours(all)/numpy(1t) %.2fx, ours(all)/numpy(all) %.2fx, ours(1t)/numpy(1t) %.2fx\n",
              warm_mt / numpy_st, warm_mt / numpy_mt, warm_st / numpy_st);
  if (faiss_st > 0) {
    std::printf("          ours(all)/faiss(all) %.2fx, ours(all)/faiss-batch(all, per query) %.2fx\n",
                warm_mt / faiss_mt, warm_mt / std::min(faiss_batch_mt, faiss_batch_st));
  }
  std::printf("  memory: resident growth %.0f MB = %.3fx the raw floats; peak resident (VmHWM) %.0f MB = %.3fx "
              "(%.0f MB before the first search)\n",
              rss / 1e6, rss / raw, peak / 1e6, peak / raw, rss_start / 1e6);
  if (!check.error.empty()) {
    std::printf("  answers vs numpy: could not check (%s)\n", check.error.c_str());
  } else {
    std::printf("  answers vs numpy, all %zu queries x top %llu: %zu of %zu ranks the same id; %zu equal-score ties "
                "ordered differently (widest exact gap %.2g); %zu mismatches; %zu short answers\n",
                check.queries, static_cast<unsigned long long>(kLimit), check.same, check.ranks, check.ties,
                check.widest_tie, check.mismatches, check.short_answers);
  }
  std::printf("  answers all cores vs 1 core: %.0f of %zu queries differ\n", thread_disagreements, check.queries);

  auto met = [](bool yes) { return yes ? "met" : "missed"; };
  char other[320];
  std::snprintf(other, sizeof other,
                "warm <= 1.0x numpy-1t %s (%.2fx), <= 1.5x faiss-mt %s (%.2fx), cold >= 300 MB/s %s (%.0f), "
                "memory growth <= 1.3x %s (%.2fx)",
                met(numpy_st > 0 && warm_mt <= numpy_st), warm_mt / numpy_st,
                met(faiss_mt > 0 && warm_mt <= 1.5 * faiss_mt), warm_mt / faiss_mt, met(mbps >= 300.0), mbps,
                met(rss <= 1.3 * raw), rss / raw);
  verdict.other_goals = other;
  return verdict;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path data = QV_BENCH_DATA_DIR;
  bool million = true;
  std::size_t queries = kDefaultQueries;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--measure" && i + 3 < argc) {
      return measure(argv[i + 1], Size{std::stoul(argv[i + 2]), std::stoul(argv[i + 3])});
    } else if (arg == "--skip-million") {
      million = false;
    } else if (arg == "--queries" && i + 1 < argc) {
      queries = std::max<std::size_t>(1, std::stoul(argv[++i]));
    } else if (arg == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else {
      std::cerr << "usage: bench_vector_search [--skip-million] [--queries N] [--data DIR]\n";
      return 2;
    }
  }
  std::vector<Size> sizes = {{100000, 768}, {100000, 512}};
  if (million) sizes.push_back({1000000, 768});
  const std::size_t processors = qv::vectors::available_processors();
  Verdict goal;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::filesystem::path dir = data / size_name(sizes[i]);
    if (!ensure_data(dir, sizes[i], queries)) {
      std::cout << "could not write the data for " << size_name(sizes[i]) << "\n";
      return 1;
    }
    Verdict v = report(dir, sizes[i], processors);
    if (i == 0) goal = v;
  }
  std::printf("goal case, other targets: %s\n", goal.other_goals.c_str());
  if (!goal.measured) {
    std::printf("vector_search: not measured (goal <= %.1fx of the memory-bandwidth floor) MISS\n", kFloorGoal);
    return 0;
  }
  std::printf("vector_search: %.2fx of the memory-bandwidth floor (goal <= %.1fx) %s\n", goal.floor_ratio, kFloorGoal,
              goal.floor_ratio <= kFloorGoal ? "PASS" : "MISS");
  return 0;
}
