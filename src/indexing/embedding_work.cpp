// The job queue and the live-process list of an embedding run; see
// embedding_work.h.
#include "indexing/embedding_work.h"

#include <utility>

namespace qv::indexing {

EmbeddingJobQueue::EmbeddingJobQueue(std::vector<catalogue::EmbeddingCandidate> jobs)
    : jobs_(std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.end())) {}

Result<std::optional<catalogue::EmbeddingCandidate>> EmbeddingJobQueue::take() {
  auto guard = mutex_.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  if (jobs_.empty()) return std::optional<catalogue::EmbeddingCandidate>();
  std::optional<catalogue::EmbeddingCandidate> job(std::move(jobs_.front()));
  jobs_.pop_front();
  return job;
}

std::size_t EmbeddingJobQueue::size() {
  auto guard = mutex_.lock();
  if (!guard.ok()) return 0;
  return jobs_.size();
}

void LiveWorkerProcesses::add(std::size_t worker, platform::ProcessHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Under the same lock as kill_all, so a process is either listed before
  // the kill reaches the list or killed here.
  if (killing_) (void)handle.kill();
  handles_.insert_or_assign(worker, std::move(handle));
}

void LiveWorkerProcesses::remove(std::size_t worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  handles_.erase(worker);
}

std::size_t LiveWorkerProcesses::kill_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  killing_ = true;
  for (const auto& [worker, handle] : handles_) (void)handle.kill();
  return handles_.size();
}

std::size_t LiveWorkerProcesses::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_.size();
}

}  // namespace qv::indexing
