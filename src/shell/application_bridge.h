// The two joints between the application and the window: the application's
// events go to the page through the shell's PageEvents, and the page's
// commands go to the application's command dispatcher. The application layer
// cannot see the shell, so the joints live here.
#pragma once

#include <memory>
#include <string_view>

#include "app/dispatcher.h"
#include "shell/command_handler.h"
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

// Hands every page command to the dispatcher. Synchronous commands answer
// before handle returns (on the main thread); the searches answer later from
// the pool, and the Responder carries that answer back to the main loop.
class DispatcherHandler final : public CommandHandler {
 public:
  explicit DispatcherHandler(app::Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
  void handle(std::string command, std::string args_json, Responder responder) override;

 private:
  app::Dispatcher& dispatcher_;
};

}  // namespace qv::shell
