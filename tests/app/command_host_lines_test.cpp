// The command host's output lines in process: events as the application's
// threads send them, interleaved whole with answers from other threads.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher_test_support.h"
#include "state/event_sink.h"
#include "support/command_host/command_host.h"

namespace qv::testing {
namespace {

// Collects the command host's output lines in memory and checks them when events and answers are
// written from different threads. Event sink and host share one OutputLines, whose callback
// appends a copy of each line under a mutex; lines() takes the same mutex and returns a copy.
class CollectedLines {
 public:
  OutputLines& out() { return out_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  // Declared last so that the mutex and the vector its callback uses are built before it and
  // destroyed after it.
  OutputLines out_{[this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }};
};

TEST(CommandHostLinesTest, EventsGoOutAsEventLinesOnTheirChannel) {
  CollectedLines collected;
  HostEventSink sink(collected.out());
  state::emit_event(sink, ScanStatusChangedEvent{"paused", true});
  state::emit_event(sink, JobErrorEvent{"scan", std::nullopt, "disk \"gone\""});
  EXPECT_EQ(collected.lines(),
            (std::vector<std::string>{
                R"({"event":"indexing://progress","payload":{"type":"scan_status_changed","status":"paused","isPaused":true}})",
                R"({"event":"indexing://error","payload":{"type":"job_error","jobId":"scan","assetId":null,"error":"disk \"gone\""}})",
            }));
}

// A suite name of its own, because GoogleTest does not allow TEST and TEST_F in one suite.
class CommandHostLinesFixture : public DispatcherFixture {};

TEST_F(CommandHostLinesFixture, AnswersAndEventsFromManyThreadsStayWholeLines) {
  CollectedLines collected;
  HostEventSink sink(collected.out());
  CommandHost host(dispatcher(), collected.out());
  std::thread events([&] {
    for (int i = 0; i < 200; ++i) state::emit_event(sink, ThumbnailProgressEvent{static_cast<std::uint64_t>(i), 0});
  });
  for (int i = 0; i < 200; ++i) {
    host.handle_line(R"({"id":)" + std::to_string(i) + R"(,"cmd":"indexing_rebuild_selected","args":{"assetIds":[]}})");
  }
  // The count of 400 below holds only once the event thread has sent its last line.
  events.join();
  auto lines = collected.lines();
  ASSERT_EQ(lines.size(), 400u);
  int answers = 0;
  for (const auto& line : lines) {
    if (line.rfind(R"({"id":)", 0) == 0) {
      // Requests are sent from one thread and answered synchronously, so the ids must run 0, 1, 2
      // and so on, whatever events fall between them.
      EXPECT_EQ(line, R"({"id":)" + std::to_string(answers) + R"(,"ok":0})");
      ++answers;
    } else {
      EXPECT_EQ(line.rfind(R"({"event":"indexing://progress","payload":{"type":"thumbnail_progress","completed":)", 0),
                0u)
          << line;
    }
  }
  EXPECT_EQ(answers, 200);
}

}  // namespace
}  // namespace qv::testing
