// The command host: drives the application's dispatcher over JSON lines, the
// way the page drives it through the desktop shell, so the whole back end can
// be exercised without a window. A test tool, not a product feature.
//
// Wire format (one JSON value per line, UTF-8, "\n" ends a line):
//
//   | direction | line                                              |
//   |-----------|---------------------------------------------------|
//   | in        | {"id":N,"cmd":"name","args":{...}}                |
//   | out       | {"id":N,"ok":<answer>}                            |
//   | out       | {"id":N,"err":"<error text>"}                     |
//   | out       | {"event":"<channel>","payload":<event object>}    |
//
//   - `id` is echoed as given (any JSON value; null when absent or when the
//     line could not be read). `args` may be left out: {} is sent then.
//   - A line that is not one JSON object with a string `cmd` is answered
//     {"id":...,"err":"invalid request: <reason>"} and the host goes on;
//     blank lines are skipped.
//   - Synchronous commands are answered in the order their lines arrive, before
//     the next line is read; search answers may come later, out of order.
//   - Events are written as the application sends them, between answers.
//   - Every output line is written whole (one writer at a time) and flushed.
//
// Thread rule: handle_line() from one reading thread; answers and events may
// be written from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "state/event_sink.h"

namespace qv::testing {

// The host's standard output: whole lines, one writer at a time.
class OutputLines {
 public:
  // `write_line` receives each line without its "\n", never twice at once.
  explicit OutputLines(std::function<void(std::string_view)> write_line) : write_line_(std::move(write_line)) {}

  void write(std::string_view line);

 private:
  std::mutex mutex_;
  std::function<void(std::string_view)> write_line_;  // called under mutex_
};

// The application's events as event lines.
class HostEventSink : public state::EventSink {
 public:
  explicit HostEventSink(OutputLines& out) : out_(out) {}
  Status deliver(std::string_view channel, std::string_view payload_json) override;

 private:
  OutputLines& out_;
};

class CommandHost {
 public:
  CommandHost(app::Dispatcher& dispatcher, OutputLines& out) : dispatcher_(dispatcher), out_(out) {}

  // Reads one request line and sends its command; its answer line follows
  // (at once for synchronous commands).
  void handle_line(std::string_view line);

 private:
  app::Dispatcher& dispatcher_;
  OutputLines& out_;
};

// "{"id":<id>,"ok":<answer>}" or "{"id":<id>,"err":"<text>"}".
std::string answer_line(std::string_view id_json, const Result<std::string>& answer);

// "{"event":"<channel>","payload":<payload>}".
std::string event_line(std::string_view channel, std::string_view payload_json);

}  // namespace qv::testing
