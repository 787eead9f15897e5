// Installs a model profile from the model release service on its own thread:
// fetches and checks the profile's manifest, keeps the files already in place,
// hands the rest to the parallel download, re-checks the model and ends with
// "ready" or "failed". Every step is reported through the download reporter;
// afterwards the control is released, the final status is sent once more and,
// when the model is ready, the embedding of pending assets is resumed.
//
// Threads: one install at a time (only the caller whose try_begin_download
// succeeded starts one). The install thread is also the coordinator of the
// parallel download; it reads the cancel request at the points listed in
// install_model_profile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/line_reporter.h"
#include "core/records/model_download_status.h"
#include "core/records/model_profile.h"
#include "model_download/download_control.h"
#include "model_download/http_client.h"
#include "model_download/model_file_transfer.h"

namespace qv::model_download {

inline constexpr std::size_t kManifestBodyLimit = 10 * 1024 * 1024;
inline constexpr unsigned kManifestAttempts = 9;

struct ModelInstallOptions {
  HttpClientOptions http;                                  // time-outs, redirects, User-Agent
  DownloadPacing pacing = DownloadPacing::real_time();     // retry pauses and progress clock
  // The environment's download settings; none: read_model_download_settings()
  // when the download starts.
  std::optional<ModelDownloadSettings> settings;
  // Loads the installed files the way the embedding run will (the tokenizer
  // parses, each runner opens); the install is ready only when it passes.
  // A failure removes the model's folder, so the next download fetches every
  // file again, and fails the install with kModelDoesNotLoadText and the
  // cause. None: the files are not loaded (they are only checked against the
  // manifest).
  std::function<Status(const ModelProfile& profile, const std::filesystem::path& models_dir)> check_loads;
};

inline constexpr const char* kModelDoesNotLoadText =
    "The downloaded model files do not load, so they were removed; download the model again: ";

// Downloads, verifies and finishes the install of `profile` into
// models_dir / storage id, and returns the final status, "ready" or "failed".
// It has no failure of its own. The cancel request is read before the client
// is made, before each manifest attempt, before each file's plan, during the
// parallel download and after "installing".
ModelDownloadStatus install_model_profile(const ModelProfile& profile, const std::filesystem::path& models_dir,
                                          const ModelDownloadReporter& reporter,
                                          const ModelInstallOptions& options = {});

// What the install thread needs of the application core.
struct ModelInstallHooks {
  // Sends a status as the "model_download_progress" event on
  // "models://download"; failures are the sink's to ignore.
  DownloadEventSink send_event;
  // Recounts the pending assets and restarts the embedding run when there are
  // any; called once, after a final "ready" was stored and sent.
  std::function<void()> resume_embedding_after_download;
  // Where a failure that ends the thread goes.
  LineReporter report = report_to_stderr;
};

// The body of the install thread started after a successful
// try_begin_download. Catches everything: a fatal error (a poisoned lock)
// ends the thread with one line through the hooks' reporter.
void install_model_thread(const ModelInstallHooks& hooks, const ModelProfile& profile,
                          const std::filesystem::path& models_dir, std::shared_ptr<ModelDownloadControl> control,
                          const ModelInstallOptions& options = {});

// The parent folder of a model directory as text; empty when it has none or
// it is not valid UTF-8.
std::string models_dir_of(const std::filesystem::path& model_dir);

}  // namespace qv::model_download
