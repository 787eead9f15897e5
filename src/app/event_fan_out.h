// The application's one event sink: every event the commands and background
// threads send goes here and on to each attached sink (the desktop window's
// page, the command host's output, a test's recorder). Sinks may be attached
// at any time; an event reaches the sinks attached when it is sent.
//
// Thread rule: deliver and attach from any thread. The sink list is copied
// under the mutex and the sinks are called outside it, so a slow sink never
// holds up attach, and two senders' events each keep their own order.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "state/event_sink.h"

namespace qv::app {

class EventFanOut final : public state::EventSink {
 public:
  void attach(std::shared_ptr<state::EventSink> sink);

  // Delivers to every attached sink; succeeds when there is none. A failing
  // sink does not keep the event from the others; the first failure is
  // returned (senders ignore it anyway).
  Status deliver(std::string_view channel, std::string_view payload_json) override;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<state::EventSink>> sinks_;  // guarded by mutex_
};

}  // namespace qv::app
