/*
 * Checks how raw drag signals become the enter, over, drop and leave events the page sees. The
 * tracker stays silent until the dragged paths are known, then reports one enter and an over for
 * later motion. A leave may be the first half of a drop, so it is reported only when settle() runs
 * with no drop in between.
 */
#include "shell/drag_events.h"

#include <gtest/gtest.h>

namespace qv::shell {
namespace {

std::vector<std::string> channels(const std::vector<PageEvent>& events) {
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event.channel);
  return names;
}

TEST(DragTracker, EnterOverDropWithoutALeave) {
  DragTracker tracker;
  EXPECT_TRUE(tracker.motion(1, 1).empty());  // paths not known yet
  auto enter = tracker.data({"/a b.jpg", "/c.png"}, 10, 20);
  ASSERT_EQ(enter.size(), 1u);
  EXPECT_EQ(enter[0].channel, "window://drag-enter");
  EXPECT_EQ(enter[0].payload_json, R"({"paths":["/a b.jpg","/c.png"],"position":{"x":10,"y":20}})");
  EXPECT_TRUE(tracker.data({"/a b.jpg"}, 11, 21).empty());  // asked again: no second enter
  auto over = tracker.motion(12, 22);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].payload_json, R"({"position":{"x":12,"y":22}})");
  // GTK's order: leave, then drop.
  tracker.leave();
  // The paths must survive the leave above, because the drop event repeats them. The drop also
  // uses up that leave, so settle() has nothing to report.
  auto drop = tracker.drop(13, 23);
  ASSERT_EQ(drop.size(), 1u);
  EXPECT_EQ(drop[0].channel, "window://drag-drop");
  EXPECT_EQ(drop[0].payload_json, R"({"paths":["/a b.jpg","/c.png"],"position":{"x":13,"y":23}})");
  EXPECT_TRUE(tracker.settle().empty());
  // The next drag starts afresh.
  EXPECT_EQ(channels(tracker.data({"/d.jpg"}, 0, 0)), std::vector<std::string>{"window://drag-enter"});
}

TEST(DragTracker, LeaveWithoutDrop) {
  DragTracker tracker;
  tracker.data({"/a.jpg"}, 1, 2);
  tracker.leave();
  auto settled = tracker.settle();
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].channel, "window://drag-leave");
  EXPECT_EQ(settled[0].payload_json, "{}");
  EXPECT_TRUE(tracker.settle().empty());
  // A drag of something that is not files never tells the page anything.
  tracker.motion(1, 1);
  tracker.leave();
  EXPECT_TRUE(tracker.settle().empty());
}

TEST(DragTracker, FileUrisToPaths) {
  // %20 and %23 decode to a space and "#", and "localhost" counts as this machine. Other schemes,
  // other hosts, the bad escape %zz and an encoded NUL are left out without affecting the rest.
  EXPECT_EQ(local_paths_from_uris({"file:///home/u/a%20b%23.jpg", "file://localhost/tmp/x.png", "https://e.x/a.jpg",
                                   "file://otherhost/share/y.jpg", "file:///bad%zz", "file:///nul%00.jpg"}),
            (std::vector<std::string>{"/home/u/a b#.jpg", "/tmp/x.png"}));
}

}  // namespace
}  // namespace qv::shell
