// Test helpers for catalogue tests: a freshly started catalogue in a temporary
// data directory, and small readers for checking rows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/connection.h"
#include "catalogue/query.h"
#include "catalogue/startup.h"
#include "core/records/asset_result.h"
#include "support/temp_dir.h"

namespace qv::testing {

// A catalogue started with open_catalogue in its own temporary directory.
class FreshCatalogue {
 public:
  FreshCatalogue() {
    auto started = catalogue::open_catalogue(dir_.path() / "data");
    if (!started.ok()) ADD_FAILURE() << "open_catalogue failed: " << started.error();
    else status_ = std::move(started).value();
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::filesystem::path sqlite_path() const { return status_.sqlite_path; }
  const DatabaseStatus& status() const { return status_; }

  // A configured connection; fails the test when it cannot be opened.
  catalogue::Connection connect() const {
    auto conn = catalogue::open_connection(sqlite_path());
    if (!conn.ok()) {
      ADD_FAILURE() << "open_connection failed: " << conn.error();
      return {};
    }
    return std::move(conn).value();
  }

 private:
  TempDir dir_;
  DatabaseStatus status_;
};

// Runs `sql` and fails the test on error.
inline void exec_ok(catalogue::Connection& conn, const std::string& sql) {
  auto done = catalogue::execute_batch(conn, sql);
  ASSERT_TRUE(done.ok()) << sql << ": " << done.error();
}

// Every row of a query, each row's columns rendered as text ("NULL" for null)
// and joined with "|": compact expectations for whole tables.
inline std::vector<std::string> dump_rows(catalogue::Connection& conn, const std::string& sql) {
  auto rows = catalogue::query_rows(conn, sql, {}, [](catalogue::Row& row) {
    std::string line;
    for (int i = 0; i < row.column_count(); ++i) {
      if (i > 0) line += "|";
      if (row.is_null(i)) {
        line += "NULL";
      } else if (auto text = row.try_get<std::string>(i); text.ok()) {
        line += *text;
      } else if (auto number = row.try_get<std::int64_t>(i); number.ok()) {
        line += std::to_string(*number);
      } else {
        line += std::to_string(row.get<double>(i));
      }
    }
    return line;
  });
  if (!rows.ok()) {
    ADD_FAILURE() << sql << ": " << rows.error();
    return {};
  }
  return std::move(rows).value();
}

// The ids of listed or found assets, in their order.
inline std::vector<std::string> ids_of(const std::vector<AssetResult>& assets) {
  std::vector<std::string> ids;
  for (const auto& asset : assets) ids.push_back(asset.id);
  return ids;
}

// `texts` in ascending order, for results whose order a test does not fix.
inline std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// A minimal visible asset: an active library, an asset and a current location.
inline void insert_visible_asset(catalogue::Connection& conn, const std::string& library_id,
                                 const std::string& asset_id, const std::string& path) {
  auto done = catalogue::execute(conn,
      "INSERT OR IGNORE INTO libraries (id, name, root_path, status, created_at, updated_at) "
      "VALUES (?1, 'lib', '/lib', 'active', datetime('now'), datetime('now'))", {library_id});
  ASSERT_TRUE(done.ok()) << done.error();
  done = catalogue::execute(conn,
      "INSERT OR IGNORE INTO assets (id, file_name, extension, first_seen_at, last_seen_at, status) "
      "VALUES (?1, 'a.JPG', 'JPG', datetime('now'), datetime('now'), 'discovered')", {asset_id});
  ASSERT_TRUE(done.ok()) << done.error();
  done = catalogue::execute(conn,
      "INSERT INTO asset_locations (id, asset_id, library_id, path, first_seen_at, last_seen_at) "
      "VALUES (?1, ?2, ?3, ?4, datetime('now'), datetime('now'))",
      {"location-" + path, asset_id, library_id, path});
  ASSERT_TRUE(done.ok()) << done.error();
}

// --- Row builders with explicit timestamps (no sleeping to order rows) ----
// Each fails the test when its insert fails. Fields left alone give a
// visible, ready-to-search row. Rows are written with designated initializers
// naming only what a test cares about; GCC 12 warns about every field left
// out that way, so that warning is off for the tests that use these.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct LibraryRow {
  std::string id;
  std::string status = "active";
  std::string root_path = "/lib";
  std::string name = "lib";
  std::string time = "2024-01-01 00:00:00";  // created_at and updated_at
};

inline void insert_library(catalogue::Connection& conn, const LibraryRow& lib) {
  auto done = catalogue::execute(conn,
      "INSERT INTO libraries (id, name, root_path, status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
      {lib.id, lib.name, lib.root_path, lib.status, lib.time});
  ASSERT_TRUE(done.ok()) << done.error();
}

struct AssetRow {
  std::string id;
  std::string file_name;
  std::optional<std::string> extension;
  std::string status = "discovered";
  std::string last_seen_at = "2024-01-01 00:00:00";  // also first_seen_at
  std::optional<std::int64_t> file_size;
};

inline void insert_asset(catalogue::Connection& conn, const AssetRow& asset) {
  auto done = catalogue::execute(conn,
      "INSERT INTO assets (id, file_name, extension, file_size, first_seen_at, last_seen_at, status) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)",
      {asset.id, asset.file_name, asset.extension, asset.file_size, asset.last_seen_at, asset.status});
  ASSERT_TRUE(done.ok()) << done.error();
}

// A location with id "location-" + path; `is_current` 1 unless told.
inline void insert_location(catalogue::Connection& conn, const std::string& asset_id,
                            const std::string& library_id, const std::string& path, bool is_current = true) {
  auto done = catalogue::execute(conn,
      "INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, last_seen_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, '2024-01-01 00:00:00', '2024-01-01 00:00:00')",
      {"location-" + path, asset_id, library_id, path, is_current ? 1 : 0});
  ASSERT_TRUE(done.ok()) << done.error();
}

inline void insert_thumbnail(catalogue::Connection& conn, const std::string& asset_id,
                             const std::string& thumb_path, const std::string& status = "ready") {
  auto done = catalogue::execute(conn,
      "INSERT INTO thumbnails (asset_id, thumb_path, status) VALUES (?1, ?2, ?3)",
      {asset_id, thumb_path, status});
  ASSERT_TRUE(done.ok()) << done.error();
}

// One keyword-index row, as the scan writes it for an asset at a path.
inline void insert_search_row(catalogue::Connection& conn, const std::string& asset_id,
                              const std::string& file_name, const std::string& path, const std::string& tags) {
  auto done = catalogue::execute(conn,
      "INSERT INTO asset_search (asset_id, file_name, path, tags) VALUES (?1, ?2, ?3, ?4)",
      {asset_id, file_name, path, tags});
  ASSERT_TRUE(done.ok()) << done.error();
}

// An asset at one current path of an existing library, with its keyword-index
// row (tags "discovered" and the lower-case ASCII extension).
inline void insert_indexed_asset(catalogue::Connection& conn, const AssetRow& asset,
                                 const std::string& library_id, const std::string& path) {
  insert_asset(conn, asset);
  insert_location(conn, asset.id, library_id, path);
  std::string tags = "discovered";
  if (asset.extension && !asset.extension->empty()) {
    tags += " ";
    for (char c : *asset.extension) tags += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  insert_search_row(conn, asset.id, asset.file_name, path, tags);
}

// --- Job and embedding rows (embedding queue, summary and error-list tests) ---

struct JobRow {
  std::string id;
  std::optional<std::string> asset_id{};
  std::string job_type = "embedding_image";
  std::optional<std::string> profile_id = "siglip2_base";
  std::string status = "queued";
  std::int64_t attempts = 0;
  std::optional<std::string> error{};
  double priority = 0;
  std::string updated_at = "2024-01-01 00:00:00";  // also created_at
  std::optional<std::string> started_at{};
};

inline void insert_job(catalogue::Connection& conn, const JobRow& job) {
  auto done = catalogue::execute(conn,
      "INSERT INTO index_jobs (id, asset_id, job_type, model_profile_id, priority, status, attempts, error,"
      " created_at, updated_at, started_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10)",
      {job.id, job.asset_id, job.job_type, job.profile_id, job.priority, job.status, job.attempts, job.error,
       job.updated_at, job.started_at});
  ASSERT_TRUE(done.ok()) << done.error();
}

// An embeddings row with id asset:profile:version:modality, provider "local_onnx".
struct EmbeddingRow {
  std::string asset_id;
  std::string profile_id = "siglip2_base";
  std::string model_version = "v1";
  std::string modality = "image";
  std::string status = "ready";
  std::string vector_store_id = "vec";  // "" for a row first written as a failure
};

inline void insert_embedding(catalogue::Connection& conn, const EmbeddingRow& row) {
  auto done = catalogue::execute(conn,
      "INSERT INTO embeddings (id, asset_id, vector_store_id, provider_id, model_profile_id, model_name,"
      " model_version, embedding_dim, modality, status, created_at)"
      " VALUES (?1 || ':' || ?3 || ':' || ?4 || ':' || ?5, ?1, ?2, 'local_onnx', ?3, 'model', ?4, 4, ?5, ?6,"
      " '2024-01-01 00:00:00')",
      {row.asset_id, row.vector_store_id, row.profile_id, row.model_version, row.modality, row.status});
  ASSERT_TRUE(done.ok()) << done.error();
}

// One asset per clause of the visible-asset rule, each indexed with the file
// name "<id> shared.jpg" at "/cases/<id>.jpg", all last seen at the same time.
// Only the assets with `visible` set may appear in any list or search.
struct VisibilityCase {
  std::string asset_id;
  bool visible;
};

inline std::vector<VisibilityCase> insert_visibility_cases(catalogue::Connection& conn) {
  for (const char* status : {"active", "paused", "missing", "removed"}) {
    insert_library(conn, {.id = std::string("lib-") + status, .status = status});
  }
  struct Spec {
    const char* id;
    const char* library;
    const char* asset_status;
    bool is_current;
    bool visible;
  };
  const Spec specs[] = {
      {"visible", "lib-active", "discovered", true, true},
      // Only the three words hide an asset; other words, in every gap between
      // them in text order and in other letter case, stay visible.
      {"status-archived", "lib-active", "archived", true, true},
      {"status-dirty", "lib-active", "dirty", true, true},
      {"status-indexed", "lib-active", "indexed", true, true},
      {"status-queued", "lib-active", "queued", true, true},
      {"status-staged", "lib-active", "staged", true, true},
      {"status-capital", "lib-active", "Removed", true, true},
      {"not-current", "lib-active", "discovered", false, false},
      {"paused-library", "lib-paused", "discovered", true, false},
      {"missing-library", "lib-missing", "discovered", true, false},
      {"removed-library", "lib-removed", "discovered", true, false},
      {"deleted-asset", "lib-active", "deleted", true, false},
      {"missing-asset", "lib-active", "missing", true, false},
      {"removed-asset", "lib-active", "removed", true, false},
  };
  std::vector<VisibilityCase> cases;
  for (const auto& spec : specs) {
    const std::string id = spec.id;
    const std::string path = "/cases/" + id + ".jpg";
    insert_asset(conn, {.id = id, .file_name = id + " shared.jpg", .extension = "jpg", .status = spec.asset_status});
    insert_location(conn, id, spec.library, path, spec.is_current);
    insert_search_row(conn, id, id + " shared.jpg", path, "discovered jpg");
    cases.push_back({id, spec.visible});
  }
  return cases;
}

// --- Rows the library removal and scan tests need ---------------------------

inline void set_partial_hash(catalogue::Connection& conn, const std::string& asset_id,
                             const std::optional<std::string>& partial_hash) {
  auto done = catalogue::execute(conn, "UPDATE assets SET partial_hash = ?2 WHERE id = ?1", {asset_id, partial_hash});
  ASSERT_TRUE(done.ok()) << done.error();
}

// A recent view and an entry in the collection "collection-test" (made when
// absent) for the asset.
inline void insert_view_and_collection_entry(catalogue::Connection& conn, const std::string& asset_id) {
  auto done = catalogue::execute(conn,
      "INSERT INTO recent_asset_views (asset_id, source, viewed_at) VALUES (?1, 'grid', '2024-01-01 00:00:00')",
      {asset_id});
  ASSERT_TRUE(done.ok()) << done.error();
  done = catalogue::execute(conn,
      "INSERT OR IGNORE INTO collections (id, name, created_at, updated_at) "
      "VALUES ('collection-test', 'c', '2024-01-01 00:00:00', '2024-01-01 00:00:00')");
  ASSERT_TRUE(done.ok()) << done.error();
  done = catalogue::execute(conn,
      "INSERT INTO collection_assets (id, collection_id, asset_id, created_at) "
      "VALUES ('entry-' || ?1, 'collection-test', ?1, '2024-01-01 00:00:00')",
      {asset_id});
  ASSERT_TRUE(done.ok()) << done.error();
}

struct ErrorItemRow {
  std::string id;
  std::optional<std::string> library_id;
  std::optional<std::string> asset_id;
  std::string stage = "scan";
  std::string status = "open";
};

inline void insert_error_item(catalogue::Connection& conn, const ErrorItemRow& item) {
  auto done = catalogue::execute(conn,
      "INSERT INTO error_items (id, library_id, asset_id, path, stage, error_kind, message, status, attempts,"
      " created_at, updated_at) VALUES (?1, ?2, ?3, '/p', ?4, 'kind', 'message', ?5, 1,"
      " '2024-01-01 00:00:00', '2024-01-01 00:00:00')",
      {item.id, item.library_id, item.asset_id, item.stage, item.status});
  ASSERT_TRUE(done.ok()) << done.error();
}

// --- Fixture of the job, record, work-list, summary and error-list tests ---

// A fresh catalogue with a connection open on it and three libraries: "lib"
// and "lib2" active, "paused" paused, so a test can place an asset where it
// is visible, visible twice, or hidden.
class LibrariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = catalogue_.connect();
    insert_library(conn_, {.id = "lib"});
    insert_library(conn_, {.id = "lib2"});
    insert_library(conn_, {.id = "paused", .status = "paused"});
  }

  // Asset `id` named "<id>.jpg", file size 1, at "/<library>/<id>.jpg".
  void add_asset_in(const std::string& id, const std::string& library = "lib",
                    const std::string& status = "discovered") {
    insert_asset(conn_, {.id = id, .file_name = id + ".jpg", .status = status, .file_size = 1});
    insert_location(conn_, id, library, "/" + library + "/" + id + ".jpg");
  }

  FreshCatalogue catalogue_;
  catalogue::Connection conn_;
};

}  // namespace qv::testing
