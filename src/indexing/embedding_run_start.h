// The one way an embedding run is started: by the "embed missing" command, by
// the start-up set-up when assets are pending and the model is ready, by the
// end of a successful model download and by the retry of failed jobs.
//
// start_embedding_run claims the EmbeddingControl for a new run (begin_run),
// copies from AppState what the run needs (profiles, selected profile and
// runtime provider, priority strategy), starts embedding_run_thread
// (embedding_run.h) on a new thread of the owner's ThreadGroup, and answers
// at once:
//
//   | situation                     | status            | reason                                  | modelProfileId        |
//   |-------------------------------|-------------------|-----------------------------------------|-----------------------|
//   | a run is active               | "already_running" | "Semantic indexing is already running." | none                  |
//   | no run was active; one starts | "running"         | none                                    | the selected default  |
//
// Every answer has its four counters 0. The run's own summary comes later in
// the "embedding_completed" event, after the run has released the control.
//
// Failures: "embedding control lock poisoned", "app state lock poisoned"
// (the claimed run is released again), "failed to spawn thread: {}" (the
// claimed run is released again), "the application is shutting down" (the
// control is shut down, or the group refuses threads; released again),
// kNoThreadGroup (no group was handed; released again).
//
// Thread rule: callable from any thread (commands on the main thread, the
// start-up set-up, the model download thread). The control's lock and the
// AppState lock are never held together: the control is done with before
// AppState is read.
#pragma once

#include <memory>

#include "core/records/database_status.h"
#include "core/records/embedding_run_summary.h"
#include "core/result.h"
#include "core/thread_group.h"
#include "indexing/embedding_run.h"
#include "indexing/run_controls.h"
#include "state/app_state.h"

namespace qv::indexing {

inline constexpr const char* kEmbeddingAlreadyRunningReason = "Semantic indexing is already running.";

struct EmbeddingRunStart {
  std::shared_ptr<state::AppState> app_state;
  std::shared_ptr<EmbeddingControl> control;
  DatabaseStatus database_status;  // sqlite_path and models_dir are used
  EmbeddingRunServices services;   // its vector store's root is the vector store folder
  // The owner's background threads; the run thread is started in this group
  // (joinable, so the owner can wait for it). Required.
  std::shared_ptr<ThreadGroup> threads;
};

Result<EmbeddingRunSummary> start_embedding_run(const EmbeddingRunStart& start);

}  // namespace qv::indexing
