// The folder watcher thread; see library_watcher.h.
#include "indexing/library_watcher.h"

#include <cstdio>
#include <deque>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "catalogue/busy_retry.h"
#include "catalogue/scan_jobs.h"
#include "catalogue/source_folders.h"
#include "indexing/periodic_rescans.h"
#include "indexing/root_check.h"
#include "indexing/scan_pass.h"
#include "platform/user_folders.h"
#include "state/folder_filters.h"

namespace qv::indexing {

// The change notifications waiting for the loop, and the stop request; the
// reader thread of the change watcher sends, the loop receives.
struct LibraryWatcher::Shared {
  explicit Shared(LibraryWatcherInputs in) : inputs(std::move(in)) {}

  const LibraryWatcherInputs inputs;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<platform::WatchNotification> queue;  // guarded by mutex
  bool stop_requested = false;                    // guarded by mutex
  // The same request, read without the lock by a root check between its
  // steps.
  std::atomic<bool> stop_asked{false};
  bool root_check_requested = false;              // guarded by mutex
  std::uint64_t rounds = 0;                       // guarded by mutex
  // The loop has ended: nothing asks the control for root checks any more.
  bool loop_ended = false;                        // guarded by mutex

  void send(platform::WatchNotification notification) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(notification));
    changed.notify_all();
  }

  // Everything waiting once something came within `wait` (empty when
  // nothing did). `stopping` is set when stop() was asked.
  std::deque<platform::WatchNotification> receive_all(std::chrono::milliseconds wait, bool& stopping) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, wait, [&] { return stop_requested || root_check_requested || !queue.empty(); });
    stopping = stop_requested;
    if (stopping) return {};
    return std::exchange(queue, {});
  }

  bool take_root_check_request() {
    std::lock_guard lock(mutex);
    return std::exchange(root_check_requested, false);
  }

  void round_done() {
    std::lock_guard lock(mutex);
    ++rounds;
    changed.notify_all();
  }
};

namespace {

void report_finish_failure(const LibraryWatcherInputs& inputs, const Status& finished) {
  if (!finished.ok()) inputs.report("library watcher: " + finished.error());
}

// Gives back a run no pass took over; what a command asked for meanwhile is
// started now, as a pass would have started it at its end.
void give_back(const LibraryWatcherInputs& inputs, std::uint64_t run_id) {
  report_finish_failure(inputs, inputs.control->finish_run(run_id));
  if (!inputs.start_requested) return;
  auto asked = inputs.control->take_scan_requests();
  if (asked.ok() && !asked->empty()) inputs.start_requested(std::move(asked).value());
}

// The loop body. Returns when stop() was asked, or when the control or the
// AppState lock is poisoned (the watcher cannot go on trusting either).
void run_loop(LibraryWatcher::Shared& shared);

}  // namespace

void emit_watch_error(state::EventSink& events, std::string_view error) {
  state::emit_event(events, JobErrorEvent{kLibraryWatchJobId, std::nullopt, std::string(error)});
}

Result<bool> rescan_watched_library(const LibraryWatcherInputs& inputs, const std::string& library_id) {
  QV_TRY(auto begun, inputs.control->begin_run());
  if (!begun.has_value()) return false;
  const std::uint64_t run_id = *begun;

  auto strategy = inputs.app_state->priority_strategy();
  auto low_power = inputs.app_state->low_power_mode();
  if (!strategy.ok() || !low_power.ok()) {
    give_back(inputs, run_id);
    return fail(strategy.ok() ? low_power.error() : strategy.error());
  }

  const std::filesystem::path catalogue_path = inputs.database.sqlite_path;
  auto listed = catalogue::list_source_folders(catalogue_path);
  if (!listed.ok()) {
    give_back(inputs, run_id);
    emit_watch_error(*inputs.events, listed.error());
    return true;
  }
  std::vector<SourceFolder> matching = state::retain_folders_by_id(*listed, library_id);
  if (matching.empty()) {
    give_back(inputs, run_id);
    return true;
  }
  // A busy catalogue (a scan or run writing) is waited out, not a lost rescan.
  if (auto queued = catalogue::retry_while_busy([&] { return catalogue::queue_library_scans(catalogue_path, matching); });
      !queued.ok()) {
    give_back(inputs, run_id);
    emit_watch_error(*inputs.events, queued.error());
    return true;
  }

  ScanPassInputs pass;
  pass.app_state = inputs.app_state;
  pass.events = inputs.events;
  pass.report = inputs.report;
  pass.control = inputs.control;
  pass.run_id = run_id;
  pass.catalogue_path = catalogue_path;
  pass.thumbnails_dir = inputs.database.thumbnails_dir;
  pass.app_data_dir = inputs.database.app_data_dir;
  pass.libraries = std::move(matching);
  pass.priority_strategy = std::move(strategy).value();
  pass.low_power_mode = *low_power;
  pass.started_by_watcher = true;
  pass.threads = inputs.threads;
  pass.decode_budget = inputs.decode_budget;
  pass.start_requested = inputs.start_requested;
  if (auto spawned = spawn_scan_pass(std::move(pass)); !spawned.ok()) {
    // No pass owns the run: give it back so that the next rescan can start.
    give_back(inputs, run_id);
    emit_watch_error(*inputs.events, spawned.error());
  }
  return true;
}

Status publish_library_state(const LibraryWatcherInputs& inputs) {
  QV_TRY(auto strategy, inputs.app_state->priority_strategy());
  auto state = inputs.app_state->refresh_library_state(inputs.database.sqlite_path, strategy);
  if (!state.ok()) {
    if (state.error() == state::kAppStatePoisoned) return fail(state.error());
    return ok_status();  // the catalogue could not be read: nothing to show
  }
  state::emit_event(*inputs.events, ScanCompletedEvent{std::move(state).value()});
  return ok_status();
}

namespace {

void run_loop(LibraryWatcher::Shared& shared) {
  const LibraryWatcherInputs& inputs = shared.inputs;
  const std::filesystem::path catalogue_path = inputs.database.sqlite_path;

  std::unique_ptr<platform::DirectoryWatcher> watcher;
  auto started = platform::DirectoryWatcher::start(
      [&shared](platform::WatchNotification notification) { shared.send(std::move(notification)); }, inputs.inotify);
  if (started.ok()) {
    watcher = std::move(started).value();
    // The catalogue, thumbnail and vector writes of this very process would
    // keep a library that holds the data folder from ever being quiet.
    if (!inputs.database.app_data_dir.empty()) watcher->exclude_folders({inputs.database.app_data_dir});
  } else {
    // Without change notifications the root checks and periodic rescans
    // still keep the libraries current; say so once.
    emit_watch_error(*inputs.events, started.error());
  }

  std::set<std::string> watched_roots;
  // The first check of a large library walks every folder to watch it: a
  // stop() meanwhile (shutdown, factory reset) ends it at its next folder.
  WatchCatchUp catch_up(inputs.control);
  RootCheckContext root_check{catalogue_path, watcher.get(), &watched_roots, inputs.user_folders,
                              [&shared] { return shared.stop_asked.load(); }, &catch_up};
  // The library list the changes are matched against, read again after every
  // root check (which the library commands also ask for when they change the
  // list) rather than once per change: a bulk copy brings thousands.
  std::optional<std::vector<SourceFolder>> libraries;
  const auto reload_libraries = [&] {
    auto listed = catalogue::list_source_folders(catalogue_path);
    if (listed.ok()) libraries = std::move(listed).value();
    else libraries.reset();
  };
  RescanSchedule schedule(inputs.clock());
  bool fatal = false;
  const auto start_rescan = [&](const std::string& library_id) {
    if (fatal) return true;  // nothing more is started once the control is poisoned
    auto started_rescan = rescan_watched_library(inputs, library_id);
    if (!started_rescan.ok()) {
      inputs.report("library watcher: " + started_rescan.error());
      fatal = true;
      return true;
    }
    return *started_rescan;
  };

  while (!fatal) {
    if (shared.take_root_check_request() || schedule.root_check_due(inputs.clock())) {
      // Walks wait while the check runs (and since it was asked for), so
      // that a root it watches anew is watched before a scan walks it.
      auto ticket = inputs.control->begin_root_check();
      const RootCheckOutcome outcome = check_library_roots(root_check);
      if (ticket.ok()) (void)inputs.control->end_root_check(*ticket);
      // What the check changed is committed; the page reads it at its next
      // refresh, nobody waits for it now.
      if (outcome.stopped) break;
      const auto now = inputs.clock();
      for (const auto& id : outcome.rescan_library_ids) schedule.mark_changed(id, now);
      if (outcome.changed) {
        if (auto published = publish_library_state(inputs); !published.ok()) {
          inputs.report("library watcher: " + published.error());
          break;
        }
      }
      reload_libraries();
      schedule.root_check_done(inputs.clock());
    }
    if (schedule.periodic_rescan_due(inputs.clock())) {
      (void)queue_periodic_rescans(catalogue_path, schedule, inputs.clock());
      schedule.periodic_rescan_done(inputs.clock());
    }

    // Whatever the kernel queued meanwhile is taken at once and recorded in
    // one transaction: a change costs a row, not a connection and a commit.
    bool stopping = false;
    std::chrono::milliseconds wait = kNotificationWait;
    if (const auto until_due = schedule.time_until_due(inputs.clock())) {
      // Rounded up: a wait that ends just short of the deadline would spin.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*until_due) + std::chrono::milliseconds(1));
    }
    auto notifications = shared.receive_all(wait, stopping);
    if (stopping) break;
    bool any_visible = false;
    bool any_hidden_only = false;
    std::vector<catalogue::WatchEventRecord> records;
    for (auto& notification : notifications) {
      if (const auto* change = std::get_if<platform::FileChange>(&notification)) {
        if (!libraries) reload_libraries();
        auto changes = libraries ? changes_by_library(change->paths, *libraries)
                                 : std::optional<std::vector<LibraryChange>>(std::vector<LibraryChange>{});
        if (!changes) {
          any_hidden_only = true;  // every path was hidden
          continue;
        }
        any_visible = true;
        for (auto& library_change : *changes) {
          records.push_back({std::move(library_change.library_id), std::move(library_change.path), change->kind});
        }
      } else {
        any_visible = true;
        emit_watch_error(*inputs.events, std::get<platform::WatchFailure>(notification).message);
      }
    }
    if (!records.empty()) record_library_changes(catalogue_path, records, schedule, inputs.clock());
    // A round that saw nothing but hidden paths starts no rescans, as before.
    const bool skip_due = any_hidden_only && !any_visible;
    if (!skip_due) schedule.start_due_rescans(inputs.clock(), start_rescan);
    shared.round_done();
  }
  if (watcher) watcher->stop();
  {
    std::lock_guard lock(shared.mutex);
    shared.loop_ended = true;
  }
  // No check will come: walks waiting for one go on.
  (void)inputs.control->abandon_root_checks();
  // Wake anyone waiting for rounds: none will come.
  shared.round_done();
}

}  // namespace

LibraryWatcher::LibraryWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

LibraryWatcher::~LibraryWatcher() { stop(); }

void LibraryWatcher::request_stop() {
  std::lock_guard lock(shared_->mutex);
  shared_->stop_requested = true;
  shared_->stop_asked.store(true);
  shared_->changed.notify_all();
}

void LibraryWatcher::stop() {
  std::lock_guard stop_lock(stop_mutex_);
  request_stop();
  if (thread_.joinable()) thread_.join();
}

void LibraryWatcher::check_roots_soon() {
  std::lock_guard lock(shared_->mutex);
  // Asked of the control before this returns, so that a scan started right
  // after (the page's start of indexing after a choice) waits for the check.
  if (!shared_->loop_ended) (void)shared_->inputs.control->ask_root_check();
  shared_->root_check_requested = true;
  shared_->changed.notify_all();
}

std::uint64_t LibraryWatcher::rounds() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->rounds;
}

bool LibraryWatcher::wait_for_rounds(std::uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->rounds >= count; });
}

Result<std::unique_ptr<LibraryWatcher>> spawn_library_watcher(LibraryWatcherInputs inputs) {
  if (inputs.user_folders.empty()) {
    inputs.user_folders = platform::user_folders(platform::UserFolderEnvironment::from_process());
  }
  auto shared = std::make_shared<LibraryWatcher::Shared>(std::move(inputs));
  std::unique_ptr<LibraryWatcher> watcher(new LibraryWatcher(shared));
  // The first round checks the roots: a scan started from now on (a start
  // right after launch, the resumed work of the last run) walks watched
  // folders.
  (void)shared->inputs.control->ask_root_check();
  try {
    watcher->thread_ = std::thread([shared] { run_loop(*shared); });
  } catch (const std::system_error&) {
    (void)shared->inputs.control->abandon_root_checks();
    return fail("failed to spawn thread");
  }
  return watcher;
}

}  // namespace qv::indexing
