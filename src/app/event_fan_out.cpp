// Delivery to every attached sink; see event_fan_out.h.
#include "app/event_fan_out.h"

#include <exception>
#include <string>

namespace qv::app {

void EventFanOut::attach(std::shared_ptr<state::EventSink> sink) {
  // Null sinks are dropped here because deliver dereferences each entry without a check.
  if (!sink) return;
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

Status EventFanOut::deliver(std::string_view channel, std::string_view payload_json) {
  std::vector<std::shared_ptr<state::EventSink>> sinks;
  {
    std::lock_guard lock(mutex_);
    // Working on a copy also lets a sink call attach from inside its own deliver without locking
    // the mutex twice.
    sinks = sinks_;
  }
  Status first;
  for (const auto& sink : sinks) {
    Status delivered;
    // An exception is turned into a failed Status, so the loop still reaches the sinks after the
    // one that threw.
    try {
      delivered = sink->deliver(channel, payload_json);
    } catch (const std::exception& error) {
      delivered = fail(std::string("event sink failed: ") + error.what());
    } catch (...) {
      delivered = fail("event sink failed");
    }
    if (!delivered.ok() && first.ok()) first = std::move(delivered);
  }
  return first;
}

}  // namespace qv::app
