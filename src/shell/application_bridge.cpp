// The joints between application and window; see application_bridge.h.
#include "shell/application_bridge.h"

#include <utility>

namespace qv::shell {

Status PageEventSink::deliver(std::string_view channel, std::string_view payload_json) {
  page_->emit(channel, payload_json);
  return {};
}

void DispatcherHandler::handle(std::string command, std::string args_json, Responder responder) {
  // The dispatcher's responder must be copyable; the page's is move-only.
  auto shared = std::make_shared<Responder>(std::move(responder));
  dispatcher_.handle_command(std::move(command), std::move(args_json),
                             [shared](Result<std::string> answer) { (*shared)(std::move(answer)); });
}

}  // namespace qv::shell
