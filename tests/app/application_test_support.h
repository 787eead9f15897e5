// Helpers for the application tests: an application over a data folder in a
// temporary directory, a resource folder that ships the tiny model as the
// default profile, and a recorder for the lines background work writes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/application.h"
#include "catalogue/connection.h"
#include "catalogue/query.h"
#include "support/temp_dir.h"

namespace qv::testing {

// The lines a LineReporter received, safe to fill from any thread.
class RecordedLines {
 public:
  LineReporter reporter() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A temporary directory with "data" (the application data folder, not made
// beforehand) and "resources" (empty unless ship_default_model is called).
class AppFolders {
 public:
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::filesystem::path resource_dir() const { return dir_.path() / "resources"; }
  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path sqlite_path() const { return data_dir() / "zendrithai.sqlite3"; }

  // Ships the tiny 768-dimension model as the default profile's folder.
  void ship_default_model() const {
    std::filesystem::create_directories(resource_dir() / "models");
    std::filesystem::copy(fixture_path("models/tiny-768"), resource_dir() / "models" / "siglip2_base",
                          std::filesystem::copy_options::recursive);
  }

  app::ApplicationOptions options(RecordedLines* lines = nullptr) const {
    app::ApplicationOptions options;
    options.data_dir = data_dir();
    options.resource_dir = resource_dir();
    if (lines != nullptr) options.report = lines->reporter();
    // Short enough that a download which never stops costs the test little.
    options.download_stop_wait = {std::chrono::milliseconds(300), std::chrono::milliseconds(10)};
    // The embedding run's worker processes: the command host in its worker
    // role (a test binary started as a worker would run its tests instead).
    options.embedding_worker_executable = QV_COMMAND_HOST_PATH;
    return options;
  }

  // A started application (setup() succeeded, else the test fails).
  std::unique_ptr<app::Application> start(RecordedLines* lines = nullptr) const {
    auto application = std::make_unique<app::Application>(options(lines));
    auto outcome = application->setup();
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    return application;
  }

  catalogue::Connection connect() const {
    auto conn = catalogue::open_connection(sqlite_path());
    EXPECT_TRUE(conn.ok()) << conn.error();
    return conn.ok() ? std::move(conn).value() : catalogue::Connection();
  }

 private:
  TempDir dir_;
};

// Runs `sql` on a connection; fails the test on error.
inline void run_sql(catalogue::Connection& conn, const std::string& sql) {
  auto done = catalogue::execute_batch(conn, sql);
  ASSERT_TRUE(done.ok()) << sql << ": " << done.error();
}

// The single text value of a query ("" when it fails, which also fails the test).
inline std::string sql_text(catalogue::Connection& conn, const std::string& sql) {
  auto value = catalogue::query_value<std::string>(conn, sql);
  EXPECT_TRUE(value.ok()) << sql << ": " << value.error();
  return value.ok() ? value.value() : std::string();
}

inline std::int64_t sql_count(catalogue::Connection& conn, const std::string& sql) {
  auto value = catalogue::query_value<std::int64_t>(conn, sql);
  EXPECT_TRUE(value.ok()) << sql << ": " << value.error();
  return value.ok() ? value.value() : -1;
}

}  // namespace qv::testing
