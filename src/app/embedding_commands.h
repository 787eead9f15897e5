// The bodies that steer the embedding run: pause, resume and cancel. Each
// answers an EmbeddingRunSummary with its counters 0 and the selected default
// profile id, and sends "embedding_status_changed":
//
//   | command | run active         | no run                                               |
//   |---------|--------------------|------------------------------------------------------|
//   | pause   | "paused"           | "idle", "No semantic indexing job is running."        |
//   | resume  | "running"          | "idle", "No paused semantic indexing job is running." |
//   | cancel  | "cancelling"       | "idle", "No semantic indexing job is running."        |
//
// The selection is copied from AppState before the control is touched; the
// two locks are never held together.
#pragma once

#include <string_view>

#include "core/records/embedding_run_summary.h"
#include "core/result.h"
#include "indexing/run_controls.h"
#include "state/app_state.h"
#include "state/event_sink.h"

namespace qv::app {

enum class EmbeddingSteer { kPause, kResume, kCancel };

Result<EmbeddingRunSummary> steer_embedding_run(state::AppState& state, indexing::EmbeddingControl& control,
                                                state::EventSink& app, EmbeddingSteer steer);

}  // namespace qv::app
