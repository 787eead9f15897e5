// The state objects the commands are handed by type, never read from the
// arguments. The application registers them once (the desktop shell at
// start-up, the command host and tests with their own set), so several
// applications can live side by side in one test process.
//
//   | name in the table  | member              | registered                     |
//   |--------------------|---------------------|--------------------------------|
//   | `state`            | state               | before the window opens        |
//   | `databaseStatus`   | database_status     | the holder before the window   |
//   |                    |                     | opens, its value by the        |
//   |                    |                     | start-up set-up                |
//   | `indexingControl`  | indexing_control    | before the window opens        |
//   | `embeddingControl` | embedding_control   | before the window opens        |
//   | `downloadControl`  | download_control    | before the window opens        |
//   | `app`              | events              | the event sink: the shell's    |
//   |                    |                     | handle, events out             |
//   | (the searches')    | search              | before the window opens: the   |
//   |                    |                     | runner cache, vector store and |
//   |                    |                     | search counters the app owns   |
//   | (maintenance flag) | maintenance         | before the window opens        |
//
// The last two have no name in the command table: the searches and the
// initial-state command take them like the others.
//
// Shared ownership, because background threads a command starts keep what
// they use after the command has answered.
// Thread rule: set every member before the first command; read-only after.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/factory_reset_command.h"
#include "app/search_services.h"
#include "app/startup_maintenance.h"
#include "core/line_reporter.h"
#include "core/records/database_status.h"
#include "core/records/embedding_run_summary.h"
#include "core/result.h"
#include "core/thread_group.h"
#include "model_download/download_control.h"
#include "embedding/model_readiness.h"
#include "embedding/runner_cache.h"
#include "vectors/vector_store.h"
#include "indexing/run_controls.h"
#include "media/decode_budget.h"
#include "state/app_state.h"
#include "state/event_sink.h"
#include "state/registered_database_status.h"

namespace qv::app {

struct CommandContext {
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<state::RegisteredDatabaseStatus> database_status;
  std::shared_ptr<indexing::IndexingControl> indexing_control;
  std::shared_ptr<indexing::EmbeddingControl> embedding_control;
  std::shared_ptr<model_download::ModelDownloadControl> download_control;
  std::shared_ptr<state::EventSink> events;
  std::shared_ptr<SearchServices> search;
  std::shared_ptr<StartupMaintenance> maintenance;
  // How long the factory reset waits for a cancelled model download.
  DownloadStopWait download_stop_wait;
  // Starts the embedding run (or answers that one is active). The
  // application wires it to the run's starter; the model download and the
  // retry of failed jobs call it too. Empty: nothing starts.
  std::function<Result<EmbeddingRunSummary>()> start_embedding_run;
  // Tells the folder watcher that the library list changed, so that it checks
  // the roots (and watches a new one) now rather than at its next 15 s mark.
  // The library commands call it after a change. Empty: nothing is told.
  std::function<void()> libraries_changed;
  // The process's vector store, so removals of the library commands take the
  // same writer lock as the run's appends. Empty: a store on the vector folder.
  std::shared_ptr<vectors::VectorStore> vector_store;
  // The application's background threads: every thread a command starts
  // (scan passes, thumbnail stages, the model download, the embedding run
  // through start_embedding_run) joins this group, so the application can
  // stop and join them before it goes. Required by the commands that start
  // work: without it they fail with kNoThreadGroup.
  std::shared_ptr<ThreadGroup> threads;
  // The process's bound on the memory of large image decodes, for the
  // thumbnail stages the commands start. Empty: decodes are not bounded.
  std::shared_ptr<media::DecodeBudget> decode_budget;
  // The process's model load checks (embedding/model_readiness.h), for the
  // model commands' probes. Never empty: a context not made by the
  // application starts with checks of its own.
  std::shared_ptr<embedding::ModelLoadChecks> model_checks = std::make_shared<embedding::ModelLoadChecks>();
  // Where the work the commands start (scan passes, thumbnail stages, the
  // model download) writes the failures that reach nobody: the
  // application's reporter.
  LineReporter report = report_to_stderr;
};

// Takes one registered state object for `command`: the object, or "state
// `{name}` is not registered for command `{command}`" when the application
// has not registered it (a command reached the dispatcher before start-up).
template <typename T>
Result<T*> take_state(const std::shared_ptr<T>& object, std::string_view name, std::string_view command) {
  if (!object) {
    return fail("state `" + std::string(name) + "` is not registered for command `" + std::string(command) + "`");
  }
  return object.get();
}

// "command {command} failed: {cause}": the answer of a command whose body
// could not go on (its background work did not start, or it threw).
Error command_failed(std::string_view command, std::string_view cause);

// Takes the data locations for `command`: as take_state, then the registered
// status, or "database status is not registered" before the start-up set-up
// registered it.
Result<std::shared_ptr<const DatabaseStatus>> take_database_status(const CommandContext& context,
                                                                   std::string_view command);

}  // namespace qv::app
