// bench_search: what the user waits for. A catalogue of 100,000 visible
// assets with their keyword rows and one 768-d image vector each (the tiny
// colour model installed as the profile's model, so the image search encodes
// for real), then, over 200 queries each, p50 and p99 of:
//   keyword hit         search_text that the keyword phase answers;
//   keyword miss+semantic  search_text (default mode) whose keyword page is
//                       empty (the FTS query finds nothing, and the name
//                       fallback finds nothing through the file-name trigrams
//                       start-up prepares, as the bench does) and whose query
//                       vector is in the query cache: vector search, ranked
//                       loading of 60 assets;
//   semanticOnly (cached)  the same query as the page's second request sends
//                       it: no keyword phase;
//   image               search_image of a picture: encode, vector search
//                       (limit 60), ranked loading, ordering;
//   raw vector search   VectorStore::search of the same store, limit 60, the
//                       figure bench_vector_search reports as "warm";
// each search sent to the command dispatcher as the page sends it (JSON
// arguments, the answer as JSON text from the blocking pool), one at a time.
//
// Goal: the keyword miss falling through to semantic, p50 <= 1.5 x raw p50 +
// 10 ms (the verdict line); the semanticOnly figure is printed beside it.
//
//   scripts/bench search [asset count]   (default 100000; data kept under
//                                         build/release/bench-data/search)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/blocking_pool.h"
#include "app/dispatcher.h"
#include "catalogue/connection.h"
#include "catalogue/query.h"
#include "catalogue/scan_indexes.h"
#include "catalogue/startup.h"
#include "catalogue/transaction.h"
#include "core/ids.h"
#include "media/jpeg_encoder.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

constexpr const char* kProfile = "bench_profile";
constexpr const char* kVersion = "1";
constexpr std::size_t kDim = 768;
constexpr int kQueries = 200;

ModelProfile bench_profile() {
  ModelProfile profile;
  profile.id = kProfile;
  profile.provider_type = "local_onnx";
  profile.model_name = "tiny colour model";
  profile.model_version = kVersion;
  profile.display_name = kProfile;
  profile.modalities = {"image", "text"};
  profile.embedding_dim = kDim;
  profile.status = "active";
  return profile;
}

std::vector<float> random_unit_vector(std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  double norm = 0;
  for (float& x : v) {
    x = normal(rng);
    norm += static_cast<double>(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

std::string asset_id(int i) { return "asset-" + std::to_string(i); }

bool build(const std::filesystem::path& dir, int count, DatabaseStatus& status) {
  const std::filesystem::path stamp = dir / "complete";
  const std::string wanted = std::to_string(count);
  {
    std::ifstream in(stamp);
    std::string have;
    std::getline(in, have);
    auto opened = catalogue::open_catalogue(dir / "data");
    if (have == wanted && opened.ok()) {
      status = std::move(opened).value();
      return true;
    }
  }
  std::filesystem::remove_all(dir);
  std::printf("generating %d assets in %s ...\n", count, dir.c_str());
  auto opened = catalogue::open_catalogue(dir / "data");
  if (!opened.ok()) {
    std::fprintf(stderr, "open_catalogue: %s\n", opened.error().c_str());
    return false;
  }
  status = std::move(opened).value();
  auto conn = catalogue::open_connection(status.sqlite_path);
  if (!conn.ok()) return false;
  auto tx = catalogue::Transaction::begin(*conn);
  if (!tx.ok()) return false;
  if (!catalogue::execute(*conn,
                          "INSERT INTO libraries (id, name, root_path, status, created_at, updated_at)"
                          " VALUES ('library-0', 'Projects', '/home/studio/Projects', 'active',"
                          " '2024-01-01 00:00:00', '2024-01-01 00:00:00')",
                          {})
           .ok()) {
    return false;
  }
  auto asset = catalogue::Statement::prepare(*conn,
      "INSERT INTO assets (id, file_name, extension, first_seen_at, last_seen_at, status)"
      " VALUES (?1, ?2, 'jpg', ?3, ?3, 'discovered')");
  auto location = catalogue::Statement::prepare(*conn,
      "INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, last_seen_at)"
      " VALUES (?1, ?2, 'library-0', ?3, 1, ?4, ?4)");
  auto search_row = catalogue::Statement::prepare(*conn,
      "INSERT INTO asset_search (asset_id, file_name, path, tags) VALUES (?1, ?2, ?3, 'discovered jpg')");
  if (!asset.ok() || !location.ok() || !search_row.ok()) return false;
  const char* words[] = {"oak", "walnut", "marble", "linen", "velvet", "brass", "rattan", "terrazzo"};
  const char* objects[] = {"chair", "lamp", "rug", "table", "sofa", "tile"};
  auto run = [](catalogue::Statement& stmt, catalogue::Params params) {
    const bool ok = stmt.bind_all(params).ok() && stmt.run_to_end().ok();
    stmt.reset();
    return ok;
  };
  std::mt19937_64 rng(20261217);
  vectors::VectorStore store(status.vector_store_dir);
  std::vector<vectors::VectorRecord> batch;
  for (int i = 0; i < count; ++i) {
    const std::string id = asset_id(i);
    const std::string name =
        std::string(words[rng() % 8]) + " " + objects[rng() % 6] + " " + std::to_string(i) + ".jpg";
    const std::string path = "/home/studio/Projects/Job " + std::to_string(i % 97) + "/" + name;
    char seen[32];
    std::snprintf(seen, sizeof seen, "2024-%02d-%02d %02d:%02d:00", 1 + i / 44640 % 12, 1 + i / 1440 % 28,
                  i / 60 % 24, i % 60);
    if (!run(*asset, {id, name, std::string(seen)}) ||
        !run(*location, {"location-" + std::to_string(i), id, path, std::string(seen)}) ||
        !run(*search_row, {id, name, path})) {
      std::fprintf(stderr, "insert failed at %d: %s\n", i, conn->error_message().c_str());
      return false;
    }
    batch.push_back({id + ":" + kProfile + ":" + kVersion + ":image", id, kProfile, kVersion, "image", kDim,
                     random_unit_vector(rng)});
    if (batch.size() == 512 || i + 1 == count) {
      auto appended = store.append(batch);
      if (!appended.ok()) {
        std::fprintf(stderr, "append: %s\n", appended.error().c_str());
        return false;
      }
      batch.clear();
    }
  }
  if (!tx->commit().ok()) return false;
  const std::filesystem::path model_dir = std::filesystem::path(status.models_dir) / sanitize_storage_id(kProfile);
  std::filesystem::create_directories(model_dir);
  std::filesystem::copy(QV_BENCH_MODEL_DIR, model_dir, std::filesystem::copy_options::recursive |
                                                          std::filesystem::copy_options::overwrite_existing);
  std::ofstream(stamp) << wanted << "\n";
  return true;
}

struct Figures {
  double p50 = 0, p99 = 0;
  std::size_t rows = 0;
};

Figures measure(const std::function<std::size_t(int)>& once) {
  once(-1);  // warm-up: first loads of caches and the model
  std::vector<double> ms;
  std::size_t rows = 0;
  for (int q = 0; q < kQueries; ++q) {
    const auto start = Clock::now();
    rows = once(q);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], rows};
}

void print(const char* label, const Figures& f) {
  std::printf("  %-22s p50 %8.2f ms   p99 %8.2f ms   (%zu results)\n", label, f.p50, f.p99, f.rows);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  DatabaseStatus status;
  const std::filesystem::path dir = std::filesystem::path(QV_BENCH_DATA_DIR) / std::to_string(count);
  if (count <= 0 || !build(dir, count, status)) return 1;
  {
    // What start-up does to every catalogue it opens: without the scan's
    // look-up structures the keyword fallback's name match reads every row,
    // which is not what a user's search costs.
    auto conn = catalogue::open_connection(status.sqlite_path);
    if (!conn.ok()) return 1;
    if (auto prepared = catalogue::prepare_scan_indexes(conn.value()); !prepared.ok()) {
      std::fprintf(stderr, "prepare_scan_indexes: %s\n", prepared.error().c_str());
      return 1;
    }
  }

  app::CommandContext context;
  context.state = std::make_shared<state::AppState>();
  auto updated = context.state->update([](AppStateData& data) {
    data.model_profiles.push_back(bench_profile());
    data.selected_default_profile_id = kProfile;
    for (auto& route : data.scenario_routes) {
      if (route.scenario == "default_image_search") route.primary_profile = kProfile;
    }
  });
  if (!updated.ok()) return 1;
  context.database_status = std::make_shared<state::RegisteredDatabaseStatus>();
  if (!context.database_status->register_status(status).ok()) return 1;
  context.search = std::make_shared<app::SearchServices>();
  app::SearchServices& services = *context.search;
  services.runners = std::make_shared<embedding::RunnerCache>();
  services.vector_store = std::make_shared<vectors::VectorStore>(status.vector_store_dir);
  services.activity = std::make_shared<indexing::SearchActivity>();
  app::BlockingPool pool(2);
  app::Dispatcher dispatcher(app::CommandTable::standard(), context, pool);

  // The semantic query's vector as an earlier search left it in the cache.
  const std::string semantic_query = "sunlit reading corner";
  std::mt19937_64 rng(7);
  services.query_cache->insert(app::query_embedding_key(kProfile, kVersion, "cpu", semantic_query),
                               random_unit_vector(rng));
  const std::filesystem::path picture = dir / "query.jpg";
  media::Rgb8Image image{64, 48, std::vector<std::uint8_t>(64 * 48 * 3)};
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 7);
  if (!media::write_jpeg_file(picture, image, {}).ok()) return 1;

  bool failed = false;
  // Sends one command and waits for its answer; the number of results.
  auto send = [&](const std::string& name, const std::string& arguments) -> std::size_t {
    std::promise<Result<std::string>> answered;
    auto answer = answered.get_future();
    dispatcher.handle_command(name, arguments,
                              [&answered](Result<std::string> result) { answered.set_value(std::move(result)); });
    Result<std::string> result = answer.get();
    if (!result.ok()) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), result.error().c_str());
      failed = true;
      return 0;
    }
    std::size_t results = 0;
    for (std::size_t at = result->find("\"id\":"); at != std::string::npos; at = result->find("\"id\":", at + 1)) {
      ++results;
    }
    return results;
  };
  const std::string filters = R"("filters":{"kinds":[],"tags":[]})";
  // The page numbers every search; a number below the highest would answer
  // nothing.
  std::uint64_t request_id = 0;
  auto text_search = [&](const std::string& query, const std::string& mode) {
    return [&, query, mode](int) -> std::size_t {
      const std::string options = R"({"allowCloudRerank":false,"requestId":)" + std::to_string(++request_id) +
                                  (mode.empty() ? "" : R"(,"semanticMode":")" + mode + "\"") + "}";
      return send("search_text", R"({"query":")" + query + "\"," + filters + R"(,"limit":60,"options":)" +
                                     options + "}");
    };
  };
  std::printf("search at %d assets, %zu-d vectors, %d queries each, through the dispatcher\n", count, kDim,
              kQueries);
  const Figures keyword = measure(text_search("marble chair", "lexical"));
  print("keyword hit", keyword);
  const Figures semantic = measure(text_search(semantic_query, ""));
  print("keyword miss+semantic", semantic);
  const Figures semantic_only = measure(text_search(semantic_query, "semanticOnly"));
  print("semanticOnly (cached)", semantic_only);
  const Figures image_search = measure([&](int) -> std::size_t {
    return send("search_image", R"({"imagePath":")" + picture.string() + "\"," + filters +
                                    R"(,"limit":60,"options":{"scenario":"default_image_search",)"
                                    R"("allowCloudRerank":false}})");
  });
  print("image", image_search);
  const std::vector<float> raw_vector = random_unit_vector(rng);
  const Figures raw = measure([&](int) -> std::size_t {
    vectors::VectorQuery query{kProfile, "image", raw_vector, std::string(kVersion), 60};
    auto hits = services.vector_store->search(query);
    return hits.ok() ? hits->size() : 0;
  });
  print("raw vector search", raw);
  if (failed || semantic.rows == 0) {
    std::printf("search: failed (goal semantic p50 <= 1.5 x raw + 10 ms) MISS\n");
    return 1;
  }
  const double goal = 1.5 * raw.p50 + 10.0;
  std::printf("  keyword miss+semantic / raw p50: %.2fx;  semanticOnly / raw p50: %.2fx\n", semantic.p50 / raw.p50,
              semantic_only.p50 / raw.p50);
  std::printf("search: %.2f ms semantic p50 (goal <= %.2f ms = 1.5 x %.2f raw + 10) %s\n", semantic.p50, goal,
              raw.p50, semantic.p50 <= goal ? "PASS" : "MISS");
  return 0;
}
