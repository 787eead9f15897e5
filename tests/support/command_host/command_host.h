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

namespace qv::testing {

class CommandHost {
 public:
  // `write_line` receives each output line without its "\n"; it is called
  // under the host's output lock, so it never runs twice at once.
  CommandHost(app::Dispatcher& dispatcher, std::function<void(std::string_view)> write_line);

  // Reads one request line and sends its command.
  void handle_line(std::string_view line);

  // Writes one event line.
  void write_event(std::string_view channel, std::string_view payload_json);

 private:
  void write(std::string line);

  app::Dispatcher& dispatcher_;
  std::mutex output_mutex_;
  std::function<void(std::string_view)> write_line_;  // guarded by output_mutex_
};

// "{"id":<id>,"ok":<answer>}" or "{"id":<id>,"err":"<text>"}".
std::string answer_line(std::string_view id_json, const Result<std::string>& answer);

}  // namespace qv::testing
