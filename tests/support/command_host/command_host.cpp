// Request parsing and output lines of command_host.h.
#include "support/command_host/command_host.h"

#include <memory>

#include "core/json_decode.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace qv::testing {
namespace {

struct Request {
  std::string id_json = "null";
  std::string command;
  std::string arguments = "{}";
};

// Writes id_json as soon as the id is known, so that a later failure can still be answered under
// it: {"id":7} without a "cmd" is refused with id 7. If parsing fails earlier, the caller's "null"
// stands.
Result<Request> read_request(std::string_view line, std::string& id_json) {
  QV_TRY(JsonValue value, parse_json(line, JsonReadOptions{.positions = JsonPositions::kOmit}));
  if (!value.is_object()) return json::invalid_type(value, "a request object");
  Request request;
  if (const JsonValue* id = value.find("id")) request.id_json = to_json_text(*id);
  id_json = request.id_json;
  const JsonValue* command = value.find("cmd");
  if (command == nullptr) return json::missing_field("cmd");
  QV_TRY(request.command, json::as_string(*command));
  if (const JsonValue* arguments = value.find("args")) request.arguments = to_json_text(*arguments);
  return request;
}

// "\r" counts as blank, so an empty line ending in "\r\n" is skipped too.
bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

std::string answer_line(std::string_view id_json, const Result<std::string>& answer) {
  JsonWriter out;
  // The id and a successful answer are JSON text already and go in raw; the error is plain text
  // and has to be written as a JSON string.
  out.begin_object().key("id").raw(id_json);
  if (answer.ok()) {
    out.key("ok").raw(answer.value());
  } else {
    out.key("err").value(answer.error());
  }
  out.end_object();
  return out.take();
}

std::string event_line(std::string_view channel, std::string_view payload_json) {
  JsonWriter out;
  out.begin_object().key("event").value(channel).key("payload").raw(payload_json).end_object();
  return out.take();
}

void OutputLines::write(std::string_view line) {
  // Held during the callback so that lines cannot mix. The callback must not call write() again,
  // because this mutex cannot be locked twice by one thread.
  std::lock_guard lock(mutex_);
  write_line_(line);
}

Status HostEventSink::deliver(std::string_view channel, std::string_view payload_json) {
  out_.write(event_line(channel, payload_json));
  return {};
}

void CommandHost::handle_line(std::string_view line) {
  if (is_blank(line)) return;
  std::string id_json = "null";
  auto request = read_request(line, id_json);
  if (!request.ok()) {
    out_.write(answer_line(id_json, fail("invalid request: " + request.error())));
    return;
  }
  std::string id = request->id_json;
  // The answer may arrive after this function has returned, so the callback holds its own copy of
  // the id and a pointer to the output, not to this host. The OutputLines must outlive the pending
  // answers.
  dispatcher_.handle_command(std::move(request->command), std::move(request->arguments),
                             [out = &out_, id](Result<std::string> answer) { out->write(answer_line(id, answer)); });
}

}  // namespace qv::testing
