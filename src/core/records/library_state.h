// The library records the front end shows: one `SourceFolder` per library
// root, the library-wide `IndexingSummary` counters, and `LibraryState`, the
// pair of both. The catalogue fills them, the application state holds them,
// command answers and events serialise them with the writers below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json_writer.h"

namespace qv {

inline constexpr const char* kDefaultPriorityStrategy = "Recent projects first";

// One library root as the front end shows it.
struct SourceFolder {
  std::string id;
  std::string name;
  std::string path;
  std::string size_label;
  bool selected = false;
  std::string status;
  std::uint64_t discovered = 0;
  std::uint64_t indexed = 0;

  bool operator==(const SourceFolder&) const = default;
};

// Library-wide counters.
struct IndexingSummary {
  std::uint64_t discovered = 0;
  std::uint64_t thumbnails = 0;
  std::uint64_t indexed = 0;
  std::uint64_t pending = 0;
  std::uint64_t errors = 0;
  std::string priority_strategy = kDefaultPriorityStrategy;  // the embedding priority strategy chosen now
  bool is_paused = false;
  // The failures of `errors` with each asset counted once, whatever its failed
  // stages and however many of its failures there are (a failure about no
  // asset, such as an unreadable folder, counts on its own). The error list
  // is cut at its limit, so the page cannot tell this from the list.
  std::uint64_t error_assets = 0;

  bool operator==(const IndexingSummary&) const = default;
};

// The answer of the folder, error-removal and indexing-start commands and the
// payload of the scan-completed event.
struct LibraryState {
  std::vector<SourceFolder> source_folders;
  IndexingSummary indexing_summary;

  bool operator==(const LibraryState&) const = default;
};

// Counters at 0, "Recent projects first", not paused.
IndexingSummary default_indexing_summary();

// {"id","name","path","sizeLabel","selected","status","discovered","indexed"}
void write_json(JsonWriter& out, const SourceFolder& folder);
// {"discovered","thumbnails","indexed","pending","errors","priorityStrategy","isPaused"}
void write_json(JsonWriter& out, const IndexingSummary& summary);
// {"sourceFolders":[...],"indexingSummary":{...}}
void write_json(JsonWriter& out, const LibraryState& state);

}  // namespace qv
