/*
 * Passes one pause, resume or cancel request to the embedding control and turns its yes-or-no
 * answer into a summary and an event. The profile id is read first, then the control is asked, and
 * the event carries the same status as the returned summary. An error from either of the first two
 * steps returns early, before an event is sent.
 */
#include "app/embedding_commands.h"

#include <string>
#include <utility>

#include "core/records/indexing_event.h"

namespace qv::app {

Result<EmbeddingRunSummary> steer_embedding_run(state::AppState& state, indexing::EmbeddingControl& control,
                                                state::EventSink& app, EmbeddingSteer steer) {
  QV_TRY(std::string profile_id, state.read([](const AppStateData& data) { return data.selected_default_profile_id; }));
  bool active = false;
  std::string status;
  const char* idle_reason = "No semantic indexing job is running.";
  switch (steer) {
    case EmbeddingSteer::kPause: {
      QV_TRY(active, control.pause());
      status = "paused";
      break;
    }
    case EmbeddingSteer::kResume: {
      QV_TRY(active, control.resume());
      status = "running";
      idle_reason = "No paused semantic indexing job is running.";
      break;
    }
    case EmbeddingSteer::kCancel: {
      QV_TRY(active, control.request_cancel());
      status = "cancelling";
      break;
    }
  }
  EmbeddingRunSummary summary;
  summary.model_profile_id = std::move(profile_id);
  summary.status = active ? status : "idle";
  if (!active) summary.reason = idle_reason;
  // True only when a pause reached an active run; a pause that found no run sends "idle" with
  // false.
  const bool paused = active && steer == EmbeddingSteer::kPause;
  state::emit_event(app, IndexingEvent{EmbeddingStatusChangedEvent{summary.status, paused}});
  return summary;
}

}  // namespace qv::app
