// Starting an embedding run; see embedding_run_start.h.
#include "indexing/embedding_run_start.h"

#include <utility>

namespace qv::indexing {

// Claims the control, copies the settings from the application state and hands both to a new
// thread that runs embedding_run_thread. Once begin_run has given an id, that claim must end in
// exactly one place: here when a step before the thread fails, otherwise in the thread itself. A
// missed release would leave later starts answered with "already_running".
Result<EmbeddingRunSummary> start_embedding_run(const EmbeddingRunStart& start) {
  QV_TRY(std::optional<std::uint64_t> run_id, start.control->begin_run());
  if (!run_id) {
    return EmbeddingRunSummary{0, 0, 0, 0, std::nullopt, "already_running",
                               std::string(kEmbeddingAlreadyRunningReason)};
  }

  EmbeddingRunParams params;
  params.catalogue_path = start.database_status.sqlite_path;
  params.models_dir = start.database_status.models_dir;
  params.control = start.control;
  params.run_id = *run_id;
  Status copied = start.app_state->read([&](const AppStateData& data) {
    params.profiles = data.model_profiles;
    params.selected_profile_id = data.selected_default_profile_id;
    params.runtime_provider_id = data.selected_runtime_provider_id;
    params.priority_strategy = data.indexing_summary.priority_strategy;
  });
  if (!copied.ok()) {
    (void)start.control->finish_run(*run_id);
    return std::move(copied).take_error();
  }

  // Copied before params is moved into the thread's closure, because the answer below still needs
  // the id.
  const std::string selected = params.selected_profile_id;
  auto body = [params = std::move(params), services = start.services]() { embedding_run_thread(params, services); };
  Status spawned = spawn_in(start.threads, std::move(body));
  if (!spawned.ok()) {
    (void)start.control->finish_run(*run_id);
    return std::move(spawned).take_error();
  }
  return EmbeddingRunSummary{0, 0, 0, 0, selected, "running", std::nullopt};
}

}  // namespace qv::indexing
