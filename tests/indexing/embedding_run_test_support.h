// A small world for the embedding run's tests: a started catalogue in a
// temporary data folder, the tiny 768-dimension model installed as the
// default profile, real JPEG files registered as visible assets, the run's
// services (a recording event sink, a vector store, the search counters, a
// pretended processor count) and real worker processes (the worker host
// program, or a scripted fake worker).
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/catalogue_test_support.h"
#include "core/ids.h"
#include "core/model_catalogue.h"
#include "core/records/indexing_event.h"
#include "indexing/embedding_run.h"
#include "media/jpeg_encoder.h"
#include "support/child_processes.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

namespace qv::indexing::testing_support {

using namespace std::chrono_literals;

inline constexpr const char* kProfile = "siglip2_base";
inline constexpr const char* kVersion = "base-patch16-224";
inline constexpr auto kDeadline = 60s;

// A recording sink that also calls a hook after each delivery, on the
// sender's thread (the run thread), so a test can act at an exact point.
class HookedSink : public qv::testing::RecordingEventSink {
 public:
  Status deliver(std::string_view channel, std::string_view payload) override {
    Status delivered = RecordingEventSink::deliver(channel, payload);
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard<std::mutex> lock(hook_mutex_);
      hook = hook_;
    }
    if (hook) hook(payload);
    return delivered;
  }
  void set_hook(std::function<void(std::string_view)> hook) {
    std::lock_guard<std::mutex> lock(hook_mutex_);
    hook_ = std::move(hook);
  }

  // The payloads whose type is `type`, in order.
  std::vector<std::string> payloads_of(const std::string& type) const {
    std::vector<std::string> found;
    for (const auto& event : delivered()) {
      if (event.payload.rfind("{\"type\":\"" + type + "\"", 0) == 0) found.push_back(event.payload);
    }
    return found;
  }

 private:
  std::mutex hook_mutex_;
  std::function<void(std::string_view)> hook_;
};

class EmbeddingRunWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    children_before_ = qv::testing::count_child_processes();
    const auto model_dir = std::filesystem::path(catalogue_.status().models_dir) / sanitize_storage_id(kProfile);
    std::filesystem::create_directories(model_dir);
    std::filesystem::copy(qv::testing::fixture_path("models/tiny-768"), model_dir,
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(images_dir());
    conn_ = catalogue_.connect();
    qv::testing::insert_library(conn_, {.id = "lib-1", .root_path = images_dir().string()});

    services_.events = sink_;
    services_.vector_store = std::make_shared<vectors::VectorStore>(catalogue_.status().vector_store_dir);
    services_.search_activity = std::make_shared<SearchActivity>();
    services_.processor_count = [] { return std::optional<unsigned>(2); };  // one worker
    services_.worker_options.executable = QV_WORKER_HOST;
    services_.worker_options.init_timeout = kDeadline;
    services_.worker_options.shutdown_timeout = 10s;
    services_.receive_wait = 50ms;
  }

  void TearDown() override { EXPECT_EQ(qv::testing::count_child_processes(), children_before_); }

  std::filesystem::path images_dir() const { return catalogue_.dir() / "images"; }

  // A flat-coloured 32 x 24 JPEG registered as a visible asset; `order`
  // makes later assets newer (the default strategy takes newest first).
  std::string add_image(int order, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    media::Rgb8Image image{32, 24, {}};
    for (int i = 0; i < 32 * 24; ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
    const std::string id = "asset-" + std::to_string(1000 + order);
    const auto path = images_dir() / (id + ".jpg");
    EXPECT_TRUE(media::write_jpeg_file(path, image, {}).ok());
    register_file(order, id, path);
    return id;
  }

  // Registers any file (or a path with no file) as a visible asset.
  void register_file(int order, const std::string& id, const std::filesystem::path& path) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(path, ignored);
    char seen[32];
    std::snprintf(seen, sizeof seen, "2024-01-01 00:%02d:%02d", order / 60, order % 60);
    qv::testing::insert_asset(conn_, {.id = id,
                                      .file_name = path.filename().string(),
                                      .extension = "jpg",
                                      .last_seen_at = seen,
                                      .file_size = ignored ? std::nullopt : std::optional<std::int64_t>(size)});
    qv::testing::insert_location(conn_, id, "lib-1", path.string());
  }

  // Parameters of a run claimed on control_ (the caller finishes it, or the
  // run thread does).
  EmbeddingRunParams claim_run(std::vector<ModelProfile> profiles = builtin_model_profiles(),
                               std::string selected = kProfile) {
    auto run_id = control_->begin_run();
    EXPECT_TRUE(run_id.ok() && run_id->has_value());
    EmbeddingRunParams params;
    params.catalogue_path = catalogue_.sqlite_path();
    params.profiles = std::move(profiles);
    params.selected_profile_id = std::move(selected);
    params.runtime_provider_id = "cpu";
    params.models_dir = catalogue_.status().models_dir;
    params.priority_strategy = "Recent projects first";
    params.control = control_;
    params.run_id = run_id.ok() && run_id->has_value() ? **run_id : 0;
    return params;
  }

  // The run, start to end, on this thread.
  Result<EmbeddingRunSummary> run_pass(const EmbeddingRunParams& params) {
    auto summary = run_embedding_pass(params, services_);
    EXPECT_TRUE(control_->finish_run(params.run_id).ok());
    return summary;
  }

  // A scripted worker executable: fake_worker.sh in `mode`.
  std::string fake_worker(const std::string& mode) {
    const std::string script = std::string(QV_SOURCE_DIR) + "/tests/support/fake_worker/fake_worker.sh";
    const auto path = catalogue_.dir() / ("worker-" + mode);
    qv::testing::write_file(path, "#!/bin/sh\nexec /bin/sh '" + script + "' " + mode + " \"$@\"\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  // A scripted worker whose every process answers its first two images at
  // once and each later one only once the file `gate` exists.
  std::string gated_fake_worker(const std::filesystem::path& gate) {
    const std::string script = std::string(QV_SOURCE_DIR) + "/tests/support/fake_worker/fake_worker.sh";
    const auto path = catalogue_.dir() / "worker-gated";
    qv::testing::write_file(path, "#!/bin/sh\nexec /bin/sh '" + script + "' gated '" + gate.string() + "' \"$@\"\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  // A worker whose first process plays `first_mode` and every later one
  // `later_mode`. The first to create the marker folder is the first: mkdir
  // is atomic, where a look for a marker file followed by creating it let two
  // processes started together both play `first_mode`.
  std::string fake_worker_first_then(const std::string& first_mode, const std::string& later_mode) {
    const std::string script = std::string(QV_SOURCE_DIR) + "/tests/support/fake_worker/fake_worker.sh";
    const auto marker = catalogue_.dir() / "first-worker-started";
    const auto path = catalogue_.dir() / ("worker-" + first_mode + "-then-" + later_mode);
    qv::testing::write_file(path, "#!/bin/sh\nif mkdir '" + marker.string() + "' 2>/dev/null; then exec /bin/sh '" +
                                      script + "' " + first_mode + " \"$@\"; fi\nexec /bin/sh '" + script + "' " +
                                      later_mode + " \"$@\"\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  std::vector<std::string> rows(const std::string& sql) { return qv::testing::dump_rows(conn_, sql); }

  std::string count(const std::string& sql) {
    auto found = rows(sql);
    return found.empty() ? "" : found.front();
  }

  std::uint64_t stored_vector_count(const std::string& profile_id = kProfile) {
    std::vector<float> probe(768, 0.0f);
    probe[0] = 1.0f;
    auto hits = services_.vector_store->search(vectors::VectorQuery{profile_id, "image", probe, std::nullopt, 5000});
    EXPECT_TRUE(hits.ok()) << (hits.ok() ? "" : hits.error());
    return hits.ok() ? hits->size() : 0;
  }

  static std::string progress_json(std::uint64_t attempted, std::uint64_t completed, std::uint64_t failed,
                                   std::uint64_t skipped, const std::string& profile = kProfile) {
    return event_json(EmbeddingProgressEvent{attempted, completed, failed, skipped, completed, profile});
  }

  // Waits for `pred` with a deadline, yielding between looks.
  static bool eventually(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  qv::testing::FreshCatalogue catalogue_;
  catalogue::Connection conn_;
  std::shared_ptr<HookedSink> sink_ = std::make_shared<HookedSink>();
  std::shared_ptr<EmbeddingControl> control_ = std::make_shared<EmbeddingControl>();
  EmbeddingRunServices services_;
  std::size_t children_before_ = 0;
};

}  // namespace qv::indexing::testing_support
