// What several benchmarks set up the same way: a catalogue with one library
// over a folder of generated files, scanned as the application would, and an
// event sink that drops everything (the benchmarks measure the work, not the
// page's events).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/connection.h"
#include "catalogue/query.h"
#include "catalogue/startup.h"
#include "core/result.h"
#include "indexing/folder_scan.h"
#include "indexing/run_controls.h"
#include "state/event_sink.h"

namespace qv::bench {

// Calls `make(folder, n, i)` for file n of a tree of `files` files, the
// i-th of its folder: 100 to a folder, 10 folders to a project, each folder
// made before its first file. Stops at the first call that returns false.
inline void for_each_tree_file(const std::filesystem::path& root, int files,
                               const std::function<bool(const std::filesystem::path&, int, int)>& make) {
  int made = 0;
  for (int top = 0; made < files; ++top) {
    for (int sub = 0; sub < 10 && made < files; ++sub) {
      const std::filesystem::path folder =
          root / ("project-" + std::to_string(top)) / ("room-" + std::to_string(sub));
      std::filesystem::create_directories(folder);
      for (int i = 0; i < 100 && made < files; ++i, ++made) {
        if (!make(folder, made, i)) return;
      }
    }
  }
}

// A library of `files` small files with distinct names, sizes and times, 100
// to a folder, 10 folders to a project: the shape of a real photo library.
// Distinct names: files with one name, size and time would be taken for
// copies of one asset, which a real library does not hold; photographs also
// differ in size and time, so no two files share one signature.
inline void make_photo_tree(const std::filesystem::path& root, int files) {
  for_each_tree_file(root, files, [](const std::filesystem::path& folder, int n, int i) {
    const std::string name =
        "photo-" + std::to_string(n / 1000) + "-" + std::to_string(n / 100 % 10) + "-" + std::to_string(i);
    const std::filesystem::path file = folder / (name + (i % 2 ? ".jpg" : ".png"));
    std::ofstream(file) << std::string(static_cast<std::size_t>(1 + n % 64), 'x');
    const struct timespec times[2] = {{1'600'000'000 + n, 0}, {1'600'000'000 + n, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    return true;
  });
}

// The size and modification second of one file of a generated tree.
struct FileStamp {
  off_t size = 0;
  std::time_t second = 0;
};

// A tree of `files` files with distinct names, laid out as
// for_each_tree_file lays them, file n sized and stamped as `stamp(n)` says.
// The files are sparse (truncated to their size), so sizes cost no disk.
// Returns the path of a file it could not make, or nothing.
inline std::optional<std::filesystem::path> make_sparse_tree(const std::filesystem::path& root, int files,
                                                             const std::function<FileStamp(int)>& stamp) {
  std::optional<std::filesystem::path> failed;
  for_each_tree_file(root, files, [&](const std::filesystem::path& folder, int n, int i) {
    const std::filesystem::path file = folder / ("file-" + std::to_string(n) + (i % 2 ? ".jpg" : ".png"));
    const FileStamp wanted = stamp(n);
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    const bool sized = fd >= 0 && ::ftruncate(fd, wanted.size) == 0;
    if (fd >= 0) ::close(fd);
    if (!sized) {
      failed = file;
      return false;
    }
    const struct timespec times[2] = {{wanted.second, 0}, {wanted.second, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    return true;
  });
  return failed;
}

class NullSink : public state::EventSink {
 public:
  Status deliver(std::string_view, std::string_view) override { return {}; }
};

inline constexpr std::string_view kBenchLibraryId = "library-bench";

// A new catalogue in `data` with one active, selected library at `root`.
struct BenchLibrary {
  DatabaseStatus catalogue;
  SourceFolder library;
};

// One more active, selected library `id` at `root` in the catalogue at
// `sqlite`.
inline Result<SourceFolder> add_library(const std::filesystem::path& sqlite, const std::string& id,
                                        const std::filesystem::path& root, const std::string& name) {
  QV_TRY(auto conn, catalogue::open_connection(sqlite));
  QV_TRY_STATUS(catalogue::execute(conn,
      "INSERT INTO libraries (id, name, root_path, status, created_at, updated_at)"
      " VALUES (?1, ?2, ?3, 'active', datetime('now'), datetime('now'))",
      {id, name, root.string()}));
  SourceFolder library;
  library.id = id;
  library.name = name;
  library.path = root.string();
  library.selected = true;
  return library;
}

inline Result<BenchLibrary> catalogue_with_library(const std::filesystem::path& data,
                                                   const std::filesystem::path& root, const std::string& name) {
  QV_TRY(auto started, catalogue::open_catalogue(data));
  QV_TRY(auto library, add_library(started.sqlite_path, std::string(kBenchLibraryId), root, name));
  return BenchLibrary{std::move(started), std::move(library)};
}

// A scan of `library` in the catalogue at `sqlite`, as a scan pass runs it.
inline Result<LibraryState> scan_library(const std::filesystem::path& sqlite, const SourceFolder& library) {
  NullSink sink;
  indexing::IndexingControl control;
  return indexing::scan_libraries({sqlite, sink, control}, {library}, "Recent projects first");
}

// The first scan of the bench library, as a scan pass runs it.
inline Result<LibraryState> scan_bench_library(const BenchLibrary& bench) {
  return scan_library(bench.catalogue.sqlite_path, bench.library);
}

// The seconds the first scan of the bench library takes; fails when the
// scan fails or finds other than `files` files.
inline Result<double> time_bench_scan(const BenchLibrary& bench, int files) {
  const auto start = std::chrono::steady_clock::now();
  QV_TRY(auto scanned, scan_bench_library(bench));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (scanned.source_folders[0].discovered != static_cast<std::uint64_t>(files)) {
    return fail("the scan found " + std::to_string(scanned.source_folders[0].discovered) + " files of " +
                std::to_string(files));
  }
  return seconds;
}

// A library of one picture file at `root` (made here), scanned into the
// catalogue at `sqlite`: how a designer may start.
inline Status scan_one_file_library(const std::filesystem::path& sqlite, const std::filesystem::path& root) {
  std::filesystem::create_directories(root);
  std::ofstream(root / "moodboard.jpg") << "one picture";
  QV_TRY(auto library, add_library(sqlite, "library-one-file", root, "one file"));
  QV_TRY_STATUS(scan_library(sqlite, library));
  return {};
}

// The statistics older builds took at the end of every library's scan: the
// analysis of the catalogue as it is, sampled as the application samples.
// After a one-file library's scan they describe a catalogue of one asset,
// and a catalogue made by such a build keeps them until a long write
// refreshes them.
inline Status take_statistics_as_older_builds_did(const std::filesystem::path& sqlite) {
  QV_TRY(auto conn, catalogue::open_connection(sqlite));
  return catalogue::execute_batch(conn, "PRAGMA analysis_limit = " + std::to_string(catalogue::kCloseAnalysisLimit) +
                                            "; ANALYZE;");
}

}  // namespace qv::bench
