// The two joints between the application and the window: the application's
// events go to the page through the shell's PageEvents, and the page's
// commands go to the application's command dispatcher. The application layer
// cannot see the shell, so the joints live here.
#pragma once

#include <memory>
#include <string_view>

#include "shell/page_events.h"
#include "state/event_sink.h"

namespace qv::shell {

// Delivers every application event to the page. The shell drops events while
// no page is shown, so delivery always succeeds from the sender's view.
class PageEventSink final : public state::EventSink {
 public:
  explicit PageEventSink(std::shared_ptr<EventEmitter> page) : page_(std::move(page)) {}
  Status deliver(std::string_view channel, std::string_view payload_json) override;

 private:
  std::shared_ptr<EventEmitter> page_;
};

}  // namespace qv::shell
