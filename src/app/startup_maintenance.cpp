// The one-time start-up maintenance; see startup_maintenance.h.
#include "app/startup_maintenance.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "app/data_folders.h"
#include "catalogue/embedding_jobs.h"
#include "catalogue/library_purge.h"

namespace qv::app {

void run_startup_maintenance(const DatabaseStatus& status, vectors::VectorStore& store, const LineReporter& report,
                             const vectors::StopAsked& stop) {
  const auto stopping = [&stop] { return stop && stop(); };
  auto files = catalogue::list_inactive_library_files(status.sqlite_path);
  if (!files.ok()) {
    report("startup maintenance failed to load inactive libraries: " + files.error());
    return;
  }
  if (stopping()) return;
  if (auto purged = catalogue::purge_inactive_libraries(status.sqlite_path); !purged.ok()) {
    report("startup maintenance failed to prune inactive libraries: " + purged.error());
    return;
  }
  // Steps 2 to 4 run together: the files of the pruned libraries are listed
  // only now, and their proxies would be nobody's to remove later.
  if (auto requeued = catalogue::requeue_stale_embedding_jobs(status.sqlite_path, kStaleEmbeddingJobSeconds);
      !requeued.ok()) {
    report("startup maintenance failed to recover stale embedding jobs: " + requeued.error());
  }
  purge_asset_files(status, store, files.value());
  if (stopping()) return;
  auto orphans = purge_orphan_files(status, store, stop);
  if (!orphans.ok()) report("startup maintenance failed to remove orphaned files: " + orphans.error());
  if (stopping()) return;
  // The orphan step read every vector file already and names those with
  // repeated records; reading them all again would double the maintenance.
  auto duplicates = orphans.ok() ? store.remove_duplicates_in(orphans->files_with_duplicates, stop)
                                 : store.remove_duplicates(stop);
  if (!duplicates.ok()) {
    report("startup maintenance failed to remove duplicate vector records: " + duplicates.error());
  }
}

bool StartupMaintenance::start_once(DatabaseStatus status, std::shared_ptr<vectors::VectorStore> store) {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return false;
  const auto mark_done = [](Completion& completion) {
    std::lock_guard lock(completion.mutex);
    completion.done = true;
    completion.ended.notify_all();
  };
  // Closing the group is the first thing the application's shutdown does.
  auto body = [status = std::move(status), store = std::move(store), report = report_, completion = completion_,
               mark_done, group = std::weak_ptr<ThreadGroup>(threads_), hook = checkpoint_hook_] {
    const vectors::StopAsked stopping = [group, &completion, &hook] {
      if (hook) hook();
      if (completion->stop_asked.load()) return true;
      const auto threads = group.lock();
      return !threads || threads->closed();
    };
    try {
      run_startup_maintenance(status, *store, report, stopping);
    } catch (const std::exception& error) {
      report(std::string("startup maintenance failed: ") + error.what());
    } catch (...) {
      report("startup maintenance failed");
    }
    mark_done(*completion);
  };
  auto spawned = spawn_in(threads_, std::move(body));
  if (spawned.ok()) return true;
  if (spawned.error() == kShuttingDown) {
    mark_done(*completion_);
    return true;
  }
  report_(spawned.error());
  std::abort();
}

bool StartupMaintenance::wait_finished(std::chrono::milliseconds timeout) {
  if (!started()) return false;
  std::unique_lock lock(completion_->mutex);
  return completion_->ended.wait_for(lock, timeout, [&] { return completion_->done; });
}

void StartupMaintenance::ask_to_stop() {
  if (started()) completion_->stop_asked.store(true);
}

void StartupMaintenance::wait_ended() {
  if (!started()) return;
  std::unique_lock lock(completion_->mutex);
  if (!completion_->done && wait_hook_) {
    // Unlocked: the hook may let the maintenance go, which then marks itself done.
    lock.unlock();
    wait_hook_();
    lock.lock();
  }
  completion_->ended.wait(lock, [&] { return completion_->done; });
}

}  // namespace qv::app
