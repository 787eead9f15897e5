// What several benchmarks set up the same way: a catalogue with one library
// over a folder of generated files, scanned as the application would, and an
// event sink that drops everything (the benchmarks measure the work, not the
// page's events).
#pragma once

#include <filesystem>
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
