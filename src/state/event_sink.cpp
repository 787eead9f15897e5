// emit_event over an EventSink; see event_sink.h.
#include "state/event_sink.h"

#include <string>

namespace qv::state {

void emit_event(EventSink& sink, std::string_view channel, const IndexingEvent& event) noexcept {
  try {
    const std::string payload = event_json(event);
    (void)sink.deliver(channel, payload);
  } catch (...) {
    // Events are best effort: the sender's work goes on whatever the sink did.
  }
}

void emit_event(EventSink& sink, const IndexingEvent& event) noexcept {
  if (const auto channel = event_channel(event)) emit_event(sink, *channel, event);
}

}  // namespace qv::state
