// The factory reset; see factory_reset_command.h.
#include "app/factory_reset_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "app/data_folders.h"
#include "catalogue/factory_reset.h"
#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/unique_fd.h"
#include "core/whole_file.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

// The hook lives in a function-local static, created empty on first use, and both the setter and
// step_done reach it through this reference.
std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void step_done(std::string_view step) {
  // Calling an empty std::function throws, so a process that set no hook skips the call.
  if (step_hook()) step_hook()(step);
}

fs::path marker_path(const DatabaseStatus& status) { return fs::path(status.app_data_dir) / kFactoryResetMarkerName; }

// Flushing a file does not by itself guarantee that its name in the folder is on disk. The folder
// is therefore flushed too, or a new marker could vanish in a system crash.
Status flush_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return fail(dir.string() + ": " + os_error_text(errno));
  return {};
}

// The marker is on disk before the catalogue changes.
Status write_marker(const DatabaseStatus& status, bool include_models) {
  const fs::path path = marker_path(status);
  const std::string content = include_models ? "models\n" : "catalogue\n";
  // O_TRUNC empties a marker that is already there, so its old text cannot mix with the new
  // choice.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(path.string() + ": " + os_error_text(errno));
  // write_all answers 0 on success, otherwise an error number or kWriteMadeNoProgress, which has
  // its own text instead of a system one.
  if (const int error = write_all(fd.get(), content); error != 0) {
    return fail(path.string() + ": " +
                (error == kWriteMadeNoProgress ? std::string(kWriteMadeNoProgressText) : os_error_text(error)));
  }
  if (::fsync(fd.get()) != 0) return fail(path.string() + ": " + os_error_text(errno));
  return flush_directory(path.parent_path());
}

Status remove_marker(const DatabaseStatus& status) {
  const fs::path path = marker_path(status);
  // A marker that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(path.string() + ": " + os_error_text(errno));
  return {};
}

// Steps 5 to 9 without the download control.
Status reset_disk(const DatabaseStatus& status, bool include_models) {
  // The catalogue goes first, so its failure returns before a folder is touched. A later failure
  // leaves the remaining folders as they were, and a repeat run starts again from the top.
  QV_TRY_STATUS(catalogue::factory_reset_catalogue(status.sqlite_path));
  step_done("catalogue");
  QV_TRY_STATUS(clear_data_directory(status.thumbnails_dir));
  step_done("thumbnails");
  QV_TRY_STATUS(clear_data_directory(status.vector_store_dir));
  step_done("vectors");
  QV_TRY_STATUS(clear_data_directory(embedding_proxies_dir(status)));
  step_done("proxies");
  if (include_models) {
    QV_TRY_STATUS(clear_data_directory(status.models_dir));
    step_done("models");
  }
  return {};
}

}  // namespace

void set_factory_reset_step_hook(std::function<void(std::string_view step)> hook) { step_hook() = std::move(hook); }

Result<bool> finish_interrupted_factory_reset(const DatabaseStatus& status) {
  const fs::path path = marker_path(status);
  std::error_code error;
  // symlink_status looks at the entry itself, so a marker that is a dangling link still counts as
  // present.
  if (!fs::exists(fs::symlink_status(path, error))) {
    // A missing marker may set the error code as well, and that case means no reset is pending.
    // Other errors are reported, so an unreadable folder does not pass for one without a marker.
    if (error && error != std::errc::no_such_file_or_directory) return fail(path.string() + ": " + error.message());
    return false;
  }
  // Unreadable or unknown content keeps the models: deleting them is the
  // one step that cannot be made good by downloading nothing.
  auto content = read_whole_file(path);
  // rfind from position 0 tests only the start of the text: "models\n" gives 0 and includes the
  // models, "catalogue\n" gives npos and keeps them.
  const bool include_models = content.ok() && content->rfind("models", 0) == 0;
  QV_TRY_STATUS(reset_disk(status, include_models));
  // Reached only when the disk steps succeeded; after a failure the marker stays, so a later start
  // can try again.
  QV_TRY_STATUS(remove_marker(status));
  return true;
}

Result<InitialState> app_factory_reset(bool include_models, state::AppState& app_state,
                                       const DatabaseStatus& status, const FactoryResetControls& controls,
                                       DownloadStopWait wait) {
  // The scan is checked before anything is asked to cancel, so this refusal leaves an embedding
  // run or a download going.
  QV_TRY(bool scanning, controls.indexing.is_running());
  if (scanning) return fail(kScanRunningRefusal);

  QV_TRY(bool embedding, controls.embedding.is_running());
  if (embedding) {
    QV_TRY_STATUS(controls.embedding.request_cancel());
    return fail(kEmbeddingStoppingRefusal);
  }

  if (controls.download.is_download_running()) {
    controls.download.request_download_cancel();
    // The steady clock is not moved by changes to the system time. With the default wait, the loop
    // looks about 50 times, every 100 ms for 5 s.
    const auto deadline = std::chrono::steady_clock::now() + wait.deadline;
    while (controls.download.is_download_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(wait.step);
    }
    // The loop ends either because the download stopped or because time ran out, so the state is
    // read once more to tell which.
    if (controls.download.is_download_running()) return fail(kDownloadStoppingRefusal);
  }

  if (controls.maintenance != nullptr) {
    controls.maintenance->ask_to_stop();
    step_done("maintenance");
    controls.maintenance->wait_ended();
  }

  // If the marker cannot be written, the call returns here with the catalogue and folders not yet
  // emptied.
  QV_TRY_STATUS(write_marker(status, include_models));
  // The result is kept instead of returned at once, so that remove_marker below runs after a
  // failure too.
  const Status reset = reset_disk(status, include_models);
  // The call answers, so nobody is left to be surprised by a half-done
  // reset: a failure is reported now and a second reset finishes it.
  const Status unmarked = remove_marker(status);
  // The reset's error is reported ahead of the marker's when both fail. Either one returns before
  // the download control and AppState are reset.
  QV_TRY_STATUS(reset);
  QV_TRY_STATUS(unmarked);
  if (include_models) controls.download.reset_download_control();
  QV_TRY_STATUS(app_state.reset());
  // Taken after the state reset, so the answer shows the emptied state.
  return app_state.snapshot_initial_state(status);
}

}  // namespace qv::app
