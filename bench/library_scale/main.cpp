// bench_library_scale: what summarises a library, at 20,000 and 100,000
// assets. Each size gets (once; kept under build/.../bench-data/library_scale)
// a tree of small picture files in folders of 100 (libraries of 50,000, the
// scan's per-library limit), scanned as the application scans it, plus the
// rows a real library has beside: a ready thumbnail for 95% of the assets
// (0.5% failed), a ready embedding and a completed job for 90%, failed and
// queued embedding jobs for the rest, and scan error items, half resolved.
// Then, per size (median of 3 where cheap):
//   summary        load_indexing_summary on a configured connection
//   initial warm   the library state as the initial-state command reads it
//                  (AppState::refresh_library_state), asked a second time
//   initial after commit
//                  the same, asked right after another connection committed
//                  a change to one asset's location (every commit makes it
//                  count again)
//   errors_list    list_error_items, no limit (the first 100)
//   list page      the first page (60) of the library list
//   list last page the page (60) at the last offset, asked as the grid asks
//                  it: right after the page before it (ListingPositions)
//   list last page counted
//                  the same page counted from the start (SQL OFFSET, what a
//                  page costs when the catalogue changed since the page
//                  before it); no goal
//   rescan         scan_libraries over the unchanged tree, then its thumbnail
//                  stage as a scan pass runs it (candidates listed, nothing
//                  to make, the library state read again), with the bytes it
//                  wrote; beside it find -printf '%s %T@\n' over the same tree
//   grid pages     the grid's pages (120) through a command host kept open
//                  over the size's data folder, as the page asks for them:
//                  the first page (median of 3); jumps to 30,000, 60,000
//                  and the last page, each right after a file was added
//                  (so nothing read before is of use: a cold jump); jumps
//                  to 45,000, 15,000 and near the end, each right after a
//                  view was recorded; and the page after the one before it
//                  when a view was recorded or a file added between them.
//                  A file is added as a user adds one: a small picture
//                  copied into a folder of the first library's tree (once
//                  a scan of that library, started as the page starts
//                  indexing, has ended: the watcher then watches every
//                  folder), which the host's folder watcher rescans
//                  (untimed: the next page is asked once the host lists
//                  the file with its thumbnail); at the end the files are
//                  deleted, the watcher takes them out of the listing, and
//                  their rows left in the catalogue go once the host has
//                  ended
//   start to initial state / shutdown
//                  the command host (the tests' driver of the whole back end)
//                  over the size's data folder: from its launch to the
//                  answer of the first app_get_initial_state, then from the
//                  end of its input to its exit, ending as the closing window
//                  does (median of 3); and the shutdown once the scan that
//                  indexing_start begins has begun
//   first paint    the real program over the size's data folder, in its
//                  window under Xvfb driven by WebKitWebDriver
//                  (window_paint.py): from the program's launch to the
//                  page's first contentful paint, median of 3; beside it
//                  when the home screen appeared and whether the page ever
//                  showed its start-up time-out
//
//   scripts/bench library_scale [sizes...]   (default 20000 100000)
//
// Goals: initial state warm under 0.3 s and right after a commit under 0.1 s
// at 100,000; the last list page within 3x the first; every deep grid page
// within 3x the grid's first page or 20 ms, whichever is more; each figure at 100,000
// within 6x its figure at 20,000; the unchanged rescan with its thumbnail
// stage within 10x find. The last line is the verdict (a first paint that
// could not be measured is a miss).
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "catalogue/asset_listing.h"
#include "catalogue/listing_positions.h"
#include "catalogue/connection.h"
#include "catalogue/error_items.h"
#include "catalogue/indexing_summary.h"
#include "catalogue/query.h"
#include "catalogue/transaction.h"
#include "core/json_reader.h"
#include "indexing/thumbnail_stage.h"
#include "media/image.h"
#include "media/jpeg_encoder.h"
#include "state/app_state.h"
#include "vectors/vector_store.h"
#include "support/bench_library.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_library_scale: %s\n", what.c_str());
  std::exit(1);
}
template <typename T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error());
  return std::move(r).value();
}
void must(Status s, const char* what) {
  if (!s.ok()) die(std::string(what) + ": " + s.error());
}

constexpr int kFilesPerLibrary = 50000;

long long written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return 0;
}

double seconds(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median of three timed runs of `run`, each after an untimed `prepare`.
double median_of_3(const std::function<void()>& run, const std::function<void()>& prepare = {}) {
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    if (prepare) prepare();
    times.push_back(seconds(run));
  }
  std::sort(times.begin(), times.end());
  return times[1];
}

void make_tree(const fs::path& root, int files, int offset) {
  for (int made = 0; made < files; ++made) {
    const int n = offset + made;
    const fs::path folder = root / ("project-" + std::to_string(n / 1000)) / ("room-" + std::to_string(n / 100 % 10));
    if (made % 100 == 0) fs::create_directories(folder);
    const fs::path file = folder / ("photo-" + std::to_string(n) + ".jpg");
    std::ofstream(file) << std::string(static_cast<std::size_t>(1 + n % 64), 'x');
    // Photographs differ in size and time.
    struct utimbuf times {
      1600000000 + n, 1600000000 + n
    };
    ::utime(file.c_str(), &times);
  }
}

// find -printf '%s %T@\n' over `roots`, its output to /dev/null.
double find_seconds(const std::vector<SourceFolder>& libraries) {
  return median_of_3([&] {
    std::vector<std::string> args = {"find"};
    for (const auto& library : libraries) args.push_back(library.path);
    args.insert(args.end(), {"-type", "f", "-printf", "%s %T@\\n"});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) != 0) die("cannot start find");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
  });
}

std::vector<SourceFolder> libraries_of(catalogue::Connection& conn) {
  return must(catalogue::query_rows(conn, "SELECT id, name, root_path FROM libraries ORDER BY id", {},
                                    [](catalogue::Row& row) {
                                      SourceFolder folder;
                                      folder.id = row.get<std::string>(0);
                                      folder.name = row.get<std::string>(1);
                                      folder.path = row.get<std::string>(2);
                                      folder.selected = true;
                                      return folder;
                                    }),
              "libraries");
}

constexpr std::string_view kSideRows = R"sql(
INSERT INTO thumbnails (asset_id, thumb_path, width, height, status, generated_at, error)
  SELECT id, '/thumbs/' || id || '.jpg', 256, 192, CASE WHEN rowid % 200 = 0 THEN 'error' ELSE 'ready' END,
         datetime('now'), CASE WHEN rowid % 200 = 0 THEN 'decode failed' END FROM assets WHERE rowid % 20 <> 1;
INSERT INTO embeddings (id, asset_id, vector_store_id, provider_id, model_profile_id, model_name, model_version,
                        embedding_dim, modality, status, created_at)
  SELECT 'emb-' || a.id, a.id, 'vec-' || a.rowid, p.provider_id, p.id, p.model_name, p.model_version, 768, 'image',
         'ready', datetime('now') FROM assets a, (SELECT * FROM model_profiles ORDER BY id LIMIT 1) p
  WHERE a.rowid % 10 <> 3;
INSERT INTO index_jobs (id, asset_id, job_type, model_profile_id, priority, status, attempts, error, created_at,
                        updated_at)
  SELECT 'embedding:' || a.id || ':' || p.id || ':' || p.model_version || ':image', a.id, 'embedding_image', p.id, 0,
         CASE WHEN a.rowid % 10 <> 3 THEN 'completed' WHEN a.rowid % 100 = 3 THEN 'error' ELSE 'queued' END,
         CASE WHEN a.rowid % 100 = 3 THEN 3 ELSE 1 END, CASE WHEN a.rowid % 100 = 3 THEN 'model failed' END,
         datetime('now'), datetime('now') FROM assets a, (SELECT * FROM model_profiles ORDER BY id LIMIT 1) p;
INSERT INTO error_items (id, library_id, asset_id, path, stage, error_kind, message, status, attempts, created_at,
                         updated_at)
  SELECT 'error-' || l.id, l.library_id, NULL, l.path, 'thumbnail', 'read_error', 'could not read',
         CASE WHEN l.rowid % 2 THEN 'open' ELSE 'resolved' END, 1, datetime('now'), datetime('now')
  FROM asset_locations l WHERE l.rowid % 500 = 7;
)sql";

// The catalogue and tree of `assets` assets, made when missing.
fs::path prepared_library(int assets) {
  const fs::path base = fs::path(QV_BENCH_DATA_DIR) / std::to_string(assets);
  const fs::path db = base / "data" / catalogue::kCatalogueFileName;
  if (fs::exists(base / "ready")) return db;
  fs::remove_all(base);
  std::printf("preparing %d assets...\n", assets);
  std::fflush(stdout);
  must(bench::catalogue_with_library(base / "data", base / "tree-0", "library 0"), "catalogue");
  auto conn = must(catalogue::open_connection(db), "open");
  const int count = (assets + kFilesPerLibrary - 1) / kFilesPerLibrary;
  for (int i = 0; i < count; ++i) {
    const fs::path root = base / ("tree-" + std::to_string(i));
    make_tree(root, std::min(kFilesPerLibrary, assets - i * kFilesPerLibrary), i * kFilesPerLibrary);
    if (i == 0) continue;
    must(catalogue::execute(conn,
                            "INSERT INTO libraries (id, name, root_path, status, created_at, updated_at)"
                            " VALUES (?1, ?1, ?2, 'active', datetime('now'), datetime('now'))",
                            {"library-" + std::to_string(i), root.string()}),
         "library");
  }
  bench::NullSink sink;
  indexing::IndexingControl control;
  must(indexing::scan_libraries({db, sink, control}, libraries_of(conn), "Recent projects first"), "first scan");
  must(catalogue::execute_batch(conn, std::string(kSideRows)), "side rows");
  std::ofstream(base / "ready") << "ready\n";
  return db;
}

// The vector records of the ready embeddings, as a run stores them (768
// values each, as the real model gives), made when missing: start-up
// maintenance reads them all.
void prepare_vectors(const fs::path& db) {
  const fs::path marker = db.parent_path().parent_path() / "vectors-ready";
  if (fs::exists(marker)) return;
  std::printf("writing vector records...\n");
  std::fflush(stdout);
  auto conn = must(catalogue::open_connection(db), "open");
  auto rows = must(catalogue::query_rows(conn,
                                         "SELECT vector_store_id, asset_id, model_profile_id, model_version, modality,"
                                         " embedding_dim FROM embeddings WHERE status = 'ready' ORDER BY rowid",
                                         {},
                                         [](catalogue::Row& row) {
                                           vectors::VectorRecord record;
                                           record.vector_store_id = row.get<std::string>(0);
                                           record.asset_id = row.get<std::string>(1);
                                           record.model_profile_id = row.get<std::string>(2);
                                           record.model_version = row.get<std::string>(3);
                                           record.modality = row.get<std::string>(4);
                                           record.embedding_dim = static_cast<std::uint64_t>(row.get<std::int64_t>(5));
                                           return record;
                                         }),
                   "embeddings");
  vectors::VectorStore store(db.parent_path() / catalogue::kVectorsFolderName);
  std::vector<vectors::VectorRecord> batch;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].vector.resize(rows[i].embedding_dim);
    for (std::size_t k = 0; k < rows[i].vector.size(); ++k) {
      rows[i].vector[k] = static_cast<float>((i * 31 + k * 17) % 1000) / 1000.0f - 0.5f;
    }
    batch.push_back(std::move(rows[i]));
    if (batch.size() == 2000 || i + 1 == rows.size()) {
      must(store.append(batch), "vectors");
      batch.clear();
    }
  }
  std::ofstream(marker) << "ready\n";
}

// A command host over `data_dir` with its standard input and output piped
// to us. It ends as the closing window does (it does not wait for the
// start-up maintenance to run to its end).
struct LaunchedHost {
  pid_t pid = 0;
  int input = -1;              // its standard input
  std::FILE* output = nullptr;  // its standard output
};

LaunchedHost launch_host(const fs::path& data_dir) {
  int to_host[2];
  int from_host[2];
  if (::pipe(to_host) != 0 || ::pipe(from_host) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_host[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_host[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, to_host[1]);
  posix_spawn_file_actions_addclose(&actions, from_host[0]);
  std::string host = QV_COMMAND_HOST_PATH;
  std::string data = data_dir.string();
  char* argv[] = {host.data(), data.data(), nullptr};
  std::vector<char*> env;
  std::string end_as_the_window = "QV_TEST_END_AS_THE_WINDOW=1";
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(end_as_the_window.data());
  env.push_back(nullptr);
  LaunchedHost launched;
  if (posix_spawn(&launched.pid, host.c_str(), &actions, nullptr, argv, env.data()) != 0) {
    die("cannot start the command host");
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_host[0]);
  ::close(from_host[1]);
  launched.input = to_host[1];
  launched.output = ::fdopen(from_host[0], "r");
  return launched;
}

// The command host over `data_dir`, as the tests drive it: the program's
// start-up set-up, then one request line.
struct HostRun {
  double initial_state = 0;  // launch to the answer of the first initial state
  double shutdown = 0;       // end of input to exit
};

// Launches the host, asks for the initial state at once, and ends its input
// when the answer came (or, with `during_rescan`, once the scan that
// indexing_start then begins reports its first progress: a start with nothing
// changed scans nothing by itself).
HostRun run_host(const fs::path& data_dir, bool during_rescan) {
  const auto launched = Clock::now();
  const LaunchedHost launch = launch_host(data_dir);
  const pid_t pid = launch.pid;
  const int input = launch.input;
  const std::string request = "{\"id\":1,\"cmd\":\"app_get_initial_state\"}\n";
  if (::write(input, request.data(), request.size()) != static_cast<ssize_t>(request.size())) die("write");
  std::FILE* out = launch.output;
  HostRun run;
  char* line = nullptr;
  std::size_t capacity = 0;
  bool answered = false;
  while (::getline(&line, &capacity, out) > 0) {
    const std::string_view text(line);
    if (!answered && text.rfind("{\"id\":1,", 0) == 0) {
      if (text.find("\"ok\"") == std::string_view::npos) die("initial state failed: " + std::string(text));
      run.initial_state = std::chrono::duration<double>(Clock::now() - launched).count();
      answered = true;
      if (!during_rescan) break;
      const std::string start = "{\"id\":2,\"cmd\":\"indexing_start\",\"args\":{}}\n";
      if (::write(input, start.data(), start.size()) != static_cast<ssize_t>(start.size())) die("write");
    } else if (answered && text.find("scan_progress") != std::string_view::npos) {
      break;
    }
  }
  if (!answered) die("the command host ended without an initial state");
  const auto closed = Clock::now();
  ::close(input);
  while (::getline(&line, &capacity, out) > 0) {
  }
  std::free(line);
  std::fclose(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.shutdown = std::chrono::duration<double>(Clock::now() - closed).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the command host did not exit cleanly");
  return run;
}

// A command host over the data folder kept open for a session of
// requests, as the page drives the back end: each request is timed from
// its line written to its answer read (events between are skipped).
class HostSession {
 public:
  explicit HostSession(const fs::path& data_dir) {
    const LaunchedHost launch = launch_host(data_dir);
    pid_ = launch.pid;
    input_ = launch.input;
    output_ = launch.output;
  }
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession() {
    ::close(input_);
    char* line = nullptr;
    std::size_t capacity = 0;
    while (::getline(&line, &capacity, output_) > 0) {
    }
    std::free(line);
    std::fclose(output_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Sends `cmd` with `args` (a JSON object) and returns the seconds to its
  // answer, which must be ok; `answer` receives its line.
  double ask(const std::string& cmd, const std::string& args, std::string* answer = nullptr) {
    const int id = ++requests_;
    const std::string request =
        "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}\n";
    const auto start = Clock::now();
    if (::write(input_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) die("write");
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    char* line = nullptr;
    std::size_t capacity = 0;
    while (::getline(&line, &capacity, output_) > 0) {
      const std::string_view text(line);
      if (text.rfind(prefix, 0) != 0) {
        if (text.find("\"job_error\"") != std::string_view::npos) last_job_error_ = std::string(text);
        const std::string_view type_key = "\"type\":\"";
        if (const auto at = text.find(type_key); at != std::string_view::npos) {
          const auto start_of_type = at + type_key.size();
          const auto end_of_type = text.find('"', start_of_type);
          if (end_of_type != std::string_view::npos) {
            events_.emplace_back(text.substr(start_of_type, end_of_type - start_of_type));
          }
        }
        continue;
      }
      const double taken = std::chrono::duration<double>(Clock::now() - start).count();
      if (text.find("\"ok\"") == std::string_view::npos) die(cmd + " failed: " + std::string(text));
      if (answer != nullptr) *answer = std::string(text);
      std::free(line);
      return taken;
    }
    std::free(line);
    die("the command host ended before answering " + cmd);
  }

  // The last "job_error" event among the lines skipped, or "".
  const std::string& last_job_error() const { return last_job_error_; }
  // The types of the events among the lines skipped, in order, since the
  // last forget_events().
  const std::vector<std::string>& events() const { return events_; }
  void forget_events() { events_.clear(); }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  std::FILE* output_ = nullptr;
  int requests_ = 0;
  std::string last_job_error_;
  std::vector<std::string> events_;
};

// The grid's pages as the page asks for them (120 at a time) through the
// command host: the first page, jumps to deep offsets, and the page after
// the one before it when a commit came between (a view recorded, as
// opening an asset does; a file added). A file is added the way a user adds
// one, so that its rows are the host's own commits, as they are in use (the
// application's single-instance lock keeps every other writer out): a small
// picture is copied into a folder of the first library's tree, the host's
// folder watcher rescans the library once the folder has been quiet for
// 2 s, and the first page is asked every 150 ms (untimed) until it lists
// the file with its thumbnail, so the scan's and the thumbnail stage's
// commits have all come before the page that is timed.
// A cold jump is asked right after a file was added, so nothing read before
// helps it; a jump after a view recorded may use what the jumps before it
// read, as the application does.
struct GridPages {
  double first = 0;
  std::vector<std::pair<std::string, double>> deep;  // (what, seconds)
};

// The first library (the one over tree-0).
SourceFolder first_library(catalogue::Connection& conn) {
  for (SourceFolder& library : libraries_of(conn)) {
    if (fs::path(library.path).filename() == "tree-0") return std::move(library);
  }
  die("no library over tree-0");
}

// The folder of the first library that the grid pages' files are added to,
// as a user copies a picture into a library.
fs::path added_files_folder(catalogue::Connection& conn) {
  return fs::path(first_library(conn).path) / "project-0" / "room-0";
}

constexpr std::string_view kAddedPrefix = "bench-added-";

// A small real picture (a 64 x 48 JPEG), so the file added is one the
// application makes a thumbnail of, as it would of a user's.
std::string small_picture() {
  constexpr std::uint32_t kWidth = 64;
  constexpr std::uint32_t kHeight = 48;
  std::vector<std::uint8_t> pixels;
  pixels.reserve(std::size_t{kWidth} * kHeight * 3);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      pixels.push_back(static_cast<std::uint8_t>(x * 4));
      pixels.push_back(static_cast<std::uint8_t>(y * 5));
      pixels.push_back(static_cast<std::uint8_t>(128 + (x ^ y)));
    }
  }
  const auto bytes = must(media::encode_jpeg(media::Rgb8Image(kWidth, kHeight, std::move(pixels)), {}), "a picture");
  return std::string(bytes.begin(), bytes.end());
}

// Whether a library_list_assets answer line lists `file_name`, and, with
// `with_thumbnail`, with its thumbnail made.
bool page_lists(const std::string& answer, const std::string& file_name, bool with_thumbnail) {
  const JsonValue parsed = must(parse_json(answer), "the page's answer");
  const JsonValue* assets = parsed.is_object() ? parsed.find("ok") : nullptr;
  if (assets == nullptr || !assets->is_array()) die("the page's answer holds no list of assets: " + answer);
  for (const JsonValue& asset : assets->elements()) {
    const JsonValue* name = asset.is_object() ? asset.find("fileName") : nullptr;
    if (name == nullptr || !name->is_string() || name->string_value() != file_name) continue;
    if (!with_thumbnail) return true;
    const JsonValue* thumbnail = asset.find("thumbnailPath");
    return thumbnail != nullptr && thumbnail->is_string() && !thumbnail->string_value().empty();
  }
  return false;
}

// Takes the files the grid pages added out of the tree and every row they
// made out of the catalogue (and their thumbnails off the disk), so that the
// next run finds the catalogue and tree it made. Also mends a run that ended
// before its own clean-up. Run while no host is open over the catalogue.
void remove_added_files(const fs::path& db) {
  auto conn = must(catalogue::open_connection(db), "open");
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(added_files_folder(conn), ignored)) {
    if (entry.path().filename().string().starts_with(kAddedPrefix)) fs::remove(entry.path(), ignored);
  }
  const std::string names = std::string(kAddedPrefix) + "%";
  const auto ids = must(catalogue::query_rows(conn, "SELECT id FROM assets WHERE file_name LIKE ?1", {names},
                                              [](catalogue::Row& row) { return row.get<std::string>(0); }),
                        "the added assets");
  const auto thumbnails =
      must(catalogue::query_rows(conn,
                                 "SELECT t.thumb_path FROM thumbnails t JOIN assets a ON a.id = t.asset_id"
                                 " WHERE a.file_name LIKE ?1 AND t.thumb_path IS NOT NULL",
                                 {names}, [](catalogue::Row& row) { return row.get<std::string>(0); }),
           "the added thumbnails");
  if (ids.empty()) return;
  must(catalogue::in_write_transaction(conn, [&]() -> Status {
         for (const std::string& id : ids) {
           // The keyword rows as the scan finds them, through their map.
           QV_TRY_STATUS(catalogue::execute(conn,
                                            "DELETE FROM asset_search WHERE rowid IN (SELECT fts_rowid FROM"
                                            " asset_search_rowids WHERE asset_id = ?1) AND asset_id = ?1",
                                            {id}));
           for (const char* statement : {"DELETE FROM asset_search_rowids WHERE asset_id = ?1",
                                         "DELETE FROM thumbnails WHERE asset_id = ?1",
                                         "DELETE FROM embeddings WHERE asset_id = ?1",
                                         "DELETE FROM index_jobs WHERE asset_id = ?1",
                                         "DELETE FROM error_items WHERE asset_id = ?1",
                                         "DELETE FROM recent_asset_views WHERE asset_id = ?1",
                                         "DELETE FROM collection_assets WHERE asset_id = ?1",
                                         "DELETE FROM asset_locations WHERE asset_id = ?1",
                                         "DELETE FROM assets WHERE id = ?1"}) {
             QV_TRY_STATUS(catalogue::execute(conn, statement, {id}));
           }
         }
         QV_TRY_STATUS(catalogue::execute(conn, "DELETE FROM library_watch_events WHERE path LIKE ?1",
                                          {"%/" + names}));
         return {};
       }),
       "remove the added files' rows");
  for (const std::string& thumbnail : thumbnails) fs::remove(thumbnail, ignored);
}

GridPages measure_grid_pages(const fs::path& db, std::int64_t rows) {
  constexpr std::int64_t kGridPage = 120;
  remove_added_files(db);
  GridPages pages;
  {
    HostSession host(db.parent_path());
    host.ask("app_get_initial_state", "{}");
    auto page = [&](std::int64_t offset) {
      return host.ask("library_list_assets",
                      "{\"limit\":" + std::to_string(kGridPage) + ",\"offset\":" + std::to_string(offset) + "}");
    };
    auto first_page = [&] {
      std::string answer;
      host.ask("library_list_assets", "{\"limit\":" + std::to_string(kGridPage) + ",\"offset\":0}", &answer);
      return answer;
    };
    auto reader = must(catalogue::open_connection(db), "open");
    const std::string viewed =
        must(catalogue::query_value<std::string>(reader, "SELECT id FROM assets LIMIT 1"), "an asset");
    int views = 0;
    auto record_view = [&] {
      // Through the host, as the page records it.
      host.ask("history_record_asset_view",
               "{\"assetId\":\"" + viewed + "\",\"source\":\"grid-" + std::to_string(++views) + "\"}");
    };
    // Untimed: asks `done` (which asks the host) every 150 ms until it
    // holds; a minute without is a failed run.
    auto wait_for = [&](const std::function<bool()>& done, const std::string& what) {
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (!done()) {
        if (Clock::now() > deadline) {
          const std::string& error = host.last_job_error();
          die("the command host did not " + what + " within 60 s" +
              (error.empty() ? std::string(" (no job error reported)") : "; its last job error: " + error));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      }
    };
    // The watcher's first root check walks every folder of the libraries to
    // watch it, and a file copied into a folder before its watch is in place
    // is seen only at the periodic rescan. A scan's walk waits for that
    // check, so the first library is scanned as the page starts indexing,
    // and files are added once that pass and its thumbnail stage have ended
    // (its stage's progress, then the state read after it).
    host.forget_events();
    host.ask("indexing_start", "{\"libraryIds\":[\"" + first_library(reader).id + "\"]}");
    wait_for(
        [&] {
          // A request that reads no listing, so the first page below is
          // still the host's first.
          host.ask("history_list_recent_searches", "{}");
          const auto& seen = host.events();
          const auto stage_done = std::find(seen.begin(), seen.end(), "thumbnail_progress");
          return stage_done != seen.end() && std::find(stage_done, seen.end(), "scan_completed") != seen.end();
        },
        "end the scan of the first library that indexing_start began");
    // A file is added as a user adds one: a picture copied into the first
    // library's folder, which the host's folder watcher rescans once the
    // folder has been quiet for 2 s. The page after it is asked once the
    // host lists the file with its thumbnail, so the scan and thumbnail
    // commits it causes have all come before it.
    const std::string picture = small_picture();
    const fs::path folder = added_files_folder(reader);
    std::vector<std::string> added;
    auto add_file = [&] {
      const std::string name =
          std::string(kAddedPrefix) + std::to_string(added.size() + 1) + "-" + std::to_string(::getpid()) + ".jpg";
      const fs::path file = folder / name;
      {
        std::ofstream out(file, std::ios::binary);
        out << picture;
        if (!out.flush()) die("cannot write " + file.string());
      }
      added.push_back(name);
      wait_for([&] { return page_lists(first_page(), name, true); },
               "list the file added, " + name + ", with its thumbnail");
    };
    std::vector<double> firsts;
    for (int i = 0; i < 3; ++i) firsts.push_back(page(0));
    std::sort(firsts.begin(), firsts.end());
    pages.first = firsts[1];
    const std::int64_t last = std::max<std::int64_t>(rows - 1, 0) / kGridPage * kGridPage;
    for (const std::int64_t offset : {std::int64_t{30000}, std::int64_t{60000}, last}) {
      if (offset >= rows) continue;
      // A file added changes the listing, so nothing read before helps.
      add_file();
      pages.deep.emplace_back("cold jump to " + std::to_string(offset), page(offset));
    }
    // Jumps once the listing was read: a view recorded leaves it as it was.
    for (const std::int64_t offset : {std::int64_t{45000}, std::int64_t{15000}, last - 2 * kGridPage}) {
      if (offset < 0 || offset >= rows) continue;
      record_view();
      pages.deep.emplace_back("jump after a view, " + std::to_string(offset), page(offset));
    }
    for (const std::int64_t offset : {std::int64_t{30000}, std::int64_t{60000}, last - kGridPage}) {
      if (offset < 0 || offset + kGridPage >= rows) continue;
      page(offset);
      record_view();
      pages.deep.emplace_back("after a view, " + std::to_string(offset + kGridPage), page(offset + kGridPage));
      page(offset);
      add_file();
      pages.deep.emplace_back("after a file added, " + std::to_string(offset + kGridPage), page(offset + kGridPage));
    }
    // The files go as a user deletes them: the watcher's rescan takes them
    // out of the listing. What it leaves (rows of missing files, their
    // thumbnails) goes once the host has ended.
    for (const std::string& name : added) {
      std::error_code gone;
      if (!fs::remove(folder / name, gone)) die("cannot remove the file added, " + name);
    }
    wait_for(
        [&] {
          const std::string answer = first_page();
          return std::none_of(added.begin(), added.end(),
                              [&](const std::string& name) { return page_lists(answer, name, false); });
        },
        "take the files added out of the listing");
  }
  remove_added_files(db);
  return pages;
}

struct Figures {
  std::map<std::string, double> seconds;
  GridPages grid;
  double rescan_mb = 0;
  double find = 0;
  std::string window_problem;  // empty when the window was measured
};

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The real window's first paint over `data_dir` (window_paint.py); its last
// line is "first paint <s> home <s> timeouts <n>".
void measure_window(const fs::path& data_dir, Figures& f) {
  const std::string command = "python3 " + shell_quoted(QV_WINDOW_PAINT_SCRIPT) + " --program " +
                              shell_quoted(QV_PROGRAM_PATH) + " --data " + shell_quoted(data_dir.string()) +
                              " --runs 3 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    f.window_problem = "cannot start window_paint.py";
    return;
  }
  // The script's last line holds the figures; a failure is the line that
  // starts with "failed:" (the program's log follows it, so it is not the
  // last line).
  std::string last;
  std::string failure;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::printf("    window: %s\n", text.c_str());
    if (text.rfind("failed:", 0) == 0 || text.rfind("missing ", 0) == 0) failure = text;
    if (!text.empty()) last = text;
  }
  const int status = ::pclose(pipe);
  double paint = 0;
  double home = 0;
  int timeouts = 0;
  if (status != 0 || std::sscanf(last.c_str(), "first paint %lf home %lf timeouts %d", &paint, &home, &timeouts) != 3) {
    if (!failure.empty()) {
      f.window_problem = failure;
    } else if (!last.empty()) {
      f.window_problem = "window_paint.py ended with status " + std::to_string(status) + " after: " + last;
    } else {
      f.window_problem = "window_paint.py printed nothing (status " + std::to_string(status) + ")";
    }
    return;
  }
  f.seconds["first paint"] = paint;
  if (timeouts > 0) f.window_problem = "the page showed its start-up time-out";
}

Figures measure(int assets) {
  const fs::path db = prepared_library(assets);
  prepare_vectors(db);
  auto conn = must(catalogue::open_connection(db), "open");
  const auto libraries = libraries_of(conn);
  Figures f;
  bench::NullSink sink;
  indexing::IndexingControl control;
  // A scan pass's thumbnail stage, run on this thread as the pass's stage
  // thread runs it.
  indexing::ThumbnailStageInputs stage;
  stage.app_state = std::make_shared<state::AppState>();
  stage.events = std::make_shared<bench::NullSink>();
  stage.settings.catalogue_path = db;
  stage.settings.thumbnails_dir = db.parent_path() / catalogue::kThumbnailsFolderName;
  stage.priority_strategy = "Recent projects first";
  auto rescan = [&] {
    must(indexing::scan_libraries({db, sink, control}, libraries, "Recent projects first"), "rescan");
    indexing::thumbnail_stage_thread(false, stage);
  };
  // One rescan first: the tree and catalogue pages in the cache, as for the
  // later figures, and the thumbnails the first scan left to make made (or
  // failed: the files are not pictures).
  rescan();
  f.find = find_seconds(libraries);
  const long long before = written_bytes();
  f.seconds["rescan"] = seconds(rescan);
  f.rescan_mb = static_cast<double>(written_bytes() - before) / 1e6;
  f.seconds["summary"] = median_of_3([&] { must(catalogue::load_indexing_summary(conn, "Balanced"), "summary"); });
  state::AppState app_state;
  must(app_state.refresh_library_state(db, "Recent projects first"), "initial state");
  f.seconds["initial warm"] =
      median_of_3([&] { must(app_state.refresh_library_state(db, "Recent projects first"), "initial state"); });
  f.seconds["initial after commit"] = median_of_3(
      [&] { must(app_state.refresh_library_state(db, "Recent projects first"), "initial state"); },
      [&, commits = 0]() mutable {
        // A new value each time: SQLite writes nothing for a row that does
        // not change, and then nothing was committed.
        must(catalogue::execute(conn, "UPDATE asset_locations SET last_seen_at = datetime('now', ?1 || ' seconds')"
                                      " WHERE rowid = (SELECT MIN(rowid) FROM asset_locations)",
                                {++commits}),
             "commit");
      });
  f.seconds["errors_list"] = median_of_3([&] { must(catalogue::list_error_items(db, std::nullopt), "errors"); });
  f.seconds["list page"] = median_of_3([&] { must(catalogue::list_assets(conn, 60, 0, std::nullopt), "list"); });
  const auto rows = static_cast<std::int64_t>(must(catalogue::list_assets(conn, -1, 0, std::nullopt), "list").size());
  {
    const std::int64_t last = std::max<std::int64_t>(rows - 1, 0) / 60 * 60;
    catalogue::ListingPositions positions;
    auto reader = must(catalogue::open_connection(db), "open");
    f.seconds["list last page"] = median_of_3(
        [&] { must(catalogue::list_assets(reader, positions, 60, last, std::nullopt), "list"); },
        [&] {
          const std::int64_t before_last = std::max<std::int64_t>(last - 60, 0);
          must(catalogue::list_assets(reader, positions, 60, before_last, std::nullopt), "list");
        });
    if (positions.resumed_pages() < 3) die("the last page was not read from the end of the page before it");
    f.seconds["list last page counted"] =
        median_of_3([&] { must(catalogue::list_assets(conn, 60, last, std::nullopt), "list"); });
  }
  {
    std::vector<HostRun> runs;
    for (int i = 0; i < 3; ++i) runs.push_back(run_host(db.parent_path(), false));
    std::sort(runs.begin(), runs.end(),
              [](const HostRun& a, const HostRun& b) { return a.initial_state < b.initial_state; });
    f.seconds["start to initial state"] = runs[1].initial_state;
    std::sort(runs.begin(), runs.end(), [](const HostRun& a, const HostRun& b) { return a.shutdown < b.shutdown; });
    f.seconds["shutdown"] = runs[1].shutdown;
    f.seconds["shutdown in rescan"] = run_host(db.parent_path(), true).shutdown;
    // The scan that shutdown cut short would be resumed by the next start
    // (the first paint below, the host runs of the next bench run), which
    // these figures time over a library with nothing left to do.
    must(catalogue::execute(conn, "UPDATE index_jobs SET status = 'completed' "
                                  "WHERE job_type = 'scan_library' AND status IN ('queued', 'running')"),
         "scan jobs");
  }
  f.grid = measure_grid_pages(db, rows);
  std::printf("%7d assets: grid pages through the command host (120 a page): first %.1f ms", assets,
              f.grid.first * 1e3);
  for (const auto& [what, taken] : f.grid.deep) std::printf(", %s %.1f ms", what.c_str(), taken * 1e3);
  std::printf("\n");
  std::fflush(stdout);
  measure_window(db.parent_path(), f);
  std::printf("%7d assets: summary %.3f s, initial warm %.4f s, initial after commit %.4f s, errors_list %.4f s,"
              " list page %.4f s, list last page %.4f s (counted %.4f s),"
              " rescan %.2f s (%.1f MB written; find %.3f s), start to initial state %.3f s, shutdown %.3f s"
              " (%.3f s during a scan), first paint %.3f s%s%s\n",
              assets, f.seconds["summary"], f.seconds["initial warm"], f.seconds["initial after commit"],
              f.seconds["errors_list"], f.seconds["list page"], f.seconds["list last page"],
              f.seconds["list last page counted"], f.seconds["rescan"], f.rescan_mb, f.find,
              f.seconds["start to initial state"],
              f.seconds["shutdown"], f.seconds["shutdown in rescan"],
              f.seconds.contains("first paint") ? f.seconds["first paint"] : 0.0,
              f.window_problem.empty() ? "" : ": ", f.window_problem.c_str());
  std::fflush(stdout);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {20000, 100000};
  std::vector<Figures> figures;
  for (int size : sizes) figures.push_back(measure(size));

  const Figures& small = figures.front();
  const Figures& large = figures.back();
  const double initial = large.seconds.at("initial warm");
  const double after_commit = large.seconds.at("initial after commit");
  const double last_page_ratio = large.seconds.at("list last page") / std::max(large.seconds.at("list page"), 1e-6);
  bool pass = initial < 0.3;
  std::string misses;
  if (after_commit >= 0.1) {
    pass = false;
    misses += " initial-after-commit";
  }
  if (last_page_ratio > 3) {
    pass = false;
    misses += " last-page/first-page";
  }
  // Figures of a few milliseconds are dominated by noise; a floor of 5 ms
  // keeps the growth test about growth.
  for (const Figures& size : figures) {
    if (!size.window_problem.empty()) {
      pass = false;
      if (misses.find(" first paint") == std::string::npos) misses += " first paint (" + size.window_problem + ")";
    }
  }
  for (const auto& [name, value] : large.seconds) {
    if (!small.seconds.contains(name)) continue;
    const double base = std::max(small.seconds.at(name), 0.005);
    if (figures.size() > 1 && value > 6 * base * (static_cast<double>(sizes.back()) / sizes.front()) / 5) {
      pass = false;
      misses += " " + name;
    }
  }
  // Every deep page of the grid within 3x the first page, or 20 ms when
  // that is more.
  double deepest = 0;
  for (const auto& [what, taken] : large.grid.deep) deepest = std::max(deepest, taken);
  const double page_goal = std::max(3 * large.grid.first, 0.020);
  if (deepest > page_goal) {
    pass = false;
    misses += " grid-deep-pages";
  }
  const double rescan_ratio = large.seconds.at("rescan") / std::max(large.find, 1e-3);
  if (rescan_ratio > 10) {
    pass = false;
    misses += " rescan/find";
  }
  if (!misses.empty()) std::printf("over goal:%s\n", misses.c_str());
  char paint[32] = "not measured";
  if (large.seconds.contains("first paint")) std::snprintf(paint, sizeof paint, "%.2f s", large.seconds.at("first paint"));
  std::printf("library_scale: initial state %.3f s (%.3f s after a commit) at %d assets, last list page %.1fx the"
              " first, grid's deepest page %.1f ms (first %.1f ms), first paint %s, rescan %.1fx find (goal < 0.3 s,"
              " < 0.1 s after a commit, <= 3x, deep pages <= 3x the first or 20 ms, <= 6x from 20,000 to 100,000,"
              " rescan <= 10x find) %s\n",
              initial, after_commit, sizes.back(), last_page_ratio, deepest * 1e3, large.grid.first * 1e3, paint,
              rescan_ratio, pass ? "PASS" : "MISS");
  return 0;
}
