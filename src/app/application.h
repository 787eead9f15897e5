// The application: every state object the commands and background threads
// share, owned in one place (no globals), the start-up set-up the shell runs
// once, and the two application commands that belong to
// start-up and reset. The desktop program builds one in main; the command
// host and the tests build as many as they like, each over its own data
// folder.
//
//   | object                     | made                  | handed to                      |
//   |----------------------------|-----------------------|--------------------------------|
//   | AppState                   | construction          | commands, threads              |
//   | RegisteredDatabaseStatus   | construction (empty); | commands, threads              |
//   |                            | filled by setup()     |                                |
//   | IndexingControl            | construction (idle)   | scan commands, watcher, reset  |
//   | EmbeddingControl           | construction (idle)   | embedding commands, reset      |
//   | ModelDownloadControl       | construction (idle)   | model commands, reset          |
//   | SearchServices: runner     | construction (the     | searches, embedding run, purge |
//   | cache, VectorStore (root:  | store touches no disk |                                |
//   | <data dir>/vectors),       | before it is used)    |                                |
//   | search counters            |                       |                                |
//   | DecodeBudget (bound on the | construction          | runner cache, thumbnail stages |
//   | memory of large decodes)   |                       | (commands), embedding run      |
//   | ModelLoadChecks (outcomes  | construction          | model commands, embedding run  |
//   | of loading model files)    |                       |                                |
//   | EventFanOut (event sink)   | construction          | everything that sends events   |
//   | StartupMaintenance         | construction          | app_get_initial_state          |
//   | BlockingPool, Dispatcher   | construction          | the shell / the command host   |
//   | ThreadGroup                | construction          | everything that starts threads |
//   | LibraryWatcher             | setup() step 10       | (kept until shutdown)          |
//
// Set-up (setup()), in order; "abort" returns the literal and the cause:
//   1. the data folder (ApplicationOptions::data_dir, else the XDG data folder
//      for the identifier); abort "failed to resolve app data dir: "
//   2. open_catalogue (folders, migrations, seed), then the scan look-up
//      tables for catalogues made before they existed; abort "failed to
//      initialize database: " and a cause that names the catalogue file. A
//      catalogue that cannot be opened is never deleted or replaced.
//   2a. a factory reset the process running it did not live to finish
//      (factory_reset_command.h) is finished; abort "failed to finish an
//      interrupted factory reset: "
//   3. the shipped models from <resource dir>/models (resource dir:
//      ApplicationOptions::resource_dir, else the executable's folder; not
//      resolvable: skipped); abort "failed to install bundled model assets: "
//   4. requeue_interrupted_scan_jobs; abort "failed to recover interrupted
//      scan jobs: "
//   5. requeue_interrupted_embedding_jobs; abort "failed to recover
//      interrupted embedding jobs: "
//   5a. the embedding proxies and proxy temporary files earlier processes
//      left (embedding/proxies.h; before any run of this process starts)
//   6. register the DatabaseStatus; make the VectorStore
//   7. the stored model selection (failure: the initial one stays)
//   8. folders and counters ("Recent projects first") into AppState (a
//      failure to list keeps the empty picture; a failure to count stores the
//      folders with the default summary)
//   9. pending assets and a ready model (both asked every time): the
//      embedding run starts; its answer is dropped
//  10. the folder watcher (real change notifications, the user's folders,
//      the real clock); a thread that cannot be started ends start-up
//  11. what the last run left unfinished, right away rather than at the
//      periodic rescan: the libraries whose scan job waits (step 4's among
//      them) and whose root is a folder are scanned as indexing_start would
//      scan them (their walks wait for the watcher's first root check; an
//      unreachable root waits for the check to find it again), and when a
//      visible asset has no thumbnail the thumbnail stage runs. Failures are
//      dropped; a start with nothing unfinished starts neither.
//
// Shutdown (shutdown(), also run by the destructor): every thread the
// application, its set-up and its commands start belongs to its ThreadGroup
// (the embedding run, scan passes, thumbnail stages, the model download, the
// start-up maintenance) or is the watcher's own. Shutdown refuses new
// threads, stops and joins the watcher, shuts the two run controls down (a
// scan pass fails at its next checkpoint; the embedding run at its next one,
// within a quarter of a second, and then kills its worker processes rather
// than wait for their encodes), cancels a model download (thumbnail stages
// see the closed group before their next image), then joins everything
// within ApplicationOptions::shutdown_wait. A thread still running after
// that is reported and left to end on its own; it holds shared ownership of
// all it touches. Work cut short is left as a previous run's interrupted
// work: its jobs are queued again by the next start-up. After shutdown every
// command that would start work fails with "the application is shutting
// down".
//
// Thread rule: setup() once, on the thread the shell runs it on (its own,
// while the window already shows the page), before any command (the shell
// holds the page's commands until it returns); shutdown() from the thread that owns the application, after the
// last command it hands in; the accessors from any thread in between.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/blocking_pool.h"
#include "app/command_context.h"
#include "app/dispatcher.h"
#include "app/event_fan_out.h"
#include "app/search_services.h"
#include "app/factory_reset_command.h"
#include "app/scan_commands.h"
#include "app/startup_maintenance.h"
#include "core/records/database_status.h"
#include "core/records/initial_state.h"
#include "core/result.h"
#include "core/thread_group.h"
#include "model_download/download_control.h"
#include "embedding/model_readiness.h"
#include "embedding/runner_cache.h"
#include "vectors/vector_store.h"
#include "indexing/library_watcher.h"
#include "indexing/run_controls.h"
#include "state/app_state.h"
#include "state/registered_database_status.h"

namespace qv::app {

inline constexpr const char* kRecentProjectsFirst = "Recent projects first";

struct ApplicationOptions {
  // Names the per-user data folder (the shell configuration's identifier).
  std::string identifier = "ai.zendrith.desktop";
  // The data folder to use instead of the XDG one (the command host, tests).
  std::optional<std::filesystem::path> data_dir;
  // The resource folder to use instead of the executable's (tests).
  std::optional<std::filesystem::path> resource_dir;
  // Where background failures are written (standard error by default): the
  // application hands it to every starter of background work (the start-up
  // maintenance, the search pool, scan passes and thumbnail stages, the model
  // download, the embedding run and its worker clients, the folder watcher)
  // and writes its shutdown's own line there.
  LineReporter report = report_to_stderr;
  // How long the factory reset waits for a cancelled model download.
  DownloadStopWait download_stop_wait;
  // Threads of the pool the searches run on (0: chosen from the processors).
  std::size_t search_threads = 0;
  // The executable the embedding run starts as its worker processes (with
  // "--embedding-worker"); empty: this program's own.
  std::string embedding_worker_executable;
  // How long shutdown waits for the background threads to end.
  std::chrono::milliseconds shutdown_wait{std::chrono::seconds(5)};
  // The folder watcher's clock (its root checks, periodic rescans and quiet
  // times); empty: the steady clock. Tests move it by hand.
  std::function<indexing::WatchClock::time_point()> watcher_clock;
};

// What setup() decided beyond the state it stored.
struct SetupOutcome {
  std::uint64_t requeued_scan_jobs = 0;
  std::uint64_t requeued_embedding_jobs = 0;
  bool shipped_models_installed = false;  // false: no resource folder
  bool embedding_resume_due = false;      // pending assets and a ready model
  bool embedding_run_started = false;     // step 9 started a run
  bool scan_resume_due = false;           // step 11 found scan jobs waiting and asked for their scan
  bool thumbnail_stage_started = false;   // step 11 started the thumbnail stage
};

class Application {
 public:
  explicit Application(ApplicationOptions options = {});
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  // Shuts down (see the file comment) before anything is destroyed.
  ~Application();

  // The data folder of step 1 (the shell needs it before the set-up runs,
  // for its single-instance guard); its failure text has no prefix.
  Result<std::filesystem::path> resolve_data_dir() const;

  // The set-up; see the file comment. Call once.
  Result<SetupOutcome> setup();

  // Stops and joins the background threads; see the file comment. The first
  // call returns how many threads were left running; later calls do nothing
  // and return 0.
  std::size_t shutdown();
  // The folder watcher (tests); null before step 10 and after shutdown.
  const indexing::LibraryWatcher* library_watcher() const { return watcher_.get(); }
  const std::shared_ptr<ThreadGroup>& threads() const { return threads_; }

  // The two commands (initial_state_command.h, factory_reset_command.h) on
  // this application's objects. Before setup() they fail with
  // "database status is not registered".
  Result<InitialState> get_initial_state();
  Result<InitialState> factory_reset(bool include_models);

  // The command dispatcher over this application's objects: the shell's and
  // the command host's one door for commands.
  Dispatcher& dispatcher() { return *dispatcher_; }
  // What the dispatcher hands the commands.
  const CommandContext& command_context() const { return context_; }

  const std::shared_ptr<state::AppState>& app_state() const { return app_state_; }
  const std::shared_ptr<state::RegisteredDatabaseStatus>& database_status() const { return database_status_; }
  const std::shared_ptr<indexing::IndexingControl>& indexing_control() const { return indexing_control_; }
  const std::shared_ptr<indexing::EmbeddingControl>& embedding_control() const { return embedding_control_; }
  const std::shared_ptr<model_download::ModelDownloadControl>& download_control() const { return download_control_; }
  const std::shared_ptr<SearchServices>& search_services() const { return search_; }
  const std::shared_ptr<EventFanOut>& events() const { return events_; }
  StartupMaintenance& maintenance() { return *maintenance_; }
  // The vector store; fails when the data folder could not be resolved.
  Result<std::shared_ptr<vectors::VectorStore>> vector_store() const;

 private:
  ApplicationOptions options_;
  // First, so that the objects made after it can be handed it.
  std::shared_ptr<ThreadGroup> threads_;
  std::shared_ptr<state::AppState> app_state_;
  std::shared_ptr<state::RegisteredDatabaseStatus> database_status_;
  std::shared_ptr<indexing::IndexingControl> indexing_control_;
  std::shared_ptr<indexing::EmbeddingControl> embedding_control_;
  std::shared_ptr<model_download::ModelDownloadControl> download_control_;
  std::shared_ptr<EventFanOut> events_;
  std::shared_ptr<StartupMaintenance> maintenance_;
  std::shared_ptr<SearchServices> search_;
  std::shared_ptr<embedding::ModelLoadChecks> model_checks_;
  CommandContext context_;
  // Declared before the dispatcher: searches still running when the
  // application goes answer before the pool's threads are joined.
  std::unique_ptr<BlockingPool> pool_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<indexing::LibraryWatcher> watcher_;
  std::mutex shutdown_mutex_;
  bool shut_down_ = false;  // guarded by shutdown_mutex_

  // What the scans this application starts by itself are handed: the
  // passes of step 11 and the ones asked for during a watcher's rescan.
  ScanServices scan_services() const;
  // Step 11.
  void resume_unfinished_work(const DatabaseStatus& status, SetupOutcome& outcome);
};

}  // namespace qv::app
