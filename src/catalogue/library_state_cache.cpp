// The kept library state; see library_state_cache.h.
#include "catalogue/library_state_cache.h"

#include "catalogue/query.h"
#include "catalogue/source_folders.h"

namespace qv::catalogue {

Result<LibraryState> LibraryStateCache::load(const std::filesystem::path& catalogue_path,
                                             std::string_view priority_strategy) {
  std::lock_guard lock(mutex_);
  if (!conn_ || path_ != catalogue_path) {
    version_.reset();
    conn_.reset();
    // Each reading walks most index pages of the catalogue, and any commit
    // elsewhere empties the connection's page cache, so each reading after
    // one reads them again: into a page cache that holds them all (a read
    // connection's), each page is read once. Not through a memory map:
    // SQLite drops its map at every commit made elsewhere, and the next
    // reading then pays a page fault for every page it touches and the
    // kernel the map's undoing and remaking (2-3x the reading at 100,000
    // assets).
    QV_TRY(Connection opened, open_connection(catalogue_path));
    QV_TRY_STATUS(configure_read_connection(opened));
    conn_.emplace(std::move(opened));
    path_ = catalogue_path;
  }
  // Read before the state: a commit that lands while the state is read
  // moves the version past this one, so the next call reads again.
  auto version = query_optional_value<std::int64_t>(*conn_, "PRAGMA data_version", {});
  if (!version.ok() || !*version) {
    version_.reset();
    conn_.reset();
    return fail(version.ok() ? std::string("data_version gave no row") : version.error());
  }
  if (version_ && *version_ == **version && strategy_ == priority_strategy) return state_;
  ++readings_;
  auto loaded = load_library_state(*conn_, priority_strategy);
  if (!loaded.ok()) {
    version_.reset();
    return std::move(loaded).take_error();
  }
  state_ = *loaded;
  strategy_ = std::string(priority_strategy);
  version_ = **version;
  return std::move(loaded).value();
}

Result<std::int64_t> LibraryStateCache::mapped_bytes() {
  std::lock_guard lock(mutex_);
  if (!conn_) return fail("no kept connection");
  return query_value<std::int64_t>(*conn_, "PRAGMA mmap_size");
}

Result<std::int64_t> LibraryStateCache::page_cache_size() {
  std::lock_guard lock(mutex_);
  if (!conn_) return fail("no kept connection");
  return query_value<std::int64_t>(*conn_, "PRAGMA cache_size");
}

std::uint64_t LibraryStateCache::readings() const {
  std::lock_guard lock(mutex_);
  return readings_;
}

}  // namespace qv::catalogue
