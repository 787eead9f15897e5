#include "model_download/model_install.h"

#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/saturating.h"
#include "core/unicode.h"
#include "model_download/model_manifest.h"
#include "model_download/parallel_download.h"
#include "model_files/model_directories.h"

namespace qv::model_download {

namespace fs = std::filesystem;

namespace {

// What one manifest attempt gave: the manifest, or the failure and whether
// another attempt could fare better.
struct ManifestAttempt {
  Result<RemoteModelManifest> manifest;
  bool worth_retrying = false;
};

// One attempt: request, read (at most 10 MiB) and parse. Only a failure of
// the connection, a time-out (a 408 too), too many requests (429) or a
// server error (5xx) is worth another attempt; a body too large or not a
// manifest, or another refusal (4xx), would come back the same.
ManifestAttempt fetch_manifest_once(const HttpClient& client, const std::string& url) {
  std::string body;
  HttpCallbacks callbacks;
  callbacks.on_body = [&](std::string_view bytes) -> Status {
    if (bytes.size() > kManifestBodyLimit - body.size()) {
      return fail("the manifest is larger than " + std::to_string(kManifestBodyLimit) + " bytes");
    }
    body.append(bytes);
    return ok_status();
  };
  HttpOutcome outcome = client.get(url, {}, callbacks);
  if (outcome.failure) {
    if (outcome.failure->kind == HttpFailureKind::request) {
      return {fail("failed to fetch model manifest: " + outcome.failure->message),
              !is_lasting_http_refusal(outcome.status)};
    }
    return {fail("failed to read model manifest: " + outcome.failure->message),
            outcome.failure->kind != HttpFailureKind::callback};
  }
  auto manifest = parse_remote_model_manifest(body);
  if (!manifest.ok()) return {fail("invalid model manifest: " + manifest.error()), false};
  return {std::move(manifest), false};
}

// Up to nine attempts with growing pauses while the failures are worth
// another; a cancel ends the loop at once.
Result<RemoteModelManifest> fetch_manifest(const HttpClient& client, const std::string& url,
                                           ModelDownloadControl& control, const DownloadPacing& pacing) {
  std::string last_error;
  for (unsigned attempt = 1; attempt <= kManifestAttempts; ++attempt) {
    QV_TRY_STATUS(control.check_download_cancelled());
    ManifestAttempt fetched = fetch_manifest_once(client, url);
    if (fetched.manifest.ok() || !fetched.worth_retrying) return std::move(fetched.manifest);
    last_error = fetched.manifest.error();
    if (attempt < kManifestAttempts) {
      pacing.pause(std::chrono::milliseconds(250) * (1u << std::min(attempt - 1, 3u)), nullptr);
    }
  }
  return fail("failed to fetch model manifest after " + std::to_string(kManifestAttempts) +
              " attempts: " + last_error);
}

// A file present at its target passes as installed when its size and digest
// (those the manifest gives) match. A wrong size means "fetch it again"; a
// wrong digest ends the install, since the file is not ours to replace.
Result<bool> already_installed(const fs::path& target, const RemoteModelFile& entry) {
  std::error_code ec;
  if (!fs::exists(fs::status(target, ec))) return false;
  if (entry.size_bytes) {
    auto length = fs::file_size(target, ec);
    if (ec) return fail(ec.message());
    if (length != *entry.size_bytes) return false;
  }
  if (expected_sha256(entry)) QV_TRY_STATUS(file_sha256_check(target, entry));
  return true;
}

std::string join(const std::vector<std::string>& names, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += separator;
    out += names[i];
  }
  return out;
}

// The install's steps after the first report. `working` carries the counters;
// `current` is always the status last reported.
Status run_install(const ModelProfile& profile, const ModelDownloadSettings& settings,
                   const std::string& manifest_url, const fs::path& model_dir, const ModelDownloadReporter& reporter,
                   const ModelInstallOptions& options, ModelDownloadStatus& working, ModelDownloadStatus& current) {
  ModelDownloadControl& control = *reporter.control;
  QV_TRY_STATUS(control.check_download_cancelled());

  HttpClient client(options.http);
  QV_TRY(RemoteModelManifest manifest, fetch_manifest(client, manifest_url, control, options.pacing));

  if (manifest.profile_id != profile.id) {
    return fail("Model manifest profile mismatch: expected " + profile.id + ", got " + manifest.profile_id + ".");
  }
  if (manifest.files.empty()) return fail("Model manifest does not include any files.");

  working.status = "downloading";
  working.reason.reset();
  working.files_total = manifest.files.size();
  working.total_bytes = std::uint64_t{0};
  for (const auto& entry : manifest.files) {
    if (!entry.size_bytes) {
      working.total_bytes.reset();
      break;
    }
    working.total_bytes = saturating_add(*working.total_bytes, *entry.size_bytes);
  }
  working.downloaded_bytes = 0;
  working.files_completed = 0;

  std::error_code ec;
  fs::create_directories(model_dir, ec);
  if (ec) return fail(ec.message());

  std::vector<ModelDownloadJob> jobs;
  // "a/b" and "a\b" name one file: two workers would share one partial file.
  std::set<std::string> planned_paths;
  for (const auto& entry : manifest.files) {
    QV_TRY_STATUS(control.check_download_cancelled());
    auto target = model_file_target_path(entry, model_dir);
    if (!target || !planned_paths.insert(normalized_manifest_path(entry.path)).second) {
      return fail("Unsafe model manifest path: " + entry.path);
    }
    QV_TRY(bool in_place, already_installed(*target, entry));
    if (in_place) {
      working.downloaded_bytes = saturating_add(working.downloaded_bytes, entry.size_bytes.value_or(0));
      working.files_completed = saturating_add(working.files_completed, 1);
      working.current_file = entry.path;
      set_download_status(current, reporter, working);
      continue;
    }
    jobs.push_back(ModelDownloadJob{entry, model_file_download_url(entry, manifest_url), *target,
                                    entry.size_bytes.value_or(0)});
  }

  if (!jobs.empty()) {
    sort_download_jobs(jobs);
    QV_TRY_STATUS(download_files_parallel(ParallelDownload{client, std::move(jobs), working.downloaded_bytes,
                                                           working.files_completed, control, working, current,
                                                           reporter, options.pacing,
                                                           model_download_concurrency(settings)}));
  }

  working.status = "installing";
  working.reason = "Finalizing model files.";
  working.current_file.reset();
  set_download_status(current, reporter, working);

  QV_TRY_STATUS(control.check_download_cancelled());

  model_files::ModelFilesStatus files = model_files::model_files_status(fs::path(models_dir_of(model_dir)), profile);
  if (!files.missing_files.empty()) {
    return fail("Downloaded model is incomplete. Missing files: " + join(files.missing_files, ", ") + ".");
  }
  if (options.check_loads) {
    // A file whose manifest entry has no digest is only checked by its size;
    // what it holds shows when it is loaded.
    if (Status loads = options.check_loads(profile, fs::path(models_dir_of(model_dir))); !loads.ok()) {
      std::error_code ignored;
      fs::remove_all(model_dir, ignored);
      return fail(kModelDoesNotLoadText + loads.error());
    }
  }
  return ok_status();
}

}  // namespace

std::string models_dir_of(const fs::path& model_dir) {
  if (!model_dir.has_parent_path()) return {};
  std::string parent = model_dir.parent_path().string();
  if (!is_valid_utf8(parent)) return {};
  return parent;
}

ModelDownloadStatus install_model_profile(const ModelProfile& profile, const fs::path& models_dir,
                                          const ModelDownloadReporter& reporter,
                                          const ModelInstallOptions& options) {
  const ModelDownloadSettings settings = options.settings ? *options.settings : read_model_download_settings();
  const std::string manifest_url = model_manifest_url(settings, profile.id);
  const fs::path model_dir = model_files::model_directory(models_dir, profile.id);

  ModelDownloadStatus working = queued_download_status(settings, profile.id, models_dir);
  working.manifest_url = manifest_url;
  working.status = "downloading";
  working.reason = "Fetching model manifest.";
  ModelDownloadStatus current;
  set_download_status(current, reporter, working);

  Status outcome = run_install(profile, settings, manifest_url, model_dir, reporter, options, working, current);
  if (!outcome.ok()) {
    ModelDownloadStatus failed = current;
    failed.status = "failed";
    failed.reason = download_error_text(outcome.error());
    failed.current_file.reset();
    set_download_status(current, reporter, failed);
    return failed;
  }
  working.status = "ready";
  working.reason.reset();
  working.current_file.reset();
  set_download_status(current, reporter, working);
  return working;
}

namespace {

// A thread that ends on an unexpected failure (a worker thread that cannot
// start, memory running out) must not leave the control "running": no later
// download could start until the program restarts. The last reported status
// becomes "failed" with the cause as its reason. A poisoned control lock is
// the named fatal failure and stays as it is.
void release_after_thread_failure(ModelDownloadControl& control, const ModelDownloadSettings& settings,
                                  const ModelProfile& profile, const fs::path& models_dir, const std::string& cause) {
  try {
    ModelDownloadStatus failed =
        control.last_download_status().value_or(queued_download_status(settings, profile.id, models_dir));
    failed.status = "failed";
    failed.reason = cause;
    control.finish_download(failed);
  } catch (...) {
    // The control's own lock failed; nothing more can be recorded.
  }
}

}  // namespace

void install_model_thread(const ModelInstallHooks& hooks, const ModelProfile& profile, const fs::path& models_dir,
                          std::shared_ptr<ModelDownloadControl> control, const ModelInstallOptions& options) {
  // The settings are read once, here, for the whole download.
  ModelDownloadSettings settings;
  try {
    ModelInstallOptions own = options;
    if (!own.settings) own.settings = read_model_download_settings();
    settings = *own.settings;
    ModelDownloadReporter reporter{control, hooks.send_event};
    ModelDownloadStatus final_status = install_model_profile(profile, models_dir, reporter, own);
    control->finish_download(final_status);
    if (hooks.send_event) {
      try {
        hooks.send_event(final_status);
      } catch (...) {
        // A failed send is ignored, as for every report.
      }
    }
    if (final_status.status == "ready" && hooks.resume_embedding_after_download) {
      hooks.resume_embedding_after_download();
    }
  } catch (const std::exception& error) {
    hooks.report(std::string("model download thread failed: ") + error.what());
    release_after_thread_failure(*control, settings, profile, models_dir, error.what());
  } catch (...) {
    hooks.report("model download thread failed: unknown error");
    release_after_thread_failure(*control, settings, profile, models_dir, "unknown error");
  }
}

}  // namespace qv::model_download
