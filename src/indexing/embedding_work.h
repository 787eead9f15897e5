// What an embedding run shares with its worker threads (embedding_run.h,
// embedding_worker.h): the job queue, the stop flag, the results channel and
// the handles of the workers' live worker processes, all in one
// EmbeddingRunShared that the run and each worker hold by shared pointer, so
// a worker the run had to stop waiting for still finds everything alive.
//
//   job queue        filled once before the workers start, then only taken
//                    from, first in first out, one job per take.
//   stop flag        set by the run thread only; workers read it before
//                    each job and take no further job once it is set.
//   results channel  workers send EmbeddingWorkResults, the run thread
//                    receives them. The run closes it when it stops
//                    listening (a failed run); a worker whose send is refused
//                    ends without taking another job.
//   live processes   each worker thread lists the worker process it holds
//                    from the moment it is spawned (before it has answered
//                    Init), so that a run that has to stop its workers can
//                    kill a hung one, starting or encoding (the worker's
//                    pending request then fails at once). Once the run has
//                    killed them, a process listed later is killed as it is
//                    listed: a worker that was just starting one when the run
//                    stopped cannot leave it running.
//
// Thread rule: every member may be used from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "catalogue/embedding_records.h"
#include "catalogue/work_candidates.h"
#include "core/result.h"
#include "core/sync.h"
#include "vectors/vector_record.h"
#include "platform/process_handle.h"

namespace qv::indexing {

inline constexpr const char* kEmbeddingJobQueuePoisoned = "embedding job queue lock poisoned";

// A job that was encoded: what the vector store gets, what the catalogue
// gets, and the proxy file made for it (none when the source was encoded).
struct EmbeddedWork {
  vectors::VectorRecord vector_record;
  catalogue::CompletedEmbedding completed;
  std::optional<std::string> proxy_path;
};

// A job that failed, with the text its job and embeddings row receive.
struct FailedWork {
  catalogue::EmbeddingCandidate job;
  std::string error;
};

// A worker has ended; it sends nothing after this.
struct WorkerDone {};

using EmbeddingWorkResult = std::variant<EmbeddedWork, FailedWork, WorkerDone>;

class EmbeddingJobQueue {
 public:
  explicit EmbeddingJobQueue(std::vector<catalogue::EmbeddingCandidate> jobs = {});

  // The first job, none when the queue is empty, or kEmbeddingJobQueuePoisoned.
  Result<std::optional<catalogue::EmbeddingCandidate>> take();
  std::size_t size();
  // Stops the queue handing out jobs (a holder failed mid-take; tests).
  void mark_poisoned() { mutex_.mark_poisoned(); }

 private:
  PoisonableMutex mutex_{kEmbeddingJobQueuePoisoned};
  std::deque<catalogue::EmbeddingCandidate> jobs_;  // guarded by mutex_
};

// The worker processes the run's workers hold right now, by worker index.
class LiveWorkerProcesses {
 public:
  // Lists the process; after kill_all it is killed at once as well.
  void add(std::size_t worker, platform::ProcessHandle handle);
  void remove(std::size_t worker);
  // SIGKILL to every listed process and to every one listed from now on;
  // returns how many were listed.
  std::size_t kill_all();
  std::size_t size();

 private:
  std::mutex mutex_;
  std::map<std::size_t, platform::ProcessHandle> handles_;  // guarded by mutex_
  bool killing_ = false;                                    // guarded by mutex_
};

struct EmbeddingRunShared {
  explicit EmbeddingRunShared(std::vector<catalogue::EmbeddingCandidate> jobs) : queue(std::move(jobs)) {}

  EmbeddingJobQueue queue;
  std::atomic<bool> stop{false};
  Channel<EmbeddingWorkResult> results;
  LiveWorkerProcesses processes;
};

}  // namespace qv::indexing
