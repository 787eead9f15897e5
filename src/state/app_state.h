// `AppState`: the back end's one in-memory picture of what the front end
// shows (library list and counters, model catalogue with routes and
// providers, model selection, low-power choice), behind one poisonable mutex.
// The catalogue stays the record of truth for libraries and counters; this is
// the last loaded copy, refreshed by commands and background threads after
// they change the catalogue.
//
// Ownership. The application creates one at start from default_app_state()
// (core/model_catalogue.h), holds it in a std::shared_ptr and hands it to
// every command and thread that needs it. No global instance.
//
// Fields (AppStateData, core/records/app_state_data.h) and who changes them:
//   source_folders        store_library_state, set_scan_paused (status words
//                         only), reset, the folder-choice command
//   indexing_summary      store_library_state, set_scan_paused (is_paused
//                         only), reset, the folder-choice command
//   model_profiles        never
//   scenario_routes       the route settings command; not by reset
//   runtime_providers     never
//   selected_*_id         apply_model_selection, the runtime settings command,
//                         reset
//   low_power_mode        the folder-choice command, reset; read when a scan
//                         pass or a thumbnail stage starts
//
// Locking rules (every caller, including command bodies using read/update):
//   1. Each operation takes the mutex once, works on the fields and releases
//      it before it returns. Everything handed out is an independent copy.
//   2. Nothing calls the catalogue, takes another lock, or serialises or
//      sends a result while holding it. The one exception is the model probe
//      of is_selected_model_ready (and of the runtime probe command), which
//      reads the model directory under the lock.
//   3. It is never held together with IndexingControl, EmbeddingControl or
//      ModelDownloadControl, so there is no lock order.
// Any thread may call any operation: the main thread (set-up, synchronous
// commands), the search pool, the scan, thumbnail, watcher and download
// threads.
//
// Failure. Once a holder failed while holding the mutex (an exception out of
// an update function, or mark_poisoned), every later operation fails with
// "app state lock poisoned"; the state is never trusted again. A background
// thread that meets it ends.
#pragma once

#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "catalogue/library_state_cache.h"
#include "core/model_catalogue.h"
#include "core/records/app_state_data.h"
#include "core/records/database_status.h"
#include "core/records/initial_state.h"
#include "core/records/library_state.h"
#include "core/records/model_profile.h"
#include "core/records/model_runtime_settings.h"
#include "core/result.h"
#include "core/sync.h"

namespace qv::state {

inline constexpr const char* kAppStatePoisoned = "app state lock poisoned";
inline constexpr const char* kNoModelProfileConfigured = "No model profile is configured.";

// What the model download commands need of the selection: the whole profile
// list, the selected profile and the selected provider id (all copies).
struct SelectedModelContext {
  std::vector<ModelProfile> model_profiles;
  ModelProfile profile;
  std::string runtime_provider_id;

  bool operator==(const SelectedModelContext&) const = default;
};

class AppState {
 public:
  explicit AppState(AppStateData initial = default_app_state());
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // A copy of the folders and the summary.
  Result<LibraryState> snapshot_library_state();

  // Replaces the folders and the whole summary (counters, strategy and
  // is_paused alike); the other fields stay.
  Status store_library_state(LibraryState state);

  // Sets is_paused to `paused`. Then, when paused, every folder whose status
  // is exactly "indexing" becomes "paused"; when not paused and
  // `scan_running`, every "paused" folder becomes "indexing"; otherwise no
  // status changes. Other words (and other letter cases) are never touched.
  // Returns a copy of the new summary.
  Result<IndexingSummary> set_scan_paused(bool paused, bool scan_running);

  // The initial-state answer: copies of every field with `database_status`.
  Result<InitialState> snapshot_initial_state(const DatabaseStatus& database_status);

  // Whether the model probe (model_files/runtime_status.h) reports
  // the selected profile and provider available under `models_dir`. The
  // probe runs under the lock (it only reads the model directory).
  Result<bool> is_selected_model_ready(const std::string& models_dir);

  // Applies a stored selection half by half: the profile id only when some
  // profile has exactly that id, the provider id only when some provider
  // has. An unknown id is dropped without a word.
  Status apply_model_selection(const ModelRuntimeSettings& selection);

  // Back to the initial values except the three catalogue lists: no folders,
  // the default summary, "siglip2_base" / "cpu", low power off. Routes
  // changed in memory stay.
  Status reset();

  // Whether the summary's `pending` is above 0.
  Result<bool> has_pending_assets();

  // The selected profile (or, when no profile has the selected id, the first
  // one), the profile list and the provider id. Fails with
  // kNoModelProfileConfigured only when there is no profile at all.
  Result<SelectedModelContext> selected_model_context();

  // Loads the library state for `priority_strategy` from the catalogue
  // (catalogue::load_library_state) without holding the lock, then stores and
  // returns it. A catalogue failure is returned unchanged and leaves the
  // state as it was. Callers read the strategy first (priority_strategy()).
  // The reading is kept while nothing is committed to the catalogue
  // (catalogue::LibraryStateCache), so asking again costs one pragma.
  Result<LibraryState> refresh_library_state(const std::filesystem::path& catalogue_path,
                                             const std::string& priority_strategy);
  // Readings of the catalogue that refresh_library_state made (not answers
  // from the kept reading); for tests.
  std::uint64_t library_state_readings() const;

  // The summary's priority strategy.
  Result<std::string> priority_strategy();

  Result<bool> low_power_mode();

  // Runs `fn(const AppStateData&)` under the lock and returns its result
  // (Status for a void fn, the fn's own Result unchanged when it returns one).
  // For command bodies that read several fields at once. `fn` must follow the
  // locking rules above and must not call back into this object.
  template <typename Fn>
  auto read(Fn&& fn) {
    return locked([&](AppStateData& data) { return fn(std::as_const(data)); });
  }

  // As read(), with write access, for command bodies that change fields
  // directly (selection, routes, low-power flag). A fn that throws poisons
  // the state; this call then fails with "app state update failed: " and the
  // exception's text.
  template <typename Fn>
  auto update(Fn&& fn) {
    return locked(std::forward<Fn>(fn));
  }

  // Declares the state untrusted: every later operation fails with
  // kAppStatePoisoned. For a holder that failed mid-update; tests use it too.
  void mark_poisoned() { mutex_.mark_poisoned(); }

 private:
  template <typename T>
  struct IsResult : std::false_type {};
  template <typename T>
  struct IsResult<Result<T>> : std::true_type {};

  template <typename Fn>
  auto locked(Fn&& fn) {
    using Value = std::invoke_result_t<Fn&, AppStateData&>;
    using Answer = std::conditional_t<IsResult<Value>::value, Value, Result<Value>>;
    auto guard = mutex_.lock();
    if (!guard.ok()) return Answer(std::move(guard).take_error());
    try {
      if constexpr (std::is_void_v<Value>) {
        fn(data_);
        return Answer();
      } else {
        return Answer(fn(data_));
      }
    } catch (const std::exception& error) {
      mutex_.mark_poisoned();
      return Answer(fail(std::string("app state update failed: ") + error.what()));
    } catch (...) {
      mutex_.mark_poisoned();
      return Answer(fail("app state update failed"));
    }
  }

  PoisonableMutex mutex_{kAppStatePoisoned};
  AppStateData data_;  // guarded by mutex_
  catalogue::LibraryStateCache library_cache_;  // locks itself
};

}  // namespace qv::state
