// What several benchmarks set up the same way: a catalogue with one library
// over a folder of generated files, scanned as the application would, and an
// event sink that drops everything (the benchmarks measure the work, not the
// page's events).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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

// A library of `files` small files with distinct names, sizes and times, 100
// to a folder, 10 folders to a project: the shape of a real photo library.
// Distinct names: files with one name, size and time would be taken for
// copies of one asset, which a real library does not hold; photographs also
// differ in size and time, so no two files share one signature.
inline void make_photo_tree(const std::filesystem::path& root, int files) {
  int made = 0;
  for (int top = 0; made < files; ++top) {
    for (int sub = 0; sub < 10 && made < files; ++sub) {
      const std::filesystem::path folder =
          root / ("project-" + std::to_string(top)) / ("room-" + std::to_string(sub));
      std::filesystem::create_directories(folder);
      for (int i = 0; i < 100 && made < files; ++i, ++made) {
        const std::string name = "photo-" + std::to_string(top) + "-" + std::to_string(sub) + "-" + std::to_string(i);
        const std::filesystem::path file = folder / (name + (i % 2 ? ".jpg" : ".png"));
        std::ofstream(file) << std::string(static_cast<std::size_t>(1 + made % 64), 'x');
        const struct timespec times[2] = {{1'600'000'000 + made, 0}, {1'600'000'000 + made, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
      }
    }
  }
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

inline Result<BenchLibrary> catalogue_with_library(const std::filesystem::path& data,
                                                   const std::filesystem::path& root, const std::string& name) {
  QV_TRY(auto started, catalogue::open_catalogue(data));
  QV_TRY(auto conn, catalogue::open_connection(started.sqlite_path));
  QV_TRY_STATUS(catalogue::execute(conn,
      "INSERT INTO libraries (id, name, root_path, status, created_at, updated_at)"
      " VALUES (?1, ?2, ?3, 'active', datetime('now'), datetime('now'))",
      {std::string(kBenchLibraryId), name, root.string()}));
  SourceFolder library;
  library.id = std::string(kBenchLibraryId);
  library.name = name;
  library.path = root.string();
  library.selected = true;
  return BenchLibrary{std::move(started), std::move(library)};
}

// The first scan of the bench library, as a scan pass runs it.
inline Result<LibraryState> scan_bench_library(const BenchLibrary& bench) {
  NullSink sink;
  indexing::IndexingControl control;
  return indexing::scan_libraries({bench.catalogue.sqlite_path, sink, control}, {bench.library},
                                  "Recent projects first");
}

}  // namespace qv::bench
