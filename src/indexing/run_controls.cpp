// The run controls of the scan pass and the embedding run; see run_controls.h.
#include "indexing/run_controls.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace qv::indexing {

// Only takes the lock; the work sits in begin_locked so that begin_run_or_ask can do more under
// the same lock.
Result<std::optional<std::uint64_t>> RunControl::begin_run() {
  QV_TRY(auto guard, mutex_.lock());
  return begin_locked();
}

Result<std::optional<std::uint64_t>> RunControl::begin_locked() {
  // Tested before running_, so after shut-down a caller gets the failure even while a run is still
  // active. The empty optional below is a success that means "busy".
  if (shut_down_) return fail(kShuttingDown);
  if (running_) return std::optional<std::uint64_t>();
  running_ = true;
  paused_ = false;
  cancel_requested_ = false;
  // Stops at the maximum instead of wrapping to 0, which last_scan_run uses for "never walked".
  if (generation_ < std::numeric_limits<std::uint64_t>::max()) ++generation_;
  changed_.notify_all();
  return std::optional<std::uint64_t>(generation_);
}

Status RunControl::finish_run(std::uint64_t run_id) {
  QV_TRY(auto guard, mutex_.lock());
  // If run 5 has begun, a late finish_run(4) must not end it.
  if (run_id != generation_) return {};
  running_ = false;
  paused_ = false;
  cancel_requested_ = false;
  changed_.notify_all();
  return {};
}

Result<bool> RunControl::pause() {
  QV_TRY(auto guard, mutex_.lock());
  if (!running_) return false;
  paused_ = true;
  return true;
}

Result<bool> RunControl::resume() {
  QV_TRY(auto guard, mutex_.lock());
  if (!running_) return false;
  paused_ = false;
  changed_.notify_all();
  return true;
}

Result<bool> RunControl::is_running() {
  QV_TRY(auto guard, mutex_.lock());
  return running_;
}

Result<RunControlSnapshot> RunControl::snapshot() {
  QV_TRY(auto guard, mutex_.lock());
  return RunControlSnapshot{generation_, running_, paused_, cancel_requested_, waiters_};
}

void RunControl::mark_poisoned() {
  // Poisoned while holding the lock, so a waiter is either still before its
  // check (and sees the flag) or already waiting (and gets the broadcast).
  auto guard = mutex_.lock();
  mutex_.mark_poisoned();
  if (guard.ok()) changed_.notify_all();
}

void RunControl::shut_down() {
  auto guard = mutex_.lock();
  if (!guard.ok()) return;  // poisoned: every operation fails already
  // running_ stays as it is: the run holds the control until its own finish_run, which does not
  // look at shut_down_.
  shut_down_ = true;
  changed_.notify_all();
}

Status IndexingControl::wait_while_paused() {
  QV_TRY(auto guard, mutex_.lock());
  // Without a pause this does not block, yet wait_locked still reports a shut-down, so an unpaused
  // run notices it here too.
  return wait_locked(guard, [&] { return running_ && paused_; });
}

Result<std::optional<std::uint64_t>> IndexingControl::begin_run_or_ask(const std::vector<std::string>& library_ids) {
  QV_TRY(auto guard, mutex_.lock());
  // Starting and queueing share one lock. The active run cannot finish between the refusal and the
  // push, so a take_scan_requests made after its finish_run finds these ids.
  QV_TRY(auto begun, begin_locked());
  if (begun) return begun;
  // A plan left by an earlier run does not count. If the current run planned a and b and has begun
  // walking a, asking for both queues only a.
  const bool planned_here = plan_run_ == generation_;
  for (const auto& id : library_ids) {
    if (planned_here && std::find(plan_.begin(), plan_.end(), id) != plan_.end()) continue;
    if (std::find(scan_requests_.begin(), scan_requests_.end(), id) != scan_requests_.end()) continue;
    scan_requests_.push_back(id);
  }
  return begun;
}

Result<std::vector<std::string>> IndexingControl::take_scan_requests() {
  QV_TRY(auto guard, mutex_.lock());
  return std::exchange(scan_requests_, {});
}

Status IndexingControl::note_scan_plan(std::uint64_t run_id, const std::vector<std::string>& library_ids) {
  QV_TRY(auto guard, mutex_.lock());
  // The run id is stored with the plan, so finish_run need not clear it: the next generation no
  // longer matches.
  plan_run_ = run_id;
  plan_ = library_ids;
  return {};
}

Status IndexingControl::note_scan_start(std::uint64_t run_id, const std::vector<std::string>& library_ids) {
  QV_TRY(auto guard, mutex_.lock());
  for (const auto& library_id : library_ids) last_scan_run_[library_id] = run_id;
  return {};
}

Result<std::uint64_t> IndexingControl::last_scan_run(const std::string& library_id) {
  QV_TRY(auto guard, mutex_.lock());
  const auto found = last_scan_run_.find(library_id);
  // 0 cannot be mistaken for a run, because begin_locked raises the generation before handing it
  // out, making the first id 1.
  return found == last_scan_run_.end() ? std::uint64_t{0} : found->second;
}

Status IndexingControl::begin_library_walk(std::uint64_t run_id, const std::string& library_id) {
  QV_TRY(auto guard, mutex_.lock());
  // The walk is noted under the same lock as the last look at the asks, so
  // a check asked for after this look finds the walk begun.
  QV_TRY_STATUS(wait_locked(guard, [&] { return root_checks_answered_ < root_checks_asked_; }));
  // Reached only when the wait succeeded; a shut-down or poisoned control leaves the walk unnoted.
  if (run_id != 0) last_scan_run_[library_id] = run_id;
  // From here on, a new ask for this library is queued for a later pass, as its walk has already
  // begun.
  if (plan_run_ == run_id) std::erase(plan_, library_id);
  return {};
}

Status IndexingControl::ask_root_check() {
  QV_TRY(auto guard, mutex_.lock());
  ++root_checks_asked_;
  return {};
}

Result<std::uint64_t> IndexingControl::begin_root_check() {
  QV_TRY(auto guard, mutex_.lock());
  // The check counts as an ask itself, and its ticket covers all before it. One ask (1) and a
  // begin (2) give ticket 2; an ask during the check makes 3, so ending ticket 2 still leaves
  // walks waiting.
  return ++root_checks_asked_;
}

Status IndexingControl::end_root_check(std::uint64_t ticket) {
  QV_TRY(auto guard, mutex_.lock());
  // Taking the maximum keeps the count from falling when checks end out of order, say ticket 5
  // before ticket 4.
  root_checks_answered_ = std::max(root_checks_answered_, ticket);
  changed_.notify_all();
  return {};
}

Status IndexingControl::abandon_root_checks() {
  QV_TRY(auto guard, mutex_.lock());
  root_checks_answered_ = root_checks_asked_;
  changed_.notify_all();
  return {};
}

Result<bool> EmbeddingControl::request_cancel() {
  QV_TRY(auto guard, mutex_.lock());
  if (!running_) return false;
  paused_ = false;
  cancel_requested_ = true;
  changed_.notify_all();
  return true;
}

Result<bool> EmbeddingControl::should_stop(std::uint64_t run_id) {
  QV_TRY(auto guard, mutex_.lock());
  // The cancel flag is part of the condition because pause() may set paused_ again after a cancel;
  // the run must still get through to stop.
  const auto current_run_paused = [&] { return running_ && generation_ == run_id && paused_ && !cancel_requested_; };
  QV_TRY_STATUS(wait_locked(guard, current_run_paused));
  // Checked again after the wait, since finish_run or a newer run may have ended it. An old run
  // stops here without reading the cancel flag, which by then belongs to the newer one.
  if (!running_ || generation_ != run_id) return true;
  return cancel_requested_;
}

}  // namespace qv::indexing
