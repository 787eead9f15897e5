// See drag_events.h.
#include "shell/drag_events.h"

#include "core/json_writer.h"

namespace qv::shell {
namespace {

// Turns drag callbacks into page events by means of three flags and the remembered paths. A drag
// starts with the first data() call that brings paths; until then motion() and drop() report
// nothing. leave() merely marks the drag as ending, and settle() must come after any drop to emit
// the held-back leave and reset the tracker. local_paths_from_uris is a separate helper without
// state.
void write_position(JsonWriter& writer, int x, int y) {
  writer.key("position").begin_object().field("x", static_cast<std::int64_t>(x)).field("y", static_cast<std::int64_t>(y)).end_object();
}

std::string paths_and_position(const std::vector<std::string>& paths, int x, int y) {
  JsonWriter writer;
  writer.begin_object().key("paths").begin_array();
  for (const std::string& path : paths) writer.value(path);
  writer.end_array();
  write_position(writer, x, y);
  writer.end_object();
  return writer.take();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<PageEvent> DragTracker::data(const std::vector<std::string>& paths, int x, int y) {
  // Repeated deliveries must not enter twice. An empty list does not count as entering, so a later
  // delivery with paths still can.
  if (entered_ || paths.empty()) return {};
  entered_ = true;
  // drop() is given no paths, so it reports the ones kept here.
  paths_ = paths;
  return {{"window://drag-enter", paths_and_position(paths_, x, y)}};
}

std::vector<PageEvent> DragTracker::motion(int x, int y) {
  if (!entered_) return {};
  JsonWriter writer;
  writer.begin_object();
  write_position(writer, x, y);
  writer.end_object();
  return {{"window://drag-over", writer.take()}};
}

void DragTracker::leave() { leaving_ = true; }

std::vector<PageEvent> DragTracker::drop(int x, int y) {
  dropped_ = true;
  if (!entered_) return {};
  return {{"window://drag-drop", paths_and_position(paths_, x, y)}};
}

// Closes the drag: leave, drop, settle gives the page drag-drop alone, while leave, settle gives
// it drag-leave. Without a pending leave the state stays untouched.
std::vector<PageEvent> DragTracker::settle() {
  if (!leaving_) return {};
  std::vector<PageEvent> events;
  if (entered_ && !dropped_) events.push_back({"window://drag-leave", "{}"});
  *this = DragTracker();
  return events;
}

std::vector<std::string> local_paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    std::string_view rest(uri);
    if (!rest.starts_with("file://")) continue;
    rest.remove_prefix(7);
    if (rest.starts_with("localhost/")) rest.remove_prefix(9);
    if (!rest.starts_with("/")) continue;  // another host
    std::string path;
    bool valid = true;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%') {
        // Both digits must exist before they are read, so a "%2" at the end is malformed. "%20"
        // gives 2 * 16 + 0 = 32, a space.
        const int high = i + 2 < rest.size() ? hex_value(rest[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(rest[i + 2]) : -1;
        if (low < 0) {
          valid = false;
          break;
        }
        path.push_back(static_cast<char>(high * 16 + low));
        i += 2;
      } else {
        path.push_back(rest[i]);
      }
    }
    // A decoded "%00" would cut the path short in C calls, so the entry is dropped whole.
    if (valid && path.find('\0') == std::string::npos) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace qv::shell
