// The library list and counters of load_library_state, kept between calls
// while nothing has been committed to the catalogue.
//
// The counters read the whole library (a merge of every asset's ids,
// asset_counts.h: under a tenth of a second at 100,000 assets), and the page
// asks for them at start and on each of its background refreshes, mostly
// when nothing changed. The cache
// holds one connection open and asks SQLite's data_version, which moves
// whenever any other connection (of this process or another) commits: an
// unchanged version means the catalogue is the one the kept state was read
// from, so the answer is exact, never stale.
//
// Thread rule: any thread; calls are serialised (one connection inside).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/connection.h"
#include "core/records/library_state.h"
#include "core/result.h"

namespace qv::catalogue {

class LibraryStateCache {
 public:
  // load_library_state(catalogue_path, priority_strategy): the kept state
  // when the catalogue, the path and the strategy are unchanged since it was
  // read, else a new reading (kept for the next call). A failure is
  // returned as load_library_state's text and drops the kept state.
  Result<LibraryState> load(const std::filesystem::path& catalogue_path, std::string_view priority_strategy);

  // Readings made so far (not answers from the kept state); for tests.
  std::uint64_t readings() const;

  // How much of the catalogue the kept connection maps into memory (0: it
  // reads through its page cache), and its page cache's size as PRAGMA
  // cache_size gives it; fail before the first load. For tests.
  Result<std::int64_t> mapped_bytes();
  Result<std::int64_t> page_cache_size();

 private:
  mutable std::mutex mutex_;
  std::filesystem::path path_;
  std::optional<Connection> conn_;
  std::optional<std::int64_t> version_;
  std::string strategy_;
  LibraryState state_;
  std::uint64_t readings_ = 0;
};

}  // namespace qv::catalogue
