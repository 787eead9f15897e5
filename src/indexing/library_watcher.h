// The folder watcher thread: keeps the libraries in step with their folders.
// Every 15 s it checks the library roots (root_check.h), every 600 s it queues
// a rescan of every reachable library (periodic_rescans.h), and it turns file
// changes below the roots into one rescan per library once that library has
// been quiet for 2 s (rescan_schedule.h). Rescans are watcher-started scan
// passes, claimed through the shared IndexingControl, so they never run beside
// another pass; a library whose rescan finds a pass running stays pending.
//
//   start --> [root check due?] --> [periodic rescan due?] --> wait <= 300 ms
//     ^                                                         for a change
//     +------------- start due rescans <------------------------+
//
// When no change watcher can be had (no inotify instance), the failure is
// announced once as "job_error" "library-watch" and the loop runs on without
// change notifications: root checks and periodic rescans still keep the
// libraries current. Watcher errors while running are announced the same way.
//
// Each round takes every notification waiting and records the changes in one
// catalogue transaction, matched against a library list held in memory and
// read again after every root check: a bulk copy of thousands of files costs
// a few commits, not one connection and commit per change. The wait for
// notifications ends early when a pending library falls due.
//
// The library commands ask for a root check as soon as they change the
// library list, so a chosen or relocated folder is watched at once rather than
// at the next 15 s mark. Adding a watch schedules nothing by itself (a folder
// just chosen is scanned when the page starts indexing, and the first check at
// start only watches); only a watch that came after a scan of its library had
// begun marks that library pending, since what changed in between was seen by
// neither (watch_catch_up.h). A scan does not begin walking a library while a
// root check is asked for or running (IndexingControl::begin_library_walk):
// the watcher asks for its first check before its thread starts, and
// check_roots_soon asks before it returns, so the page's start right after
// launch or after a choice walks watched folders and needs no catch-up.
//
// Lifetime: the program starts one at the end of start-up and keeps it for the
// life of the process; stop() (or the destructor) ends and joins the thread,
// for tests, factory reset and shutdown. A rescan pass already started runs
// on by itself and releases the IndexingControl when it ends.
//
// Thread rule: the loop's state (schedule, watched roots, change watcher) is
// used by its own thread alone; start/stop/rounds may be called from any
// thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/line_reporter.h"
#include "core/records/database_status.h"
#include "core/result.h"
#include "core/thread_group.h"
#include "indexing/rescan_schedule.h"
#include "indexing/run_controls.h"
#include "media/decode_budget.h"
#include "platform/directory_watcher.h"
#include "state/app_state.h"
#include "state/event_sink.h"

namespace qv::indexing {

// What the watcher thread and its rescans reach, owned by the thread.
struct LibraryWatcherInputs {
  std::shared_ptr<state::AppState> app_state;
  std::shared_ptr<state::EventSink> events;
  std::shared_ptr<IndexingControl> control;
  // sqlite_path and thumbnails_dir are used; nothing below app_data_dir is
  // watched.
  DatabaseStatus database;
  // Handed to the passes it starts, for their thumbnail stages.
  std::shared_ptr<media::DecodeBudget> decode_budget;
  // Searched for moved roots: platform::user_folders of the process by default.
  std::vector<std::filesystem::path> user_folders;
  // Injectable for tests.
  std::function<WatchClock::time_point()> clock = [] { return WatchClock::now(); };
  platform::InotifyCalls inotify = platform::InotifyCalls::system();
  // The owner's background threads, where the rescans' scan passes start.
  // Required.
  std::shared_ptr<ThreadGroup> threads;
  // Where the watcher's own failures go (and its rescans').
  LineReporter report = report_to_stderr;
  // Handed to the rescans' passes (ScanPassInputs::start_requested): a
  // library the page asked for while a rescan ran is scanned after it.
  std::function<void(std::vector<std::string>)> start_requested;
};

class LibraryWatcher {
 public:
  LibraryWatcher(const LibraryWatcher&) = delete;
  LibraryWatcher& operator=(const LibraryWatcher&) = delete;
  ~LibraryWatcher();

  // Ends the loop at its next step and joins it: at its wait for changes, or
  // within a root check at the next library or folder it walks (the first
  // check of a large library would otherwise hold the caller for the whole
  // walk). Idempotent.
  void stop();

  // The request of stop() without the join: the loop ends at its next step
  // while the caller goes on; stop() then joins it.
  void request_stop();

  // Asks for a root check at the loop's next round instead of at the next
  // 15 s mark: the library commands call it after they changed the library
  // list, so that a chosen folder is watched at once rather than up to 15 s
  // later with its changes of the meantime unseen.
  void check_roots_soon();

  // Loop rounds finished so far, and a wait for a number of them: lets tests
  // know that the loop has seen a clock they advanced.
  std::uint64_t rounds() const;
  bool wait_for_rounds(std::uint64_t count, std::chrono::milliseconds timeout) const;

  // The loop's queue and stop flag (library_watcher.cpp).
  struct Shared;

 private:
  friend Result<std::unique_ptr<LibraryWatcher>> spawn_library_watcher(LibraryWatcherInputs inputs);
  explicit LibraryWatcher(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::mutex stop_mutex_;
  std::thread thread_;
};

// Starts the folder watcher thread. The program calls this once, as the last
// step of start-up, and keeps the answer until shutdown. Failure: "failed to
// spawn thread". With an empty `inputs.user_folders` the process's user
// folders are used.
Result<std::unique_ptr<LibraryWatcher>> spawn_library_watcher(LibraryWatcherInputs inputs);

// Sends "job_error" with jobId "library-watch", no assetId and `error` on
// "indexing://error"; a failed send is dropped.
void emit_watch_error(state::EventSink& events, std::string_view error);

// Starts a watcher rescan of one library. false when a scan pass is running
// already (nothing started); true when the control was claimed, whatever
// happened next: a catalogue failure gives the run back and is announced, a
// library the catalogue no longer lists gives it back silently. Fails only
// when the control or the AppState lock is poisoned.
Result<bool> rescan_watched_library(const LibraryWatcherInputs& inputs, const std::string& library_id);

// Reloads the library state from the catalogue, stores it in AppState and
// sends "scan_completed"; a catalogue failure changes and sends nothing.
// Fails only when the AppState lock is poisoned.
Status publish_library_state(const LibraryWatcherInputs& inputs);

}  // namespace qv::indexing
