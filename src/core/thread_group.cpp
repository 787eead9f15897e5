// The owner's background threads; see thread_group.h.
#include "core/thread_group.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qv {

ThreadGroup::~ThreadGroup() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    ended = take_ended(*state_);
    // What still runs keeps the state alive through its own reference.
    for (auto& [id, entry] : state_->entries) {
      if (entry.thread.joinable()) entry.thread.detach();
    }
  }
  for (std::thread& thread : ended) thread.join();
}

std::vector<std::thread> ThreadGroup::take_ended(State& state) {
  std::vector<std::thread> ended;
  for (auto it = state.entries.begin(); it != state.entries.end();) {
    if (it->second.ended) {
      ended.push_back(std::move(it->second.thread));
      it = state.entries.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

Status ThreadGroup::spawn(std::function<void()> body) {
  std::vector<std::thread> ended;
  Status started;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return fail(kShuttingDown);
    ended = take_ended(*state_);
    const std::uint64_t id = state_->next_id++;
    Entry& entry = state_->entries[id];
    // The thread marks its end under the mutex, which is held here until its
    // std::thread is stored, so the mark never lands before the entry is whole.
    try {
      entry.thread = std::thread([state = state_, id, body = std::move(body)]() mutable {
        try {
          body();
        } catch (...) {
        }
        // What the body holds goes before the thread counts as ended, so a
        // joined thread keeps nothing of its owner alive.
        body = nullptr;
        {
          std::lock_guard end_lock(state->mutex);
          state->entries[id].ended = true;
        }
        state->changed.notify_all();
      });
    } catch (const std::system_error& error) {
      state_->entries.erase(id);
      started = fail(std::string("failed to spawn thread: ") + error.what());
    }
  }
  for (std::thread& thread : ended) thread.join();
  return started;
}

void ThreadGroup::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
}

bool ThreadGroup::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t ThreadGroup::join_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::thread> ended;
  std::size_t left = 0;
  {
    std::unique_lock lock(state_->mutex);
    const auto all_ended = [&] {
      return std::all_of(state_->entries.begin(), state_->entries.end(),
                         [](const auto& item) { return item.second.ended; });
    };
    state_->changed.wait_until(lock, deadline, all_ended);
    ended = take_ended(*state_);
    left = state_->entries.size();
  }
  for (std::thread& thread : ended) thread.join();
  return left;
}

std::size_t ThreadGroup::running() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->entries.begin(), state_->entries.end(),
                                                [](const auto& item) { return !item.second.ended; }));
}

Status spawn_in(const std::shared_ptr<ThreadGroup>& group, std::function<void()> body) {
  if (!group) return fail(kNoThreadGroup);
  return group->spawn(std::move(body));
}

}  // namespace qv
