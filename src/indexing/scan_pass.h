// The scan pass: the thread that runs one folder scan (folder_scan.h) and
// then brings the application's view up to date. Started by the scan
// commands and by the folder watcher's rescans, at most one at a time: the
// starter claims the IndexingControl with begin_run and hands the run id
// over; the thread gives it back with finish_run.
//
//   scan_libraries ok:   reread list and counters (the pass's own values when
//                        that fails) -> [command: finish_run] -> AppState ->
//                        "scan_completed" -> thumbnail stage ->
//                        [watcher: finish_run] -> the asked-for pass
//   scan_libraries fails: command: finish_run, then "job_error" "scan";
//                        watcher: "job_error" "library-watch", then
//                        finish_run. Nothing stored, no thumbnail stage;
//                        then the asked-for pass.
//
// A start that came while the pass ran asked for its libraries instead
// (IndexingControl::begin_run_or_ask); the pass starts a pass over them once
// it has ended (ScanPassInputs::start_requested), so they are scanned right
// after it rather than at the next periodic rescan.
//
// A command-started pass gives the control up before it announces the new
// state, so a scan command can start the next pass as soon as the page hears
// of this one; a watcher-started pass keeps it until the thumbnail stage has
// been started. The thread never holds the AppState and control locks
// together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/line_reporter.h"
#include "core/records/library_state.h"
#include "core/result.h"
#include "core/thread_group.h"
#include "indexing/folder_scan.h"
#include "indexing/run_controls.h"
#include "media/decode_budget.h"
#include "platform/processors.h"
#include "state/app_state.h"
#include "state/event_sink.h"

namespace qv::indexing {

// Everything a pass needs, owned by its thread.
struct ScanPassInputs {
  std::shared_ptr<state::AppState> app_state;
  std::shared_ptr<state::EventSink> events;
  std::shared_ptr<IndexingControl> control;
  std::uint64_t run_id = 0;  // what control->begin_run() returned to the starter
  std::filesystem::path catalogue_path;  // DatabaseStatus::sqlite_path
  std::filesystem::path thumbnails_dir;  // DatabaseStatus::thumbnails_dir
  std::filesystem::path app_data_dir;    // DatabaseStatus::app_data_dir; no library walk goes into it
  std::vector<SourceFolder> libraries;   // with their `selected` marks
  std::string priority_strategy;         // as AppState held it at the start
  bool low_power_mode = false;           // as AppState held it at the start
  bool started_by_watcher = false;
  // The owner's background threads: the pass and its thumbnail stage start
  // in this group (joinable). Required.
  std::shared_ptr<ThreadGroup> threads;
  // Handed to the thumbnail stage (ThumbnailStageSettings::decode_budget).
  std::shared_ptr<media::DecodeBudget> decode_budget;
  // Injectable for tests: the scan's file limit and the thumbnail stage's
  // processor count.
  std::uint64_t file_limit = kScanFileLimit;
  platform::ProcessorCount processors = platform::available_processors;
  // Where the pass's own failures go (and its thumbnail stage's).
  LineReporter report = report_to_stderr;
  // Starts a pass over the libraries asked for while this one ran
  // (IndexingControl::take_scan_requests), called on the pass's thread once
  // it has ended and been reported. Empty: they wait for the next pass that
  // has a starter.
  std::function<void(std::vector<std::string>)> start_requested;
};

// The pass's thread body (steps above). Never throws; returns when the pass
// has been reported and the thumbnail stage (if any) started.
void scan_pass_thread(ScanPassInputs inputs) noexcept;

// Starts scan_pass_thread on a new thread of `inputs.threads` and returns at
// once. Requires: the starter got `inputs.run_id` from begin_run. When the
// system refuses the thread it fails with "failed to spawn thread" (a closed
// group: "the application is shutting down"; no group: kNoThreadGroup) and
// the starter must give the run back with finish_run.
Status spawn_scan_pass(ScanPassInputs inputs);

}  // namespace qv::indexing
