// The application's objects and its start-up set-up; see application.h.
#include "app/application.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "app/data_folders.h"
#include "app/initial_state_command.h"
#include "app/scan_commands.h"
#include "catalogue/connection.h"
#include "catalogue/embedding_jobs.h"
#include "indexing/embedding_run_start.h"
#include "catalogue/indexing_summary.h"
#include "catalogue/scan_indexes.h"
#include "catalogue/scan_jobs.h"
#include "catalogue/settings.h"
#include "catalogue/source_folders.h"
#include "catalogue/startup.h"
#include "catalogue/work_lists.h"
#include "core/model_catalogue.h"
#include "core/path_helpers.h"
#include "embedding/proxies.h"
#include "indexing/thumbnail_stage.h"
#include "model_files/shipped_models.h"
#include "platform/app_dirs.h"
#include "platform/processors.h"

namespace qv::app {

namespace fs = std::filesystem;

namespace {

Error with_prefix(std::string_view prefix, const std::string& cause) { return fail(std::string(prefix) + cause); }

// open_catalogue's folder failures name their folder already; every other
// failure is SQLite's bare text ("file is not a database"), which would leave
// the user guessing which file is meant.
std::string name_the_catalogue(const fs::path& sqlite_path, const std::string& cause) {
  if (cause.rfind("failed to create directory ", 0) == 0) return cause;
  return "catalogue " + path_string(sqlite_path) + ": " + cause;
}

Result<DatabaseStatus> initialize_database(const fs::path& data_dir) {
  const fs::path sqlite_path = data_dir / catalogue::kCatalogueFileName;
  auto opened = catalogue::open_catalogue(data_dir);
  if (!opened.ok()) return fail(name_the_catalogue(sqlite_path, opened.error()));
  // Catalogues made before the scan's look-up tables existed get them now,
  // outside any scan's transaction.
  auto conn = catalogue::open_connection(sqlite_path);
  if (!conn.ok()) return fail(name_the_catalogue(sqlite_path, conn.error()));
  if (auto prepared = catalogue::prepare_scan_indexes(conn.value()); !prepared.ok()) {
    return fail(name_the_catalogue(sqlite_path, prepared.error()));
  }
  return opened;
}

// Step 8: the folders and counters as the catalogue has them now.
void load_library_picture(state::AppState& app_state, const DatabaseStatus& status) {
  // Kept for the page's first initial state, which then costs nothing when
  // the catalogue did not change in between.
  if (app_state.refresh_library_state(status.sqlite_path, std::string(kRecentProjectsFirst)).ok()) return;
  auto folders = catalogue::list_source_folders(status.sqlite_path);
  if (!folders.ok()) return;
  LibraryState library;
  library.source_folders = std::move(folders).value();
  library.indexing_summary = default_indexing_summary();
  if (auto conn = catalogue::open_connection(status.sqlite_path); conn.ok()) {
    if (auto summary = catalogue::load_indexing_summary(conn.value(), kRecentProjectsFirst); summary.ok()) {
      library.indexing_summary = std::move(summary).value();
    }
  }
  (void)app_state.store_library_state(std::move(library));
}

}  // namespace

Application::Application(ApplicationOptions options)
    : options_(std::move(options)),
      threads_(std::make_shared<ThreadGroup>()),
      app_state_(std::make_shared<state::AppState>()),
      database_status_(std::make_shared<state::RegisteredDatabaseStatus>()),
      indexing_control_(std::make_shared<indexing::IndexingControl>()),
      embedding_control_(std::make_shared<indexing::EmbeddingControl>()),
      download_control_(std::make_shared<model_download::ModelDownloadControl>()),
      events_(std::make_shared<EventFanOut>()),
      maintenance_(std::make_shared<StartupMaintenance>(threads_, options_.report)),
      search_(std::make_shared<SearchServices>()),
      model_checks_(std::make_shared<embedding::ModelLoadChecks>()) {
  // The searches' parts exist before the dispatcher that hands them out. The
  // store's folder is where open_catalogue puts it; the store reads nothing
  // before its first use, which comes after the set-up. An unresolvable data
  // folder leaves no store: the set-up then fails before any command runs.
  // One bound on large image decodes for everything this application runs:
  // thumbnail stages, the embedding run's proxies and the image searches.
  auto decode_budget = std::make_shared<media::DecodeBudget>();
  search_->runners = std::make_shared<embedding::RunnerCache>(decode_budget);
  search_->activity = std::make_shared<indexing::SearchActivity>();
  if (auto data_dir = resolve_data_dir(); data_dir.ok()) {
    search_->vector_store = std::make_shared<vectors::VectorStore>(*data_dir / catalogue::kVectorsFolderName);
  }
  context_.state = app_state_;
  context_.database_status = database_status_;
  context_.indexing_control = indexing_control_;
  context_.embedding_control = embedding_control_;
  context_.download_control = download_control_;
  context_.events = events_;
  context_.search = search_;
  context_.maintenance = maintenance_;
  context_.download_stop_wait = options_.download_stop_wait;
  context_.vector_store = search_->vector_store;
  context_.threads = threads_;
  context_.decode_budget = decode_budget;
  context_.report = options_.report;
  context_.model_checks = model_checks_;
  context_.libraries_changed = [this] {
    std::lock_guard lock(shutdown_mutex_);
    if (watcher_) watcher_->check_roots_soon();
  };
  // The run reads the registered locations when it starts, so the starter can
  // be handed out before the set-up has registered them.
  context_.start_embedding_run = [state = app_state_, control = embedding_control_,
                                  locations = database_status_, events = events_, search = search_,
                                  threads = threads_, worker = options_.embedding_worker_executable,
                                  decode_budget, report = options_.report,
                                  checks = model_checks_]() -> Result<EmbeddingRunSummary> {
    QV_TRY(auto status, locations->get());
    indexing::EmbeddingRunStart start;
    start.app_state = state;
    start.control = control;
    start.database_status = state::clone_database_status(*status);
    start.services.events = events;
    start.services.vector_store = search->vector_store;
    start.services.search_activity = search->activity;
    start.services.worker_options.executable = worker;
    start.threads = threads;
    start.services.decode_budget = decode_budget;
    start.services.report = report;
    start.services.model_checks = checks;
    return indexing::start_embedding_run(start);
  };
  const std::size_t threads =
      options_.search_threads != 0
          ? options_.search_threads
          : default_blocking_pool_size(platform::available_processors().value_or(2));
  pool_ = std::make_unique<BlockingPool>(threads, options_.report);
  dispatcher_ = std::make_unique<Dispatcher>(CommandTable::standard(), context_, *pool_);
}

Result<fs::path> Application::resolve_data_dir() const {
  if (options_.data_dir) return *options_.data_dir;
  return platform::user_data_dir(options_.identifier, platform::DataDirEnvironment::from_process());
}

Result<SetupOutcome> Application::setup() {
  SetupOutcome outcome;

  auto data_dir = resolve_data_dir();
  if (!data_dir.ok()) return with_prefix("failed to resolve app data dir: ", data_dir.error());

  auto database = initialize_database(data_dir.value());
  if (!database.ok()) return with_prefix("failed to initialize database: ", database.error());
  const DatabaseStatus& status = database.value();

  if (auto finished = finish_interrupted_factory_reset(status); !finished.ok()) {
    return with_prefix("failed to finish an interrupted factory reset: ", finished.error());
  }

  std::optional<fs::path> resource_dir = options_.resource_dir;
  if (!resource_dir) {
    if (auto found = platform::executable_dir(); found.ok()) resource_dir = std::move(found).value();
  }
  if (resource_dir) {
    if (auto installed = model_files::install_shipped_models(*resource_dir, status.models_dir); !installed.ok()) {
      return with_prefix("failed to install bundled model assets: ", installed.error());
    }
    outcome.shipped_models_installed = true;
  }

  auto scans = catalogue::requeue_interrupted_scan_jobs(status.sqlite_path);
  if (!scans.ok()) return with_prefix("failed to recover interrupted scan jobs: ", scans.error());
  outcome.requeued_scan_jobs = scans.value();

  auto embeddings = catalogue::requeue_interrupted_embedding_jobs(status.sqlite_path);
  if (!embeddings.ok()) return with_prefix("failed to recover interrupted embedding jobs: ", embeddings.error());
  outcome.requeued_embedding_jobs = embeddings.value();

  // Every run deletes its proxies once their vectors are stored, so what the
  // folder holds now was left by a process that did not get that far. No run
  // of this process has started yet (the resume below is the first chance):
  // later, a worker's own files would look the same.
  (void)embedding::remove_leftover_proxies(embedding_proxies_dir(status));

  QV_TRY_STATUS(database_status_->register_status(state::clone_database_status(status)));
  if (!search_->vector_store || search_->vector_store->root() != fs::path(status.vector_store_dir)) {
    return fail("vector store folder does not match the catalogue's: " + status.vector_store_dir);
  }

  if (auto selection = catalogue::load_model_runtime_settings(status.sqlite_path); selection.ok()) {
    (void)app_state_->apply_model_selection(selection.value());
  }

  load_library_picture(*app_state_, status);

  // Both are asked every time, as the embedding run's own start would.
  const auto pending = app_state_->has_pending_assets();
  const auto ready = app_state_->is_selected_model_ready(status.models_dir);
  outcome.embedding_resume_due = pending.ok() && pending.value() && ready.ok() && ready.value();
  if (outcome.embedding_resume_due) {
    auto started = context_.start_embedding_run();
    outcome.embedding_run_started = started.ok() && started->status == "running";
  }

  if (!watcher_) {
    indexing::LibraryWatcherInputs watch;
    watch.app_state = app_state_;
    watch.events = events_;
    watch.control = indexing_control_;
    watch.database = state::clone_database_status(status);
    watch.threads = threads_;
    watch.decode_budget = context_.decode_budget;
    watch.report = options_.report;
    watch.start_requested = scan_request_starter(scan_services(), state::clone_database_status(status));
    if (options_.watcher_clock) watch.clock = options_.watcher_clock;
    std::lock_guard lock(shutdown_mutex_);
    if (shut_down_) return fail(kShuttingDown);
    QV_TRY(watcher_, indexing::spawn_library_watcher(std::move(watch)));
  }

  resume_unfinished_work(status, outcome);
  return outcome;
}

ScanServices Application::scan_services() const {
  return ScanServices{"indexing_start", app_state_, events_, indexing_control_, threads_, context_.decode_budget,
                      options_.report};
}

void Application::resume_unfinished_work(const DatabaseStatus& status, SetupOutcome& outcome) {
  auto queued = catalogue::list_libraries_with_queued_scans(status.sqlite_path);
  auto shown = app_state_->snapshot_library_state();
  if (queued.ok() && shown.ok()) {
    // A root that is not there now (an unplugged drive) is left to the
    // watcher's root check, which scans the library once it is found again;
    // a scan now would only record it unreadable.
    std::vector<std::string> reachable;
    for (const auto& folder : shown->source_folders) {
      std::error_code ignored;
      if (std::find(queued->begin(), queued->end(), folder.id) != queued->end() &&
          fs::is_directory(folder.path, ignored)) {
        reachable.push_back(folder.id);
      }
    }
    if (!reachable.empty()) {
      outcome.scan_resume_due = true;
      (void)start_indexing(scan_services(), status, reachable);
    }
  }
  // A scan's pass makes the thumbnails of what it finds; these are the ones
  // a stage cut short left.
  auto missing = catalogue::has_asset_without_thumbnail(status.sqlite_path);
  if (!missing.ok() || !*missing) return;
  auto strategy = app_state_->priority_strategy();
  auto low_power = app_state_->low_power_mode();
  if (!strategy.ok() || !low_power.ok()) return;
  indexing::ThumbnailStageInputs stage;
  stage.app_state = app_state_;
  stage.events = events_;
  stage.settings.catalogue_path = status.sqlite_path;
  stage.settings.thumbnails_dir = status.thumbnails_dir;
  stage.settings.low_power_mode = *low_power;
  stage.settings.decode_budget = context_.decode_budget;
  stage.priority_strategy = *strategy;
  stage.threads = threads_;
  stage.report = options_.report;
  outcome.thumbnail_stage_started = indexing::spawn_thumbnail_stage(std::move(stage)).ok();
}

Application::~Application() { (void)shutdown(); }

std::size_t Application::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  if (shut_down_) return 0;
  shut_down_ = true;
  threads_->close();
  // First, so that no rescan starts while the rest stops.
  if (watcher_) watcher_->stop();
  watcher_.reset();
  indexing_control_->shut_down();
  embedding_control_->shut_down();
  (void)download_control_->request_download_cancel();
  const std::size_t left = threads_->join_within(options_.shutdown_wait);
  if (left > 0) {
    options_.report("shutdown: " + std::to_string(left) +
                    " background thread(s) did not stop in time and were left to end");
  }
  return left;
}

Result<std::shared_ptr<vectors::VectorStore>> Application::vector_store() const {
  if (!search_->vector_store) return fail("vector store is not available: the data folder is not resolved");
  return search_->vector_store;
}

Result<InitialState> Application::get_initial_state() {
  QV_TRY(auto status, database_status_->get());
  QV_TRY(auto store, vector_store());
  return app_get_initial_state(*app_state_, *status, *maintenance_, std::move(store));
}

Result<InitialState> Application::factory_reset(bool include_models) {
  QV_TRY(auto status, database_status_->get());
  return app_factory_reset(include_models, *app_state_, *status,
                           FactoryResetControls{*indexing_control_, *embedding_control_, *download_control_,
                                               maintenance_.get()},
                           options_.download_stop_wait);
}

}  // namespace qv::app
