/*
 * Guards the running flag, the cancel request and the last status of a download with one mutex,
 * and builds the statuses that answer a query about a profile. A download claims the control with
 * try_begin_download, stores statuses and checks for cancellation while it runs, and must end with
 * finish_download or reset_download_control before the next claim can succeed.
 * current_download_status weighs the runtime's state against the stored status to pick its answer.
 */
#include "model_download/download_control.h"

#include <stdexcept>

#include "core/ids.h"
#include "core/path_helpers.h"
#include "core/unicode.h"
#include "model_download/model_manifest.h"
#include "model_download/model_file_transfer.h"

namespace qv::model_download {

// Turns a poisoned mutex into an exception, so each method below either holds the guard until it
// returns or leaves the state untouched.
PoisonableMutex::Guard ModelDownloadControl::lock() {
  auto guard = mutex_.lock();
  if (!guard.ok()) throw std::runtime_error(guard.error());
  return std::move(guard).value();
}

bool ModelDownloadControl::is_download_running() {
  auto guard = lock();
  return running_;
}

bool ModelDownloadControl::try_begin_download(const ModelDownloadStatus& status) {
  auto guard = lock();
  // The test and the claim share one guard. Calling is_download_running first and claiming later
  // would let two threads both see an idle control.
  if (running_) return false;
  running_ = true;
  cancel_requested_ = false;
  last_status_ = status;
  return true;
}

bool ModelDownloadControl::request_download_cancel() {
  auto guard = lock();
  // A request made while idle is not recorded, so it cannot cancel the next download.
  if (running_) cancel_requested_ = true;
  return running_;
}

void ModelDownloadControl::finish_download(const ModelDownloadStatus& status) {
  auto guard = lock();
  // The flag and the final status change under one guard: whoever sees the control idle and then
  // asks for the last status does not get an outdated progress status.
  running_ = false;
  cancel_requested_ = false;
  last_status_ = status;
}

void ModelDownloadControl::reset_download_control() {
  auto guard = lock();
  running_ = false;
  cancel_requested_ = false;
  last_status_.reset();
}

std::optional<ModelDownloadStatus> ModelDownloadControl::last_download_status() {
  auto guard = lock();
  return last_status_;
}

// The request is not consumed by the check. Later checks keep failing until the download is
// finished, reset or newly begun.
Status ModelDownloadControl::check_download_cancelled() {
  auto guard = lock();
  if (cancel_requested_) return fail(kDownloadCancelledText);
  return ok_status();
}

void ModelDownloadControl::store_status(const ModelDownloadStatus& status) {
  auto guard = lock();
  last_status_ = status;
}

void report_download_status(const ModelDownloadReporter& reporter, const ModelDownloadStatus& status) {
  // Storing comes first, so a receiver that reacts to the event by asking for the status finds
  // this one or a newer one. The control pointer must be set; only send_event may be empty.
  reporter.control->store_status(status);
  if (!reporter.send_event) return;
  try {
    reporter.send_event(status);
  } catch (...) {
    // The status is stored; a failed send changes nothing.
  }
}

void set_download_status(ModelDownloadStatus& current, const ModelDownloadReporter& reporter,
                         const ModelDownloadStatus& status) {
  current = status;
  report_download_status(reporter, status);
}

std::string model_directory_text(std::string_view profile_id, const std::filesystem::path& models_dir) {
  // An absolute right-hand operand of operator/ would replace models_dir, so the id goes through
  // sanitize_storage_id before the join.
  return path_string(models_dir / sanitize_storage_id(profile_id));
}

namespace {

ModelDownloadStatus blank_status(const ModelDownloadSettings& settings, std::string_view profile_id, const std::filesystem::path& models_dir,
                                 std::string status) {
  ModelDownloadStatus out;
  out.profile_id = std::string(profile_id);
  out.status = std::move(status);
  out.manifest_url = model_manifest_url(settings, profile_id);
  out.model_assets_dir = model_directory_text(profile_id, models_dir);
  return out;
}

// Any other text counts as ended. A new in-progress text has to be added here, or
// current_download_status stops returning the live status for it.
bool is_in_progress(const std::string& status) {
  return status == "queued" || status == "downloading" || status == "verifying" || status == "installing";
}

}  // namespace

ModelDownloadStatus ready_download_status(const ModelDownloadSettings& settings, std::string_view profile_id, const std::filesystem::path& models_dir) {
  return blank_status(settings, profile_id, models_dir, "ready");
}

ModelDownloadStatus queued_download_status(const ModelDownloadSettings& settings, std::string_view profile_id, const std::filesystem::path& models_dir) {
  return blank_status(settings, profile_id, models_dir, "queued");
}

ModelDownloadStatus failed_download_status(const ModelDownloadSettings& settings, std::string_view profile_id, const std::filesystem::path& models_dir,
                                           const ModelRuntimeStatus& runtime) {
  ModelDownloadStatus out = blank_status(settings, profile_id, models_dir, "failed");
  // A blank reason falls back to the status text plus a full stop: status "stopped" gives "Model
  // runtime is unavailable: stopped." A given reason is appended as written.
  out.reason = is_blank(runtime.reason) ? "Model runtime is unavailable: " + runtime.status + "."
                                        : "Model runtime is unavailable: " + runtime.reason;
  if (!is_blank(runtime.model_assets_dir)) out.model_assets_dir = runtime.model_assets_dir;
  return out;
}

ModelDownloadStatus current_download_status(const ModelDownloadSettings& settings, std::string_view profile_id, const std::filesystem::path& models_dir,
                                            const ModelRuntimeStatus& runtime, ModelDownloadControl& control) {
  if (runtime.available) return ready_download_status(settings, profile_id, models_dir);
  std::optional<ModelDownloadStatus> last = control.last_download_status();
  // The control keeps a single status for all profiles, so one stored for another profile must not
  // answer here. An empty optional also makes this false, which guards the dereferences below.
  const bool last_is_ours = last && last->profile_id == profile_id;
  if (last_is_ours && is_in_progress(last->status)) return *last;
  if (runtime.status == "model_files_missing") {
    // A stored failure counts only while the files are missing. In other runtime states the
    // runtime's own reason is reported instead.
    if (last_is_ours && last->status == "failed") return *last;
    ModelDownloadStatus missing = blank_status(settings, profile_id, models_dir, "missing");
    missing.reason = "Model files are not installed yet.";
    return missing;
  }
  return failed_download_status(settings, profile_id, models_dir, runtime);
}

}  // namespace qv::model_download
