// The factory reset; see factory_reset_command.h.
#include "app/factory_reset_command.h"

#include <thread>

#include "app/data_folders.h"
#include "catalogue/factory_reset.h"

namespace qv::app {

Result<InitialState> app_factory_reset(bool include_models, state::AppState& app_state,
                                       const DatabaseStatus& status, const FactoryResetControls& controls,
                                       DownloadStopWait wait) {
  QV_TRY(bool scanning, controls.indexing.is_running());
  if (scanning) return fail(kScanRunningRefusal);

  QV_TRY(bool embedding, controls.embedding.is_running());
  if (embedding) {
    QV_TRY_STATUS(controls.embedding.request_cancel());
    return fail(kEmbeddingStoppingRefusal);
  }

  if (controls.download.is_download_running()) {
    controls.download.request_download_cancel();
    const auto deadline = std::chrono::steady_clock::now() + wait.deadline;
    while (controls.download.is_download_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(wait.step);
    }
    if (controls.download.is_download_running()) return fail(kDownloadStoppingRefusal);
  }

  QV_TRY_STATUS(catalogue::factory_reset_catalogue(status.sqlite_path));
  QV_TRY_STATUS(clear_data_directory(status.thumbnails_dir));
  QV_TRY_STATUS(clear_data_directory(status.vector_store_dir));
  QV_TRY_STATUS(clear_data_directory(embedding_proxies_dir(status)));
  if (include_models) {
    QV_TRY_STATUS(clear_data_directory(status.models_dir));
    controls.download.reset_download_control();
  }
  QV_TRY_STATUS(app_state.reset());
  return app_state.snapshot_initial_state(status);
}

}  // namespace qv::app
