// The bodies of the model and settings commands: the runtime probe, the
// download status and start, the model selection and the scenario routes.
//
//   | command                        | answer                          | errors                              |
//   |--------------------------------|---------------------------------|-------------------------------------|
//   | models_probe_runtime           | ModelRuntimeStatus              | only a poisoned state               |
//   | models_get_download_status     | ModelDownloadStatus             | "No model profile is configured."   |
//   | models_start_download          | ModelDownloadStatus             | as above                            |
//   | settings_update_model_runtime  | ModelRuntimeSettings            | "unknown model profile: {id}",      |
//   |                                |                                 | "unknown runtime provider: {id}",   |
//   |                                |                                 | the catalogue's text                |
//   | settings_update_model_routes   | every ScenarioRoute, in order   | only a poisoned state               |
//
// The probe and the download commands judge the installed files by their
// contents (embedding/model_readiness.h): files that are all there but do
// not load answer "runtime_load_failed" with the loader's text, and the
// download status is then "failed" with "Model runtime is unavailable: "
// and that text.
//
// A download starts only when the selected model's files are missing, or
// are all there but do not load (they are removed first), and no download
// of any profile runs; it runs on a thread of the application's group that
// owns copies of what it uses and sends its statuses as
// "model_download_progress" on "models://download".
//
// Thread rule: the commands run on the dispatcher's thread. The AppState lock
// and the download control's lock are never held together.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/argument_records.h"
#include "core/line_reporter.h"
#include "core/records/database_status.h"
#include "core/records/embedding_run_summary.h"
#include "core/records/model_download_status.h"
#include "core/records/model_profile.h"
#include "core/records/model_runtime_settings.h"
#include "core/records/model_runtime_status.h"
#include "core/result.h"
#include "core/thread_group.h"
#include "embedding/model_readiness.h"
#include "model_download/download_control.h"
#include "model_download/model_install.h"
#include "state/app_state.h"
#include "state/event_sink.h"

namespace qv::app {

// Starts the embedding run when none is active (CommandContext).
using EmbeddingRunStarter = std::function<Result<EmbeddingRunSummary>()>;

Result<ModelRuntimeStatus> probe_runtime(state::AppState& state, const DatabaseStatus& database,
                                         embedding::ModelLoadChecks& checks);

Result<ModelDownloadStatus> get_download_status(state::AppState& state, const DatabaseStatus& database,
                                                model_download::ModelDownloadControl& control,
                                                embedding::ModelLoadChecks& checks);

// What the download thread is started with, beside the selection.
struct DownloadStart {
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<state::EventSink> events;
  std::shared_ptr<model_download::ModelDownloadControl> control;
  // Called on the download thread after a final "ready" when assets wait.
  EmbeddingRunStarter start_embedding_run;
  // Tests point the download at a loopback release service.
  model_download::ModelInstallOptions install_options;
  // The application's background threads; the download thread starts in it.
  // Required.
  std::shared_ptr<ThreadGroup> threads;
  // The command that starts the download: a thread that cannot start fails
  // it with "command {command} failed: {cause}".
  std::string command;
  // Where the download thread writes a failure that ends it unannounced.
  LineReporter report = report_to_stderr;
  // The process's model load checks: the probes of the selection and the
  // check of downloaded files.
  std::shared_ptr<embedding::ModelLoadChecks> model_checks = std::make_shared<embedding::ModelLoadChecks>();
};

Result<ModelDownloadStatus> start_download(const DatabaseStatus& database, const DownloadStart& start);

// Sends `status` as "model_download_progress"; a failed send is dropped.
void emit_download_status(state::EventSink& events, const ModelDownloadStatus& status);

// On the download thread after a final "ready": recounts the pending assets
// with the current priority strategy and starts the run when any wait. A
// catalogue failure ends it silently.
void resume_embedding_after_download(state::AppState& state, const DatabaseStatus& database,
                                     const EmbeddingRunStarter& start_embedding_run);

// Checks both ids (profile first) before anything is stored, saves them, then
// applies them to the state; a failure leaves state and catalogue unchanged.
Result<ModelRuntimeSettings> update_model_runtime(state::AppState& state, const DatabaseStatus& database,
                                                  const ModelRuntimeSettingsUpdate& update);

Result<std::vector<ScenarioRoute>> update_model_routes(state::AppState& state,
                                                       const std::vector<ModelRouteUpdate>& updates);

}  // namespace qv::app
