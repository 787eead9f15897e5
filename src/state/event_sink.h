// The one way background threads and commands send events to the page: an
// `EventSink` that delivers a JSON payload under a channel name to every
// window. The desktop shell, the test command host and the tests each provide
// their own sink; the application hands its sink (by reference or shared
// pointer) to every command and thread that sends events. There is no global
// sink, so several applications can run side by side in one test process.
//
// Senders never look at the outcome: emit_event writes the event once
// (core/records/indexing_event.h), hands the text to the sink, and drops any
// failure of the sink, so the work that sent it goes on.
#pragma once

#include <string_view>

#include "core/records/indexing_event.h"
#include "core/result.h"

namespace qv::state {

class EventSink {
 public:
  virtual ~EventSink() = default;

  // Delivers `payload_json` (one compact JSON object) under `channel` to every
  // window of the application. Returns the shell's failure, if any; callers
  // ignore it. Thread safety: implementations must accept calls from any
  // thread, concurrently; events sent by one thread arrive in the order sent.
  virtual Status deliver(std::string_view channel, std::string_view payload_json) = 0;
};

// Writes `event` once and delivers it on `channel`. A failure of the sink,
// even one thrown, is dropped.
void emit_event(EventSink& sink, std::string_view channel, const IndexingEvent& event) noexcept;

// As above, on the channel the system sends the variant on (event_channel).
// The four reserved variants have no channel and are not sent.
void emit_event(EventSink& sink, const IndexingEvent& event) noexcept;

}  // namespace qv::state
