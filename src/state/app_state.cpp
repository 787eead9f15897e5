// The application state behind its one mutex; see app_state.h.
#include "state/app_state.h"

#include <algorithm>

#include "catalogue/source_folders.h"
#include "model_files/runtime_status.h"

namespace qv::state {
namespace {

// Gives each reader and writer of the shared state one short turn under the mutex, by passing a
// lambda to read() or update(). Those return the lambda's value as a Result, or the poisoned error
// without running it. The lambdas capture arguments by reference, which works because they run
// before the call returns. refresh_library_state is the one that does its slow part first, loading
// through the cache and then storing under the mutex.
bool has_profile(const std::vector<ModelProfile>& profiles, const std::string& id) {
  return std::any_of(profiles.begin(), profiles.end(), [&](const ModelProfile& p) { return p.id == id; });
}

bool has_provider(const std::vector<RuntimeProvider>& providers, const std::string& id) {
  return std::any_of(providers.begin(), providers.end(), [&](const RuntimeProvider& p) { return p.id == id; });
}

}  // namespace

AppState::AppState(AppStateData initial) : data_(std::move(initial)) {}

Result<LibraryState> AppState::snapshot_library_state() {
  return read([](const AppStateData& data) { return LibraryState{data.source_folders, data.indexing_summary}; });
}

// Taken by value so that the folders and summary can be moved in, which keeps the time under the
// lock short.
Status AppState::store_library_state(LibraryState state) {
  return update([&](AppStateData& data) {
    data.source_folders = std::move(state.source_folders);
    data.indexing_summary = std::move(state.indexing_summary);
  });
}

Result<IndexingSummary> AppState::set_scan_paused(bool paused, bool scan_running) {
  return update([&](AppStateData& data) {
    data.indexing_summary.is_paused = paused;
    // Both stay null when the scan is resumed but none is running: the flag is cleared, while
    // folders marked "paused" keep that word.
    const char* from = nullptr;
    const char* to = nullptr;
    if (paused) {
      from = "indexing";
      to = "paused";
    } else if (scan_running) {
      from = "paused";
      to = "indexing";
    }
    if (from != nullptr) {
      // Only folders with the matching word change: pausing turns "indexing", "paused" and "ready"
      // into "paused", "paused" and "ready".
      for (auto& folder : data.source_folders) {
        if (folder.status == from) folder.status = to;
      }
    }
    // The lambda's deduced return type is a value, so this copies under the lock; a reference
    // return type would let guarded data out.
    return data.indexing_summary;
  });
}

Result<InitialState> AppState::snapshot_initial_state(const DatabaseStatus& database_status) {
  return read([&](const AppStateData& data) {
    return InitialState{data.source_folders,
                        data.indexing_summary,
                        data.model_profiles,
                        data.scenario_routes,
                        data.runtime_providers,
                        data.selected_default_profile_id,
                        data.selected_runtime_provider_id,
                        database_status};
  });
}

Result<bool> AppState::is_selected_model_ready(const std::string& models_dir) {
  // The probe gets references to the guarded profile list and ids rather than copies, which is why
  // it has to finish inside the lambda.
  return read([&](const AppStateData& data) {
    return model_files::probe_model_runtime(data.model_profiles, data.selected_default_profile_id,
                               data.selected_runtime_provider_id, models_dir)
        .available;
  });
}

Status AppState::apply_model_selection(const ModelRuntimeSettings& selection) {
  return update([&](AppStateData& data) {
    // The two ids are checked separately: a known profile with an unknown provider changes the
    // profile and keeps the current provider.
    if (has_profile(data.model_profiles, selection.selected_default_profile_id)) {
      data.selected_default_profile_id = selection.selected_default_profile_id;
    }
    if (has_provider(data.runtime_providers, selection.selected_runtime_provider_id)) {
      data.selected_runtime_provider_id = selection.selected_runtime_provider_id;
    }
  });
}

Status AppState::reset() {
  return update([](AppStateData& data) {
    data.source_folders.clear();
    // Replaces the whole summary, so the pause flag, the counters and the priority strategy go
    // back to their defaults as well.
    data.indexing_summary = default_indexing_summary();
    data.selected_default_profile_id = kDefaultProfileId;
    data.selected_runtime_provider_id = kDefaultRuntimeProviderId;
    data.low_power_mode = false;
  });
}

Result<bool> AppState::has_pending_assets() {
  return read([](const AppStateData& data) { return data.indexing_summary.pending > 0; });
}

Result<SelectedModelContext> AppState::selected_model_context() {
  // The lambda names Result as its return type so that it can fail by itself. read() passes such a
  // result on unwrapped, and a returned failure, unlike an exception, does not poison the state.
  return read([](const AppStateData& data) -> Result<SelectedModelContext> {
    // Must come first: the fallback below calls front(), which is undefined on an empty list.
    if (data.model_profiles.empty()) return fail(kNoModelProfileConfigured);
    const auto selected =
        std::find_if(data.model_profiles.begin(), data.model_profiles.end(),
                     [&](const ModelProfile& p) { return p.id == data.selected_default_profile_id; });
    // Still a reference into the guarded list; the context built on the next line copies it before
    // the lock is released.
    const ModelProfile& profile = selected != data.model_profiles.end() ? *selected : data.model_profiles.front();
    return SelectedModelContext{data.model_profiles, profile, data.selected_runtime_provider_id};
  });
}

Result<LibraryState> AppState::refresh_library_state(const std::filesystem::path& catalogue_path,
                                                     const std::string& priority_strategy) {
  QV_TRY(LibraryState loaded, library_cache_.load(catalogue_path, priority_strategy));
  // Reached only when the load succeeded. It is given a copy, because the loaded state is also the
  // answer; if storing fails, as on a poisoned state, that error is returned instead.
  QV_TRY_STATUS(store_library_state(loaded));
  return loaded;
}

// Asks the cache directly without taking the state's mutex, so it still answers when the state is
// poisoned.
std::uint64_t AppState::library_state_readings() const { return library_cache_.readings(); }

Result<std::string> AppState::priority_strategy() {
  return read([](const AppStateData& data) { return data.indexing_summary.priority_strategy; });
}

Result<bool> AppState::low_power_mode() {
  return read([](const AppStateData& data) { return data.low_power_mode; });
}

}  // namespace qv::state
