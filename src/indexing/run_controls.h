// The run controls of the two kinds of background work the front end steers:
// `IndexingControl` for the scan pass, `EmbeddingControl` for the embedding
// run. Each says whether a run is active, which run is the current one,
// whether it is paused and (embedding only) whether it was asked to cancel.
// Commands change the flags; the worker threads read them at their checkpoints
// and block while paused.
//
// Ownership. The application creates one of each at start (idle, generation
// 0), holds it in a std::shared_ptr and hands that pointer to every command
// and thread that needs it; both live as long as the process. Nothing is
// persisted. There is no global instance: tests make as many as they like.
//
// States of one control (a run's run id is the generation begin_run raised):
//
//            begin_run -> id                      finish_run(id == generation)
//     idle ------------------> running  -------------------------------------> idle
//                              |  ^  \                                          ^
//                        pause |  | resume      request_cancel (embedding)      |
//                              v  |       \                                     |
//                             paused ------> running + cancel_requested --------+
//                                          finish_run(id == generation)
//
// Invariants, kept by every operation:
//   1. `paused` and `cancel_requested` are only set while `running` is true;
//      every operation that clears `running` clears them too.
//   2. `generation` only grows, by one per begin_run, and stays at the largest
//      64-bit value once there.
//   3. A pause, resume or cancel while idle changes nothing. A finish_run with
//      an id other than the current generation (a stale run) changes nothing.
//   4. Every wake-up is a broadcast: all waiters re-check their condition.
//
// Locking. Each control has its own mutex, held only for the few field reads
// and writes of one operation and released while waiting. It is never held
// together with the AppState lock or with the other control's lock, so there
// is no lock order to keep. Every operation may be called from any thread.
//
// Failure. When an earlier holder failed while holding the lock (see
// mark_poisoned), every later operation, and every waiter that wakes, fails
// with "indexing control lock poisoned" / "embedding control lock poisoned".
// On a command that fails the command; on a worker thread it ends the thread.
// No operation fails otherwise.
//
// Shut-down. When the application goes, shut_down() ends the life of a
// control: begin_run, and every checkpoint of a running run
// (wait_while_paused, should_stop), fails with "the application is shutting
// down", a paused run's waiters included, so the run ends at its next
// checkpoint through its failure path; finish_run and the reads still work,
// so the run can give the control back. There is no way back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/sync.h"
#include "core/thread_group.h"

namespace qv::indexing {

inline constexpr const char* kIndexingControlPoisoned = "indexing control lock poisoned";
inline constexpr const char* kEmbeddingControlPoisoned = "embedding control lock poisoned";

// A copy of a control's fields at one moment (tests, diagnostics).
struct RunControlSnapshot {
  std::uint64_t generation = 0;
  bool running = false;
  bool paused = false;
  bool cancel_requested = false;  // always false for IndexingControl
  std::uint64_t waiters = 0;      // threads blocked in wait_while_paused or should_stop right now

  bool operator==(const RunControlSnapshot&) const = default;
};

// What the two controls share. Not used on its own.
class RunControl {
 public:
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  // Starts a run when none is active: running, not paused, no cancel request,
  // generation + 1, all waiters woken. Returns the new run id, or none (and
  // changes nothing) while a run is active, paused or not.
  Result<std::optional<std::uint64_t>> begin_run();

  // Ends the run `run_id` when it is the current one: running, paused and the
  // cancel request cleared, all waiters woken. A stale id changes nothing.
  Status finish_run(std::uint64_t run_id);

  // Marks an active run paused (nobody is woken: the run notices at its next
  // checkpoint). Returns whether a run was active; idle stays idle.
  Result<bool> pause();

  // Clears the pause of an active run and wakes all waiters. Returns whether a
  // run was active (an unpaused run counts too).
  Result<bool> resume();

  // Whether a run is active; a paused run counts as running.
  Result<bool> is_running();

  Result<RunControlSnapshot> snapshot();

  // Declares the control's data untrusted: every later operation fails with
  // the poisoned text, and every thread blocked in a wait wakes and fails
  // with it rather than wait for a wake-up that cannot come. For a holder
  // that failed mid-update; tests use it too.
  void mark_poisoned();

  // Ends the control's life (see the file comment). Idempotent.
  void shut_down();

 protected:
  explicit RunControl(const char* poisoned_message) : mutex_(poisoned_message) {}
  ~RunControl() = default;

  // begin_run's work. Requires: mutex_ is held.
  Result<std::optional<std::uint64_t>> begin_locked();

  // Blocks while `still_waiting()` holds (called under the lock), counting
  // the caller in `waiters_`. Requires: `guard` holds mutex_.
  template <typename Predicate>
  Status wait_locked(PoisonableMutex::Guard& guard, Predicate still_waiting) {
    ++waiters_;
    Status woken = guard.wait(changed_, [&] { return mutex_.is_poisoned() || shut_down_ || !still_waiting(); });
    --waiters_;
    if (woken.ok() && shut_down_) return fail(kShuttingDown);
    return woken;
  }

  PoisonableMutex mutex_;
  std::condition_variable_any changed_;  // only ever used with mutex_
  // Guarded by mutex_.
  std::uint64_t generation_ = 0;
  bool running_ = false;
  bool paused_ = false;
  bool cancel_requested_ = false;
  std::uint64_t waiters_ = 0;
  bool shut_down_ = false;
};

// Steers the scan pass. begin_run: the watcher's rescans; begin_run_or_ask:
// the scan commands; finish_run: the scan pass thread (and a start that
// failed); take_scan_requests: the scan pass thread once it has ended;
// wait_while_paused and begin_library_walk: the folder scan; pause, resume,
// is_running: the scan commands and the factory reset; note_scan_plan: the
// scan pass's starter; the root check calls and last_scan_run: the folder
// watcher. The thumbnail stage uses no control.
//
// Requests. A start that finds a run active asks for its libraries instead
// (begin_run_or_ask): the ids wait here, each once, until the pass that ends
// next takes them and starts a pass over them. An id the active run has
// still to walk (note_scan_plan) is left to that run.
//
// Walks and watches. The folder watcher's root check adds the watches of
// roots it has not watched yet. A library walked before its root's watch
// came has to be caught up with (watch_catch_up.h), so a walk does not begin
// while a root check is asked for or under way (begin_library_walk): a root
// chosen or found just now is watched before the walk reaches it, and one
// pass is enough. The check that runs next answers every ask before it.
class IndexingControl : public RunControl {
 public:
  IndexingControl() : RunControl(kIndexingControlPoisoned) {}

  // Blocks for as long as a run is active and paused; returns at once
  // otherwise. Returns when resume() or finish_run() of the current run
  // clears the pause; it never tells the scan to stop.
  Status wait_while_paused();

  // begin_run, except that while a run is active the ids of `library_ids`
  // that the active run does not still plan to walk are asked for (after
  // those asked before, each once) and none is answered.
  Result<std::optional<std::uint64_t>> begin_run_or_ask(const std::vector<std::string>& library_ids);
  // The ids asked for so far, in the order asked; none are left asked for.
  Result<std::vector<std::string>> take_scan_requests();

  // The libraries run `run_id` is about to walk (the scan pass's starter,
  // before the pass's thread starts); each leaves the plan when its walk
  // begins, and the plan ends with the run.
  Status note_scan_plan(std::uint64_t run_id, const std::vector<std::string>& library_ids);

  // Which run last began walking each library in this process. The folder
  // watcher asks when it adds a root's watch, since what changed between the
  // start of a walk and the watch was seen by neither (watch_catch_up.h).
  Status note_scan_start(std::uint64_t run_id, const std::vector<std::string>& library_ids);
  // 0 when no run of this process has walked the library.
  Result<std::uint64_t> last_scan_run(const std::string& library_id);

  // Blocks while a root check is asked for or under way, then notes that run
  // `run_id` begins walking `library_id` (note_scan_start; not with run 0)
  // and takes the library out of the run's plan. Fails on shut-down.
  Status begin_library_walk(std::uint64_t run_id, const std::string& library_id);

  // The folder watcher: a root check is asked for (its thread is started, or
  // the library list changed) and will come.
  Status ask_root_check();
  // A root check begins: answers its ticket, which covers every ask so far.
  Result<std::uint64_t> begin_root_check();
  // The check of `ticket` has ended (or was cut short): the asks it covers
  // are answered, and the walks waiting for them go on when none is left.
  Status end_root_check(std::uint64_t ticket);
  // No check will come any more (the watcher ended): every ask is answered.
  Status abandon_root_checks();

 private:
  // Guarded by mutex_.
  std::map<std::string, std::uint64_t> last_scan_run_;
  std::vector<std::string> scan_requests_;
  std::uint64_t plan_run_ = 0;
  std::vector<std::string> plan_;
  std::uint64_t root_checks_asked_ = 0;
  std::uint64_t root_checks_answered_ = 0;
};

// Steers the embedding run. begin_run, pause, resume, request_cancel: the
// embedding commands and the factory reset; should_stop and finish_run: the
// embedding run thread. Pause and cancel reach only the run thread: its
// workers keep encoding and are stopped by the run's own flag.
class EmbeddingControl : public RunControl {
 public:
  EmbeddingControl() : RunControl(kEmbeddingControlPoisoned) {}

  // Asks the active run to stop at its next checkpoint: clears the pause,
  // sets the cancel request and wakes all waiters. Returns whether a run was
  // active; idle sets nothing.
  Result<bool> request_cancel();

  // The run's checkpoint. True (stop) when no run is active or a newer run
  // has begun (generation != run_id), also while paused; otherwise, when not
  // paused or cancelled, whether a cancel was requested. While the current
  // run is paused and not cancelled it blocks, and decides again when woken:
  // false after resume(), true after request_cancel(), finish_run() or a
  // newer begin_run().
  Result<bool> should_stop(std::uint64_t run_id);
};

}  // namespace qv::indexing
