// The window's file drag-and-drop, told to the page as events on
// "window://drag-enter" {paths, position}, "window://drag-over" {position},
// "window://drag-drop" {paths, position} and "window://drag-leave" {}
// (position: {x, y} in the view's logical pixels).
//
// GTK reports a drag in pieces: motions, the dragged data once it is asked
// for, a "leave" just before every drop, and the drop. This tracker turns
// them into the page's four events: enter once the paths are known, over for
// later motions, and a leave that is held back until the caller knows no drop
// follows. Pure state; main thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv::shell {

struct PageEvent {
  std::string channel;
  std::string payload_json;
};

class DragTracker {
 public:
  // The dragged files, whenever GTK delivers them (possibly several times).
  std::vector<PageEvent> data(const std::vector<std::string>& paths, int x, int y);
  std::vector<PageEvent> motion(int x, int y);
  // GTK's leave: nothing yet; settle() decides once the main loop is idle.
  void leave();
  std::vector<PageEvent> drop(int x, int y);
  // After a leave: a leave event unless a drop came; the drag is over then.
  std::vector<PageEvent> settle();

 private:
  bool entered_ = false;
  bool leaving_ = false;
  bool dropped_ = false;
  std::vector<std::string> paths_;
};

// "file:///a%20b.jpg" lines of a URI list to local paths; other schemes are
// skipped.
std::vector<std::string> local_paths_from_uris(const std::vector<std::string>& uris);

}  // namespace qv::shell
