// Shared pieces of the scan and thumbnail tests: a fresh catalogue with
// libraries on real folders, a recording event sink, and readers for the
// events the indexing threads send.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/catalogue_test_support.h"
#include "catalogue/scan_jobs.h"
#include "core/records/indexing_event.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

namespace qv::testing {

// Waits, with a deadline, until `done()` holds; false when the deadline passed.
template <typename Condition>
bool wait_until(Condition done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A catalogue with a folder for library roots and an event sink.
class ScanCatalogue {
 public:
  ScanCatalogue() : conn_(catalogue_.connect()) {}

  const FreshCatalogue& catalogue() const { return catalogue_; }
  catalogue::Connection& conn() { return conn_; }
  std::filesystem::path roots() const { return roots_.path(); }
  std::filesystem::path thumbnails_dir() const { return catalogue_.status().thumbnails_dir; }
  std::shared_ptr<RecordingEventSink>& events() { return events_; }

  // A library row at `root` (the folder is made unless `make_folder` is
  // false) with a queued scan job, as the scan commands leave it.
  SourceFolder add_library(const std::string& id, const std::filesystem::path& root, bool selected = true,
                           bool make_folder = true) {
    if (make_folder) std::filesystem::create_directories(root);
    insert_library(conn_, {.id = id, .root_path = root.string(), .name = root.filename().string()});
    SourceFolder folder;
    folder.id = id;
    folder.name = root.filename().string();
    folder.path = root.string();
    folder.selected = selected;
    folder.status = "queued";
    auto queued = catalogue::queue_library_scans(catalogue_.sqlite_path(), {folder});
    EXPECT_TRUE(queued.ok()) << queued.error();
    return folder;
  }

  std::vector<std::string> rows(const std::string& sql) { return dump_rows(conn_, sql); }
  std::string one(const std::string& sql) {
    auto all = rows(sql);
    return all.size() == 1 ? all[0] : "<" + std::to_string(all.size()) + " rows>";
  }

  // The payloads delivered so far, in order.
  std::vector<std::string> payloads() const {
    std::vector<std::string> texts;
    for (const auto& delivered : events_->delivered()) texts.push_back(delivered.payload);
    return texts;
  }

 private:
  FreshCatalogue catalogue_;
  TempDir roots_;
  catalogue::Connection conn_;
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
};

inline std::string progress_json(std::uint64_t discovered, std::uint64_t total, const std::string& library) {
  return event_json(ScanProgressEvent{discovered, total, library});
}

inline std::string thumbnail_progress_json(std::uint64_t completed, std::uint64_t failed) {
  return event_json(ThumbnailProgressEvent{completed, failed});
}

inline bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace qv::testing
