// What the rest of the program sees of a model download: the shared control
// that allows one download at a time and carries the cancel request and the
// last status, the reporter that stores each status and sends it to the front
// end, and the statuses the download commands answer with when no download
// speaks for itself.
//
// Thread safety: ModelDownloadControl is shared by the command dispatcher, the
// install thread and the download coordinator. Its mutex is held only for one
// read or update and no other lock is taken while it is held; events are sent
// after it is released. A control whose mutex was poisoned by a failing holder
// is a fatal error of whoever meets it: the operation throws
// std::runtime_error("model download control lock poisoned"), which ends the
// calling thread at its top-level handler.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/model_download_status.h"
#include "core/records/model_runtime_status.h"
#include "core/result.h"
#include "core/sync.h"
#include "model_download/model_manifest.h"

namespace qv::model_download {

inline constexpr const char* kDownloadControlPoisoned = "model download control lock poisoned";

class ModelDownloadControl {
 public:
  ModelDownloadControl() = default;
  ModelDownloadControl(const ModelDownloadControl&) = delete;
  ModelDownloadControl& operator=(const ModelDownloadControl&) = delete;

  bool is_download_running();
  // Claims the control for a new download: false (and `status` dropped) when
  // one runs; otherwise running, no cancel request, `status` stored.
  bool try_begin_download(const ModelDownloadStatus& status);
  // Asks a running download to stop; returns the running flag.
  bool request_download_cancel();
  // Ends the download: not running, no cancel request, `status` stored.
  void finish_download(const ModelDownloadStatus& status);
  // Back to idle without a last status.
  void reset_download_control();
  std::optional<ModelDownloadStatus> last_download_status();
  // Fails with "Model download was cancelled." while a cancel is requested.
  Status check_download_cancelled();
  // Stores `status` as the last status; running and cancel are left alone.
  void store_status(const ModelDownloadStatus& status);

  // For tests of the poisoned-lock rule.
  PoisonableMutex& TEST_mutex() { return mutex_; }

 private:
  PoisonableMutex::Guard lock();

  PoisonableMutex mutex_{kDownloadControlPoisoned};
  // State below is guarded by mutex_.
  std::optional<ModelDownloadStatus> last_status_;
  bool running_ = false;
  bool cancel_requested_ = false;
};

// Sends one status to the front end as the "model_download_progress" event on
// "models://download". The application core supplies it; a failure to send is
// the sink's to ignore.
using DownloadEventSink = std::function<void(const ModelDownloadStatus&)>;

struct ModelDownloadReporter {
  std::shared_ptr<ModelDownloadControl> control;
  DownloadEventSink send_event;  // may be empty: nothing is sent
};

// Stores a copy of `status` in the control, then sends it.
void report_download_status(const ModelDownloadReporter& reporter, const ModelDownloadStatus& status);

// `current` becomes a copy of `status`, which is then reported.
void set_download_status(ModelDownloadStatus& current, const ModelDownloadReporter& reporter,
                         const ModelDownloadStatus& status);

// The model directory text of a profile: models folder / storage id.
std::string model_directory_text(std::string_view profile_id, const std::filesystem::path& models_dir);

// Status "ready", no reason, the manifest address (from `settings`) and model directory, zero
// counters, no totals and no current file.
ModelDownloadStatus ready_download_status(const ModelDownloadSettings& settings, std::string_view profile_id, const std::filesystem::path& models_dir);
// The same with status "queued".
ModelDownloadStatus queued_download_status(const ModelDownloadSettings& settings, std::string_view profile_id, const std::filesystem::path& models_dir);
// Status "failed" for a model that cannot run, with the runtime's reason.
ModelDownloadStatus failed_download_status(const ModelDownloadSettings& settings, std::string_view profile_id, const std::filesystem::path& models_dir,
                                           const ModelRuntimeStatus& runtime);
// What the download commands answer for a profile: ready, the running
// download's status, the stored failure or "missing", or the runtime failure.
ModelDownloadStatus current_download_status(const ModelDownloadSettings& settings, std::string_view profile_id, const std::filesystem::path& models_dir,
                                            const ModelRuntimeStatus& runtime, ModelDownloadControl& control);

}  // namespace qv::model_download
