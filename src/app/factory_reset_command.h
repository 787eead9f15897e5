// `app_factory_reset`: back to the state of a first start without ending the
// process. It refuses while work that writes the data folders is under way,
// stops the start-up maintenance, then empties the catalogue and the data
// folders and resets the state.
//
//   | step | what                                           | on failure / refusal                          |
//   |------|------------------------------------------------|-----------------------------------------------|
//   | 1    | a scan runs (paused counts)                    | kScanRunningRefusal; nothing changed          |
//   | 2    | an embedding run runs (paused counts)          | asks it to cancel; kEmbeddingStoppingRefusal  |
//   | 3    | a model download runs                          | asks it to cancel, waits up to 5 s in 100 ms  |
//   |      |                                                | steps; still running: kDownloadStoppingRefusal|
//   | 4    | the start-up maintenance runs                  | asks it to stop and waits until it has        |
//   | 5    | factory_reset_catalogue (one transaction)      | the catalogue's text; nothing changed         |
//   | 6    | clear thumbnails folder                        | its text (clear_data_directory)               |
//   | 7    | clear vectors folder                           | its text                                      |
//   | 8    | clear embedding-proxies folder                 | its text                                      |
//   | 9    | with include_models: clear models folder,      | its text                                      |
//   |      | then the download control back to idle        |                                               |
//   | 10   | AppState reset (routes changed in memory stay) |                                               |
//   | 11   | the initial-state snapshot                     |                                               |
//
// Step 4: the maintenance deletes and rewrites thumbnail and vector files,
// and a folder emptied beside it would lose entries under its feet or get
// files back after it was emptied. Asked to stop, the maintenance ends at its
// next step or file, so the wait has no deadline. Step 8: the proxies are
// reduced copies of the user's images and must not outlive a reset.
// Entries that are gone by the time the reset reaches them (another writer)
// count as removed (clear_data_directory). After a failure in steps 6 to 9
// the catalogue is already empty and the state still shows the old picture;
// a second reset finishes the job (and the start-up maintenance of the next
// start deletes the thumbnails and vectors of assets the catalogue no longer
// holds).
//
// A process killed during steps 5 to 9 would leave the catalogue empty and
// the folders full for good, so steps 5 to 9 run between writing a marker
// file into the data folder (kFactoryResetMarkerName: "models" or
// "catalogue", flushed to disk first) and deleting it. Any answer of the call
// deletes it; only a process that ended in between leaves it, and the next
// start-up finishes that reset (finish_interrupted_factory_reset) before it
// uses the catalogue or the folders.
//
// Beyond what steps 2 to 4 stop, the reset stops or restarts nothing: the
// watcher keeps running; the stopped maintenance does not run again in this
// process (its flag stays set) and what it left is done by the next start;
// the controls keep their generations.
//
// Thread rule: the dispatcher's thread; it takes the scan, embedding and
// download controls one after another, never two at once, and blocks the
// dispatcher for up to the download wait and the maintenance's last step.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "app/startup_maintenance.h"
#include "core/records/database_status.h"
#include "core/records/initial_state.h"
#include "core/result.h"
#include "model_download/download_control.h"
#include "indexing/run_controls.h"
#include "state/app_state.h"

namespace qv::app {

inline constexpr const char* kScanRunningRefusal =
    "Cannot reset while local folders are being indexed. Pause or wait for indexing to stop, then try again.";
inline constexpr const char* kEmbeddingStoppingRefusal =
    "Semantic indexing is stopping. Try factory reset again in a moment.";
inline constexpr const char* kDownloadStoppingRefusal =
    "AI model download is stopping. Try factory reset again in a moment.";

// How long step 3 waits for a cancelled download, and how often it looks.
struct DownloadStopWait {
  std::chrono::milliseconds deadline{5000};
  std::chrono::milliseconds step{100};
};

struct FactoryResetControls {
  indexing::IndexingControl& indexing;
  indexing::EmbeddingControl& embedding;
  model_download::ModelDownloadControl& download;
  // The process's start-up maintenance (step 4); none: nothing to stop.
  StartupMaintenance* maintenance = nullptr;
};

inline constexpr const char* kFactoryResetMarkerName = "factory-reset-pending";

// The start-up's part: when the data folder holds the marker, runs steps 5
// to 9 (the models only when the marker says so; the download control is
// new anyway) and deletes the marker. True when a reset was finished.
Result<bool> finish_interrupted_factory_reset(const DatabaseStatus& status);

// Tests only: called with the name of each disk step of a reset once it is
// done ("catalogue", "thumbnails", "vectors", "proxies", "models"), so a test
// can end the process there, and with "maintenance" once step 4 has asked
// the maintenance to stop, before it waits. Not for concurrent use with a
// running reset.
void set_factory_reset_step_hook(std::function<void(std::string_view step)> hook);

Result<InitialState> app_factory_reset(bool include_models, state::AppState& app_state,
                                       const DatabaseStatus& status, const FactoryResetControls& controls,
                                       DownloadStopWait wait = {});

}  // namespace qv::app
