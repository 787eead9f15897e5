// See command_handler.h.
#include "shell/command_handler.h"

namespace qv::shell {

// Enforces one answer per Responder: an empty deliver_ marks it as spent, and both destruction and
// being assigned over answer a pending one with an error.
Responder::Responder(Deliver deliver) : deliver_(std::move(deliver)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (deliver_) (*this)(fail("command ended without an answer"));
    deliver_ = std::move(other.deliver_);
    other.deliver_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (deliver_) (*this)(fail("command ended without an answer"));
}

void Responder::operator()(Result<std::string> answer) {
  if (!deliver_) return;
  // A moved-from std::function has an unspecified state, so the member is cleared explicitly
  // before the call; a nested or later answer then finds nothing to deliver.
  Deliver deliver = std::move(deliver_);
  deliver_ = nullptr;
  deliver(std::move(answer));
}

}  // namespace qv::shell
