// See recording_event_sink.h.
#include "support/recording_event_sink.h"

#include <stdexcept>

namespace qv::testing {

void RecordingEventSink::set_mode(Mode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}

Status RecordingEventSink::deliver(std::string_view channel, std::string_view payload_json) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the mode is looked at: one refused delivery and two recorded ones give
  // attempts() 3 and two entries in delivered().
  ++attempts_;
  switch (mode_) {
    case Mode::fail:
      return fail("window is gone");
    case Mode::throw_error:
      throw std::runtime_error("window is gone");
    case Mode::record:
      break;
  }
  delivered_.push_back({std::string(channel), std::string(payload_json)});
  arrived_.notify_all();
  return {};
}

// Returns a copy made under the lock, so the caller can go through it while other threads deliver.
std::vector<RecordingEventSink::Delivered> RecordingEventSink::delivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delivered_;
}

std::size_t RecordingEventSink::attempts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attempts_;
}

bool RecordingEventSink::wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before sleeping, so events that arrived earlier count, and a `count`
  // of 0 succeeds at once.
  return arrived_.wait_for(lock, timeout, [&] { return delivered_.size() >= count; });
}

}  // namespace qv::testing
