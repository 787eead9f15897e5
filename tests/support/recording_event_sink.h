// An EventSink for tests: keeps every delivered event (channel and JSON text)
// in arrival order and lets a test wait, with a deadline, until a number of
// them arrived. It can also refuse deliveries, by failing or by throwing, to
// show that senders go on regardless.
//
// Thread safety: deliver may be called from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "state/event_sink.h"

namespace qv::testing {

class RecordingEventSink : public state::EventSink {
 public:
  struct Delivered {
    std::string channel;
    std::string payload;

    bool operator==(const Delivered&) const = default;
  };

  enum class Mode { record, fail, throw_error };

  // record: keep the event and succeed; fail: keep nothing and answer a
  // failure; throw_error: keep nothing and throw.
  void set_mode(Mode mode);

  Status deliver(std::string_view channel, std::string_view payload_json) override;

  std::vector<Delivered> delivered() const;
  // How many deliveries were attempted, whatever the mode.
  std::size_t attempts() const;

  // Waits until at least `count` events were kept; false when `timeout`
  // passed first.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  Mode mode_ = Mode::record;
  std::vector<Delivered> delivered_;
  std::size_t attempts_ = 0;
};

}  // namespace qv::testing
