// What the shell asks of the application for the page's commands. The shell
// hands every bridge message that is not addressed to the shell itself (names
// starting with "shell:") to one CommandHandler, on the GTK main thread, in
// arrival order. The handler must not block the main loop for long work: it
// may answer at once (a synchronous command) or keep the Responder and
// answer later from any thread (the searches on a pool). The page's Promise
// settles on the main thread either way.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace qv::shell {

// Carries exactly one answer back to the page: the command's result as JSON
// text, or its error text. Move-only; may be moved to and called from any
// thread. A Responder dropped without an answer answers the error "command
// ended without an answer" so the page never waits forever; a second answer
// is ignored.
class Responder {
 public:
  using Deliver = std::function<void(Result<std::string>)>;

  explicit Responder(Deliver deliver);
  Responder(Responder&& other) noexcept : deliver_(std::move(other.deliver_)) { other.deliver_ = nullptr; }
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // `answer`: the JSON text of the result, or the failure text.
  void operator()(Result<std::string> answer);
  void succeed(std::string json) { (*this)(Result<std::string>(std::move(json))); }
  void fail_with(std::string message) { (*this)(Result<std::string>(fail(std::move(message)))); }
  bool answered() const { return !deliver_; }

 private:
  Deliver deliver_;
};

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // `command`: the name as the page sent it; `args_json`: compact JSON of the
  // arguments ("{}" when the page sent none). Called on the main thread.
  virtual void handle(std::string command, std::string args_json, Responder responder) = 0;
};

}  // namespace qv::shell
