/*
 * Judges whether the selected model can run, downloads it when it cannot, and stores the choice of
 * model, provider and routes. A download goes from a probe of the selection, through a claim on
 * the download control, to a background thread that installs the files and may then start the
 * embedding run. The claim must be given back if that thread cannot start. A new selection is
 * checked against the state, written to the catalogue and only then applied to the state, while
 * routes are changed in the state alone.
 */
#include "app/model_commands.h"

#include <filesystem>
#include <string>
#include <utility>

#include "app/command_context.h"
#include "catalogue/connection.h"
#include "catalogue/indexing_summary.h"
#include "catalogue/settings.h"
#include "catalogue/transaction.h"
#include "embedding/model_readiness.h"
#include "core/records/indexing_event.h"
#include "model_download/model_manifest.h"
#include "model_files/model_directories.h"
#include "model_files/runtime_status.h"

namespace qv::app {
namespace {

// Compared with the status text of a probe, so both must match the probe's spelling exactly;
// otherwise start_download would answer "failed" where it should download.
constexpr const char* kModelFilesMissing = "model_files_missing";
constexpr const char* kRuntimeLoadFailed = "runtime_load_failed";

// The selection and the probe made from it, kept together so that `runtime` describes
// `context.profile` even if the selection changes meanwhile.
struct SelectionProbe {
  state::SelectedModelContext context;
  ModelRuntimeStatus runtime;
};

Result<SelectionProbe> probe_selection(state::AppState& state, const DatabaseStatus& database,
                                       embedding::ModelLoadChecks& checks) {
  // Fails when no profile is configured, which is how the download commands get that error. The
  // probe then works on this copy, outside the state's operations.
  QV_TRY(auto context, state.selected_model_context());
  ModelRuntimeStatus runtime =
      checks.probe(context.model_profiles, context.profile.id, context.runtime_provider_id, database.models_dir);
  return SelectionProbe{std::move(context), std::move(runtime)};
}

// Whether the installed files of `profile` load as the embedding run loads
// them, with the CPU provider every build has. The outcome is recorded, so
// the probes after a download do not load the model again.
Status check_model_loads(embedding::ModelLoadChecks& checks, const ModelProfile& profile,
                         const std::filesystem::path& models_dir) {
  const ModelRuntimeStatus loaded = checks.check_now(profile, models_dir.string());
  // The loader's reason becomes the error text, which the install receives as the result of its
  // check_loads.
  if (!loaded.available) return fail(loaded.reason);
  return ok_status();
}

}  // namespace

Result<ModelRuntimeStatus> probe_runtime(state::AppState& state, const DatabaseStatus& database,
                                         embedding::ModelLoadChecks& checks) {
  // Probes inside the read, directly on the state's lists and ids. It does not go through
  // selected_model_context, so a missing profile is left to the probe to report.
  return state.read([&](const AppStateData& data) {
    return checks.probe(data.model_profiles, data.selected_default_profile_id, data.selected_runtime_provider_id,
                        database.models_dir);
  });
}

Result<ModelDownloadStatus> get_download_status(state::AppState& state, const DatabaseStatus& database,
                                                model_download::ModelDownloadControl& control,
                                                embedding::ModelLoadChecks& checks) {
  QV_TRY(auto probe, probe_selection(state, database, checks));
  return model_download::current_download_status(model_download::read_model_download_settings(), probe.context.profile.id,
                                           database.models_dir, probe.runtime, control);
}

void emit_download_status(state::EventSink& events, const ModelDownloadStatus& status) {
  state::emit_event(events, IndexingEvent{ModelDownloadProgressEvent{status}});
}

// Answers in a fixed order: a model that loads is ready, a running download reports its own
// status, a problem other than missing files is a failure, and only then is a download claimed and
// started. The pointers in `start` for state, events, control and model_checks are used without a
// test, so they must be set.
Result<ModelDownloadStatus> start_download(const DatabaseStatus& database, const DownloadStart& start) {
  QV_TRY(auto probe, probe_selection(*start.state, database, *start.model_checks));
  const std::string& profile_id = probe.context.profile.id;
  const model_download::ModelDownloadSettings settings =
      start.install_options.settings ? *start.install_options.settings : model_download::read_model_download_settings();
  // The second condition keeps the removal away from files that a running download is still
  // writing.
  if (probe.runtime.status == kRuntimeLoadFailed && !start.control->is_download_running()) {
    // Present is not loadable: a file without a digest in its manifest may
    // hold anything of the right length, and an installed file may have been
    // damaged since. A model that does not load is removed and downloaded
    // again.
    std::error_code ignored;
    // An error here is dropped because the next probe shows the outcome: files that could not be
    // removed do not read as missing, and the command then answers with a failed status.
    std::filesystem::remove_all(model_files::model_directory(database.models_dir, profile_id), ignored);
    QV_TRY(SelectionProbe again, probe_selection(*start.state, database, *start.model_checks));
    probe = std::move(again);
  }
  if (probe.runtime.available) return model_download::ready_download_status(settings, profile_id, database.models_dir);
  if (start.control->is_download_running()) {
    return model_download::current_download_status(settings, profile_id, database.models_dir, probe.runtime,
                                              *start.control);
  }
  // Only missing files lead to a download. Another status, such as a load failure that outlived
  // the removal, is reported as it is.
  if (probe.runtime.status != kModelFilesMissing) {
    return model_download::failed_download_status(settings, profile_id, database.models_dir, probe.runtime);
  }

  ModelDownloadStatus queued = model_download::queued_download_status(settings, profile_id, database.models_dir);
  // Tests and claims in one step, so of two starts only one goes on; the other answers with the
  // winner's last status.
  if (!start.control->try_begin_download(queued)) {
    // Another download claimed the control since the check above.
    return start.control->last_download_status().value_or(queued);
  }
  // Sent before the thread exists, so "queued" comes ahead of the statuses the thread sends.
  emit_download_status(*start.events, queued);

  model_download::ModelInstallOptions install_options = start.install_options;
  // A check supplied by the caller is kept. The default one holds its own shared pointer, since it
  // runs on the download thread after this call has returned.
  if (!install_options.check_loads) {
    install_options.check_loads = [checks = start.model_checks](const ModelProfile& profile,
                                                                const std::filesystem::path& models_dir) {
      return check_model_loads(*checks, profile, models_dir);
    };
  }
  model_download::ModelInstallHooks hooks;
  hooks.report = start.report;
  hooks.send_event = [events = start.events](const ModelDownloadStatus& status) {
    emit_download_status(*events, status);
  };
  // `database` is captured by value and the state by shared pointer: the hook runs long after the
  // caller's references may have ended.
  hooks.resume_embedding_after_download = [state = start.state, database, starter = start.start_embedding_run] {
    resume_embedding_after_download(*state, database, starter);
  };
  // Everything the thread needs is moved or copied into the closure; a reference to `probe` or
  // `start` would dangle once the command returns.
  auto download = [hooks = std::move(hooks), profile = probe.context.profile,
                   models_dir = std::filesystem::path(database.models_dir), control = start.control,
                   options = install_options] {
    model_download::install_model_thread(hooks, profile, models_dir, control, options);
  };
  auto spawned = spawn_in(start.threads, std::move(download));
  if (!spawned.ok()) {
    // Gives the claim back; otherwise later starts would find a download running that never began.
    start.control->finish_download(queued);
    return command_failed(start.command, spawned.error());
  }
  // Returned at once, while the install goes on in the background.
  return queued;
}

void resume_embedding_after_download(state::AppState& state, const DatabaseStatus& database,
                                     const EmbeddingRunStarter& start_embedding_run) {
  auto strategy = state.priority_strategy();
  if (!strategy.ok()) return;
  auto conn = catalogue::open_connection(database.sqlite_path);
  if (!conn.ok()) return;
  auto summary = catalogue::load_indexing_summary(conn.value(), strategy.value());
  if (!summary.ok() || summary.value().pending == 0) return;
  // The starter is tested first because calling an empty std::function throws.
  if (start_embedding_run) (void)start_embedding_run();  // an active run is fine
}

Result<ModelRuntimeSettings> update_model_runtime(state::AppState& state, const DatabaseStatus& database,
                                                  const ModelRuntimeSettingsUpdate& update) {
  // Starts from the current selection, so an absent id keeps its value: with (a, cpu) stored and
  // only provider "x" given, the result is (a, x). Nothing is changed during this read.
  QV_TRY(ModelRuntimeSettings chosen, state.read([&](const AppStateData& data) -> Result<ModelRuntimeSettings> {
    ModelRuntimeSettings next{data.selected_default_profile_id, data.selected_runtime_provider_id};
    if (update.selected_default_profile_id) {
      const std::string& id = *update.selected_default_profile_id;
      // An empty profile list leaves this false, so any given id is then refused.
      bool known = false;
      for (const auto& profile : data.model_profiles) known = known || profile.id == id;
      if (!known) return fail("unknown model profile: " + id);
      next.selected_default_profile_id = id;
    }
    if (update.selected_runtime_provider_id) {
      const std::string& id = *update.selected_runtime_provider_id;
      bool known = false;
      for (const auto& provider : data.runtime_providers) known = known || provider.id == id;
      if (!known) return fail("unknown runtime provider: " + id);
      next.selected_runtime_provider_id = id;
    }
    return next;
  }));

  // Both keys in one transaction: a failure of the second must not leave the
  // first stored while the state keeps the old selection.
  QV_TRY(auto conn, catalogue::open_plain_connection(database.sqlite_path));
  QV_TRY_STATUS(catalogue::in_write_transaction(conn, [&]() -> Status {
    return catalogue::save_model_runtime_settings(conn, chosen);
  }));

  // Comes after the transaction, so a failed save returns with the state still on the old
  // selection.
  QV_TRY_STATUS(state.update([&](AppStateData& data) {
    data.selected_default_profile_id = chosen.selected_default_profile_id;
    data.selected_runtime_provider_id = chosen.selected_runtime_provider_id;
  }));
  return chosen;
}

Result<std::vector<ScenarioRoute>> update_model_routes(state::AppState& state,
                                                       const std::vector<ModelRouteUpdate>& updates) {
  // All changes are applied in one update, and the whole list is returned. A change for a scenario
  // without a route is skipped without an error; of two changes for one scenario the later wins.
  return state.update([&](AppStateData& data) {
    for (const auto& change : updates) {
      for (auto& route : data.scenario_routes) {
        if (route.scenario != change.scenario) continue;
        // All three fields are overwritten, so a change must also carry the values that stay the
        // same.
        route.primary_profile = change.primary_profile_id;
        route.fallback_profile = change.fallback_profile_id;
        route.enabled = change.enabled;
        // Only the first route of a scenario is changed.
        break;
      }
    }
    return data.scenario_routes;
  });
}

}  // namespace qv::app
