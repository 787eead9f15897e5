/*
 * Starts, pauses and resumes scan passes, and sets failed work going again. start_indexing and
 * rescan_folder pick libraries from a state snapshot and hand them to start_library_scan, which
 * claims a run, queues the jobs, updates the state and spawns the pass. A claimed run id must end
 * up either with a spawned pass or in finish_run. Pausing and resuming share set_scan_pause, which
 * changes the control first and then brings the jobs, the state and the listeners into line.
 */
#include "app/scan_commands.h"

#include <set>
#include <utility>

#include "app/command_context.h"
#include "catalogue/error_items.h"
#include "catalogue/scan_jobs.h"
#include "core/records/indexing_event.h"
#include "indexing/scan_pass.h"
#include "indexing/thumbnail_stage.h"
#include "state/folder_filters.h"

namespace qv::app {
namespace {

constexpr const char* kLibraryNotFound = "library not found";

bool has_prefix(const std::string& id, std::string_view prefix) {
  return id.size() >= prefix.size() && id.compare(0, prefix.size(), prefix) == 0;
}

Result<IndexingSummary> set_scan_pause(const ScanServices& services, const DatabaseStatus* database, bool paused) {
  // The control decides: if it fails, the command ends before the jobs, the state or the listeners
  // hear of a change.
  QV_TRY_STATUS(paused ? services.control->pause() : services.control->resume());
  if (database != nullptr) {
    // The pause flag of the scan jobs follows the control's; a catalogue
    // failure here does not stop the command.
    (void)(paused ? catalogue::pause_scan_jobs(database->sqlite_path)
                  : catalogue::resume_scan_jobs(database->sqlite_path));
  }
  // Fetched as a plain value before the state is updated, so that update has no need to call into
  // the control.
  QV_TRY(bool running, services.control->is_running());
  QV_TRY(IndexingSummary summary, services.state->set_scan_paused(paused, running));
  state::emit_event(*services.events, IndexingEvent{ScanStatusChangedEvent{paused ? "paused" : "indexing", paused}});
  return summary;
}

}  // namespace

std::function<void(std::vector<std::string>)> scan_request_starter(ScanServices services, DatabaseStatus database) {
  // The lambda owns its copies because a pass calls it when it ends, long after the command that
  // made it has returned. Libraries are looked up afresh by id at that time, so one removed in the
  // meantime is not scanned from an old record.
  return [services = std::move(services), database = std::move(database)](std::vector<std::string> library_ids) {
    auto started = start_indexing(services, database, library_ids);
    // The application going is no failure of the start (the refused thread
    // says so after the command's own words).
    if (!started.ok() && !started.error().ends_with(kShuttingDown)) {
      services.report("scan request: " + started.error());
    }
  };
}

Result<LibraryState> start_library_scan(const ScanServices& services, const DatabaseStatus& database,
                                        const std::vector<SourceFolder>& folders) {
  std::vector<std::string> wanted;
  for (const auto& folder : folders) {
    if (folder.selected) wanted.push_back(folder.id);
  }
  // While a pass runs the libraries are asked for: that pass starts the next
  // one over them when it ends, so the answer's "queued" comes true.
  QV_TRY(auto run_id, services.control->begin_run_or_ask(wanted));
  // No run id means another pass holds the control. Nothing has been queued or changed yet, so
  // there is nothing to undo.
  if (!run_id) return services.state->snapshot_library_state();

  // Every failure between the claim and the spawn must go through here. Otherwise the control
  // would keep counting a pass that never started, and later starts would only be asked for. The
  // outcome of finish_run is dropped so that the caller gets the first error.
  auto release = [&](Error error) -> Error {
    (void)services.control->finish_run(*run_id);
    return error;
  };
  struct Copy {
    std::vector<SourceFolder> folders;
    std::string strategy;
    bool low_power = false;
  };
  // One read takes all the fields, so they belong to the same moment, and the catalogue work below
  // runs on the copy.
  auto copied = services.state->read([](const AppStateData& data) {
    return Copy{data.source_folders, data.indexing_summary.priority_strategy, data.low_power_mode};
  });
  if (!copied.ok()) return release(std::move(copied).take_error());
  Copy copy = std::move(copied).value();

  // Queued before the state is touched: if the catalogue fails, no folder is shown as scanning.
  auto queued = catalogue::queue_library_scans(database.sqlite_path, folders);
  if (!queued.ok()) return release(std::move(queued).take_error());

  std::set<std::string> started;
  for (const auto& folder : folders) started.insert(folder.id);
  std::vector<SourceFolder> shown = copy.folders;
  // The shown list holds all libraries, not just those being started. With A, B and C selected and
  // only B passed in, B turns to "indexing" while A and C keep their status and label.
  for (auto& folder : shown) {
    if (folder.selected && started.count(folder.id) != 0) {
      folder.status = "indexing";
      folder.size_label = "Scanning";
    }
  }
  // A new scan lifts the pause shown in the summary; the updated summary then becomes part of the
  // stored state and of the answer.
  auto summary = services.state->update([](AppStateData& data) {
    data.indexing_summary.is_paused = false;
    return data.indexing_summary;
  });
  if (!summary.ok()) return release(std::move(summary).take_error());
  LibraryState state{std::move(shown), std::move(summary).value()};
  auto stored = services.state->store_library_state(state);
  if (!stored.ok()) return release(std::move(stored).take_error());

  indexing::ScanPassInputs inputs;
  inputs.app_state = services.state;
  inputs.events = services.events;
  inputs.control = services.control;
  inputs.run_id = *run_id;
  inputs.catalogue_path = database.sqlite_path;
  inputs.thumbnails_dir = database.thumbnails_dir;
  inputs.app_data_dir = database.app_data_dir;
  // The pass gets the caller's list, with the statuses from before the change above.
  inputs.libraries = folders;
  inputs.priority_strategy = copy.strategy;
  inputs.low_power_mode = copy.low_power;
  inputs.threads = services.threads;
  inputs.decode_budget = services.decode_budget;
  inputs.report = services.report;
  // The follow-up goes through start_indexing and so claims a run of its own instead of reusing
  // this one.
  inputs.start_requested = scan_request_starter(services, database);
  auto spawned = indexing::spawn_scan_pass(std::move(inputs));
  // Handled apart from release because this error is worded with the command's name.
  if (!spawned.ok()) {
    (void)services.control->finish_run(*run_id);
    return command_failed(services.command, spawned.error());
  }
  // The state built above, not a new snapshot: the caller sees the folders as "indexing" even if
  // the pass has already moved on.
  return state;
}

Result<LibraryState> start_indexing(const ScanServices& services, const DatabaseStatus& database,
                                    const std::optional<std::vector<std::string>>& library_ids) {
  QV_TRY(LibraryState current, services.state->snapshot_library_state());
  std::vector<SourceFolder> folders = std::move(current.source_folders);
  // No list means every library, whereas a list that is given, even an empty one, goes through the
  // filter.
  if (library_ids) {
    std::set<std::string, std::less<>> ids(library_ids->begin(), library_ids->end());
    folders = state::retain_folders_in_set(folders, ids);
  }
  // Nothing to scan counts as success here, and returning now avoids claiming a run without
  // libraries. rescan_folder treats the same case as an error, since its caller named one library.
  if (folders.empty()) return services.state->snapshot_library_state();
  return start_library_scan(services, database, folders);
}

Result<LibraryState> rescan_folder(const ScanServices& services, const DatabaseStatus& database,
                                   const std::string& library_id) {
  QV_TRY(LibraryState current, services.state->snapshot_library_state());
  std::vector<SourceFolder> folders = state::retain_folders_by_id(current.source_folders, library_id);
  if (folders.empty()) return fail(kLibraryNotFound);
  return start_library_scan(services, database, folders);
}

Result<IndexingSummary> pause_scan(const ScanServices& services, const DatabaseStatus* database) {
  return set_scan_pause(services, database, true);
}

Result<IndexingSummary> resume_scan(const ScanServices& services, const DatabaseStatus* database) {
  return set_scan_pause(services, database, false);
}

Result<std::vector<ErrorItem>> retry_errors(const ScanServices& services, const DatabaseStatus& database,
                                            const std::vector<std::string>& ids,
                                            const std::function<Result<EmbeddingRunSummary>()>& start_embedding_run) {
  bool thumbnails = false;
  bool jobs = false;
  for (const auto& id : ids) {
    // The prefixes choose what to start: "thumbnail:7" and "job:3" in one request set both flags.
    // They come from the ids asked for, not from what the catalogue changed.
    thumbnails = thumbnails || has_prefix(id, "thumbnail:");
    jobs = jobs || has_prefix(id, "job:");
  }
  // Must come before the starts below, so that the new work finds the retried items; a failure
  // here starts nothing.
  QV_TRY(auto listed, catalogue::retry_error_items(database.sqlite_path, ids));
  if (thumbnails) {
    QV_TRY(auto strategy, services.state->priority_strategy());
    QV_TRY(bool low_power, services.state->low_power_mode());
    // No run is claimed from the control for this stage, so it can start while a scan pass is
    // running.
    indexing::ThumbnailStageInputs inputs;
    inputs.app_state = services.state;
    inputs.events = services.events;
    inputs.settings.catalogue_path = database.sqlite_path;
    inputs.settings.thumbnails_dir = database.thumbnails_dir;
    inputs.settings.low_power_mode = low_power;
    inputs.settings.decode_budget = services.decode_budget;
    inputs.priority_strategy = strategy;
    inputs.threads = services.threads;
    inputs.report = services.report;
    auto spawned = indexing::spawn_thumbnail_stage(std::move(inputs));
    if (!spawned.ok()) return command_failed(services.command, spawned.error());
  }
  // At once, whatever the scan pass does: a paused pass holds no write lock
  // (it pauses only between its committed pieces), and the run's writes wait
  // out a piece that is being written. An active run keeps the jobs it took;
  // its answer is dropped.
  if (jobs && start_embedding_run) (void)start_embedding_run();
  // Read before the new work began, so it does not show how that work turns out.
  return listed;
}

}  // namespace qv::app
