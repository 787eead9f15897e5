// Test helpers for catalogue tests: a freshly started catalogue in a temporary
// data directory, and small readers for checking rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/connection.h"
#include "catalogue/query.h"
#include "catalogue/startup.h"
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

}  // namespace qv::testing
