// Events from the application to the page. Any thread may emit; the shell
// evaluates each event in the page on the GTK main thread, in the order they
// were emitted, as window.__QUORVEL_BRIDGE__.__emit(channel, payload). An
// event emitted while no page is shown is dropped: senders never look at
// whether an event arrived.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qv::shell {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // `payload_json`: one JSON value (compact). An invalid payload is dropped
  // with one line on standard error.
  virtual void emit(std::string_view channel, std::string_view payload_json) = 0;
};

// The shell's emitter. Create it with std::make_shared before run_shell and
// hand it to the application's threads; it outlives the window safely
// (events then drop).
class PageEvents final : public EventEmitter, public std::enable_shared_from_this<PageEvents> {
 public:
  void emit(std::string_view channel, std::string_view payload_json) override;

  // Shell side, main thread only: the web view (a WebKitWebView*) that
  // receives events from now on, or null to stop.
  void attach(void* web_view);

 private:
  void drain();

  std::mutex mutex_;
  void* web_view_ = nullptr;
  std::deque<std::string> scripts_;
  bool drain_scheduled_ = false;
};

}  // namespace qv::shell
