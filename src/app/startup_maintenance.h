// The start-up maintenance: a one-time background pass, started by the first
// successful initial-state command of the process (not by the set-up, so it
// runs once the page is up), that purges what libraries the user left out
// still hold in the catalogue and on disk, puts back embedding jobs that have
// been "running" for 120 seconds or more, and deletes what belongs to no
// asset.
//
// Steps of run_startup_maintenance, each on its own catalogue connection:
//   1. list_inactive_library_files; failure: line "startup maintenance failed
//      to load inactive libraries: {text}", end.
//   2. purge_inactive_libraries; failure: line "startup maintenance failed to
//      prune inactive libraries: {text}", end (the listed files stay).
//   3. requeue_stale_embedding_jobs(120 s); failure: line "startup maintenance
//      failed to recover stale embedding jobs: {text}", go on.
//   4. purge_asset_files with the lists of step 1 (data_folders.h: only files
//      inside the thumbnails and proxies folders; failures ignored).
//   5. purge_orphan_files: thumbnail files and vector records of assets the
//      catalogue does not hold (left by a reset or purge cut short);
//      failure: line "startup maintenance failed to remove orphaned files:
//      {text}", go on.
//   6. VectorStore::remove_duplicates_in the files step 5 found holding
//      them (every file when step 5 failed): the records an embedding run
//      stopped between appending a batch and recording it appends again
//      when it resumes; failure: line "startup maintenance failed to remove
//      duplicate vector records: {text}".
// A library that is only missing (an unplugged drive) is never purged: the
// catalogue's listing and purge leave it alone. No event is sent and the
// application state is not changed; the page sees the new counters at its
// next refresh.
//
// Thread rule: start_once from any thread; the flag's compare-and-swap makes
// two simultaneous first calls start one thread. The thread keeps its own
// copies of what it uses; it starts in the application's thread group (so the
// application joins it before it goes) and stops between steps and files once
// that group is closed: the application's shutdown would otherwise wait for
// every vector file to be read (seconds for a large library) or give up on it.
// The factory reset stops it the same way (ask_to_stop, then wait_ended)
// before it empties the data folders, which the maintenance would otherwise
// be deleting and rewriting files in at the same time. The reset runs on the
// thread that calls start_once (the dispatcher's), so no maintenance starts
// while it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/line_reporter.h"
#include "core/records/database_status.h"
#include "core/thread_group.h"
#include "vectors/vector_store.h"

namespace qv::app {

inline constexpr std::uint64_t kStaleEmbeddingJobSeconds = 120;

// The maintenance body (steps above) on the calling thread. `stop` (when
// given) is asked before step 2, before steps 5 and 6 and between their
// files: once it answers true the body ends there. Every step leaves whole
// files and rows, and what is left is done by the next start (steps 2 to 4
// always run together: the files of the libraries pruned in step 2 are known
// only to this run).
void run_startup_maintenance(const DatabaseStatus& status, vectors::VectorStore& store, const LineReporter& report,
                             const vectors::StopAsked& stop = {});

// The process's `maintenance_started` flag and the thread it starts.
class StartupMaintenance {
 public:
  // `threads`: the application's group, where the maintenance thread starts.
  explicit StartupMaintenance(std::shared_ptr<ThreadGroup> threads, LineReporter report = report_to_stderr)
      : report_(std::move(report)), threads_(std::move(threads)) {}
  StartupMaintenance(const StartupMaintenance&) = delete;
  StartupMaintenance& operator=(const StartupMaintenance&) = delete;

  // Sets the flag from false to true; when this call set it, starts the
  // maintenance thread with `status` and `store` and returns true. Otherwise
  // drops them and returns false. The flag is never cleared. Failing to
  // start the thread is fatal: "failed to spawn thread" on standard error,
  // then abort; a group that is closed (the application is going) starts
  // nothing and counts as finished.
  bool start_once(DatabaseStatus status, std::shared_ptr<vectors::VectorStore> store);

  bool started() const { return started_.load(); }

  // Waits until the thread started by start_once has ended; false when
  // `timeout` passed first or nothing was started. For tests and for an
  // orderly exit.
  bool wait_finished(std::chrono::milliseconds timeout);

  // Asks the maintenance started by start_once to end at its next step or
  // file, as a closed thread group does; nothing when none was started. The
  // flag stays set: what the stopped run left is done by the next start.
  void ask_to_stop();
  // Waits until the maintenance started by start_once has ended; at once
  // when none was started.
  void wait_ended();

  // Tests only: called on the maintenance thread each time the body asks
  // whether to stop (before step 2, before steps 5 and 6 and between their
  // files), so a test can hold the maintenance there. Set before start_once.
  void set_checkpoint_hook(std::function<void()> hook) { checkpoint_hook_ = std::move(hook); }
  // Tests only: called on the thread of wait_ended when the maintenance has
  // not ended yet, just before it waits, so a test holding the maintenance
  // lets it go only once its caller waits for it. Set before the wait.
  void set_wait_hook(std::function<void()> hook) { wait_hook_ = std::move(hook); }

 private:
  struct Completion {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;                   // guarded by mutex
    std::atomic<bool> stop_asked{false};
  };

  LineReporter report_;
  std::shared_ptr<ThreadGroup> threads_;
  std::atomic<bool> started_{false};
  std::shared_ptr<Completion> completion_ = std::make_shared<Completion>();
  std::function<void()> checkpoint_hook_;
  std::function<void()> wait_hook_;
};

}  // namespace qv::app
