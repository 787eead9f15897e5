// The bodies of the scan commands and of the error retry: starting a scan of
// some or all libraries, pausing and resuming it, and retrying failures.
//
//   | command               | answer         | errors                           |
//   |-----------------------|----------------|----------------------------------|
//   | indexing_start        | LibraryState   | the catalogue's text             |
//   | library_rescan_folder | LibraryState   | "library not found", as above    |
//   | indexing_pause        | IndexingSummary| only poisoned locks              |
//   | indexing_resume       | IndexingSummary| only poisoned locks              |
//   | errors_retry          | ErrorItem list | the catalogue's text (no start)  |
//
// At most one scan pass runs (IndexingControl); a start while one runs
// answers the current state and queues no job, and its libraries are asked
// for: the running pass starts a pass over them when it ends
// (scan_request_starter). The AppState lock and the control's lock are never
// held together.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records/database_status.h"
#include "core/records/embedding_run_summary.h"
#include "core/line_reporter.h"
#include "core/records/error_item.h"
#include "core/records/library_state.h"
#include "core/result.h"
#include "core/thread_group.h"
#include "indexing/run_controls.h"
#include "media/decode_budget.h"
#include "state/app_state.h"
#include "state/event_sink.h"

namespace qv::app {

struct ScanServices {
  // The command these services run for: a pass or stage that cannot start
  // fails it with "command {command} failed: {cause}".
  std::string command;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<state::EventSink> events;
  std::shared_ptr<indexing::IndexingControl> control;
  // The application's background threads, where passes and thumbnail stages
  // start. Required.
  std::shared_ptr<ThreadGroup> threads;
  // For the thumbnail stages the scans and the retry start; none: not bounded.
  std::shared_ptr<media::DecodeBudget> decode_budget;
  // Where the passes and stages write the failures that reach nobody.
  LineReporter report = report_to_stderr;
};

// Claims the control, queues one scan job per selected folder, shows the
// folders as "indexing"/"Scanning" and starts the pass on its own thread.
// While a pass runs: asks for the selected folders and answers the current
// state.
Result<LibraryState> start_library_scan(const ScanServices& services, const DatabaseStatus& database,
                                        const std::vector<SourceFolder>& folders);

// What a pass calls when it ends with libraries asked for during it
// (ScanPassInputs::start_requested): start_indexing with their ids; a
// failure other than the application's shut-down goes to
// `services.report` as "scan request: {text}".
std::function<void(std::vector<std::string>)> scan_request_starter(ScanServices services, DatabaseStatus database);

Result<LibraryState> start_indexing(const ScanServices& services, const DatabaseStatus& database,
                                    const std::optional<std::vector<std::string>>& library_ids);

Result<LibraryState> rescan_folder(const ScanServices& services, const DatabaseStatus& database,
                                   const std::string& library_id);

// `database` may be null (not registered yet): the scan jobs are then left.
Result<IndexingSummary> pause_scan(const ScanServices& services, const DatabaseStatus* database);
Result<IndexingSummary> resume_scan(const ScanServices& services, const DatabaseStatus* database);

// Retries the listed failures; then starts the thumbnail stage when a
// "thumbnail:" id was among them and the embedding run when a "job:" id was.
// While a scan pass runs, that start waits until the pass has ended (also
// when it failed), so the run sees what the pass recorded; retries during one
// pass start one run. The answer is the error list either way, and no event
// is sent until the run itself starts.
Result<std::vector<ErrorItem>> retry_errors(const ScanServices& services, const DatabaseStatus& database,
                                            const std::vector<std::string>& ids,
                                            const std::function<Result<EmbeddingRunSummary>()>& start_embedding_run);

}  // namespace qv::app
