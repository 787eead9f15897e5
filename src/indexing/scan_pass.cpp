// The scan pass thread; see scan_pass.h.
#include "indexing/scan_pass.h"

#include <cstdio>
#include <utility>

#include "catalogue/connection.h"
#include "catalogue/indexing_summary.h"
#include "catalogue/source_folders.h"
#include "indexing/thumbnail_stage.h"

namespace qv::indexing {
namespace {

// The catalogue's view after the pass; the pass's own values where a read
// fails.
LibraryState reread_library_state(const ScanPassInputs& inputs, LibraryState outcome) {
  auto conn = catalogue::open_connection(inputs.catalogue_path);
  if (!conn.ok()) return outcome;
  if (auto summary = catalogue::load_indexing_summary(*conn, inputs.priority_strategy); summary.ok()) {
    outcome.indexing_summary = std::move(summary).value();
  }
  if (auto folders = catalogue::list_source_folders(*conn); folders.ok()) {
    outcome.source_folders = std::move(folders).value();
  }
  return outcome;
}

void report_finish_failure(const ScanPassInputs& inputs, const Status& finished) {
  if (!finished.ok()) inputs.report("scan pass: " + finished.error());
}

// The libraries asked for while this pass ran get their pass now. Should
// another pass have begun in the meantime, the starter asks for them again
// and they wait for that one's end.
void start_asked_for(const ScanPassInputs& inputs) {
  if (!inputs.start_requested) return;
  auto asked = inputs.control->take_scan_requests();
  if (!asked.ok() || asked->empty()) return;
  inputs.start_requested(std::move(asked).value());
}

void finish_and_report(const ScanPassInputs& inputs, const LibraryState& state) {
  if (!inputs.started_by_watcher) report_finish_failure(inputs, inputs.control->finish_run(inputs.run_id));
  if (!inputs.app_state->store_library_state(state).ok()) {
    // A poisoned state is fatal for this thread; the control must not stay held.
    if (inputs.started_by_watcher) report_finish_failure(inputs, inputs.control->finish_run(inputs.run_id));
    return;
  }
  state::emit_event(*inputs.events, ScanCompletedEvent{state});

  ThumbnailStageInputs stage;
  stage.app_state = inputs.app_state;
  stage.events = inputs.events;
  stage.settings.catalogue_path = inputs.catalogue_path;
  stage.settings.thumbnails_dir = inputs.thumbnails_dir;
  stage.settings.low_power_mode = inputs.low_power_mode;
  stage.settings.processors = inputs.processors;
  stage.settings.decode_budget = inputs.decode_budget;
  stage.priority_strategy = inputs.priority_strategy;
  stage.threads = inputs.threads;
  stage.report = inputs.report;
  const Status spawned = inputs.started_by_watcher ? spawn_rescan_thumbnail_stage(std::move(stage))
                                                   : spawn_thumbnail_stage(std::move(stage));
  if (!spawned.ok()) {
    state::emit_event(*inputs.events, JobErrorEvent{kThumbnailJobId, std::nullopt, spawned.error()});
  }
  if (inputs.started_by_watcher) report_finish_failure(inputs, inputs.control->finish_run(inputs.run_id));
  start_asked_for(inputs);
}

}  // namespace

void scan_pass_thread(ScanPassInputs inputs) noexcept {
  try {
    // The counters are read once, after the pass (reread_library_state).
    ScanContext context{inputs.catalogue_path, *inputs.events, *inputs.control, inputs.file_limit};
    context.run_id = inputs.run_id;
    context.read_counters = false;
    context.excluded_folders = {inputs.app_data_dir.string(), inputs.thumbnails_dir.string()};
    auto scanned = scan_libraries(context, inputs.libraries, inputs.priority_strategy);
    if (scanned.ok()) {
      finish_and_report(inputs, reread_library_state(inputs, std::move(scanned).value()));
      return;
    }
    if (!inputs.started_by_watcher) {
      report_finish_failure(inputs, inputs.control->finish_run(inputs.run_id));
      state::emit_event(*inputs.events, JobErrorEvent{kScanJobId, std::nullopt, scanned.error()});
    } else {
      state::emit_event(*inputs.events, JobErrorEvent{kLibraryWatchJobId, std::nullopt, scanned.error()});
      report_finish_failure(inputs, inputs.control->finish_run(inputs.run_id));
    }
    start_asked_for(inputs);
  } catch (const std::exception& error) {
    inputs.report(std::string("scan pass ended: ") + error.what());
    (void)inputs.control->finish_run(inputs.run_id);
  } catch (...) {
    inputs.report("scan pass ended by an unknown exception");
    (void)inputs.control->finish_run(inputs.run_id);
  }
}

Status spawn_scan_pass(ScanPassInputs inputs) {
  // Noted before the thread starts, so that a start asked for from now on
  // leaves these libraries to this pass. A poisoned control is left to the
  // pass, whose first checkpoint fails on it.
  std::vector<std::string> planned;
  for (const auto& library : inputs.libraries) {
    if (library.selected) planned.push_back(library.id);
  }
  (void)inputs.control->note_scan_plan(inputs.run_id, planned);
  auto threads = inputs.threads;
  auto spawned = spawn_in(threads, [inputs = std::move(inputs)]() mutable { scan_pass_thread(std::move(inputs)); });
  // The system's refusal is told without its cause.
  if (!spawned.ok() && spawned.error().starts_with(kFailedToSpawnThread)) return fail(kFailedToSpawnThread);
  return spawned;
}

}  // namespace qv::indexing
