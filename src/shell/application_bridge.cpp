// The joints between application and window; see application_bridge.h.
#include "shell/application_bridge.h"

namespace qv::shell {

Status PageEventSink::deliver(std::string_view channel, std::string_view payload_json) {
  page_->emit(channel, payload_json);
  return {};
}

}  // namespace qv::shell
