// emit_event: one JSON text per event on the chosen or the variant's own
// channel, and a sink that fails or throws never stops the sender.
#include "state/event_sink.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/recording_event_sink.h"

namespace qv::state {
namespace {

using testing::RecordingEventSink;
using Delivered = RecordingEventSink::Delivered;

TEST(EmitEvent, DeliversTheEventTextOnItsChannel) {
  RecordingEventSink sink;
  // Names its channel explicitly, while the calls below take the channel from the event's type.
  // The missing asset id must appear as null in the text, not be left out.
  emit_event(sink, kIndexingErrorChannel, JobErrorEvent{"scan", std::nullopt, "boom"});
  emit_event(sink, ScanStatusChangedEvent{"paused", true});
  emit_event(sink, ModelDownloadProgressEvent{});
  emit_event(sink, SearchStatusEvent{"q", "s"});  // reserved: no channel, not sent
  const auto delivered = sink.delivered();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0], (Delivered{"indexing://error", R"({"type":"job_error","jobId":"scan","assetId":null,"error":"boom"})"}));
  EXPECT_EQ(delivered[1], (Delivered{"indexing://progress", R"({"type":"scan_status_changed","status":"paused","isPaused":true})"}));
  EXPECT_EQ(delivered[2].channel, "models://download");
  // Four events were emitted but the sink was called three times, so the reserved event was
  // dropped before reaching it.
  EXPECT_EQ(sink.attempts(), 3u);
}

TEST(EmitEvent, AFailingOrThrowingSinkIsIgnored) {
  RecordingEventSink sink;
  // Covers both ways a sink can go wrong: returning an error and throwing.
  for (auto mode : {RecordingEventSink::Mode::fail, RecordingEventSink::Mode::throw_error}) {
    sink.set_mode(mode);
    emit_event(sink, ThumbnailProgressEvent{1, 0});  // returns normally
  }
  sink.set_mode(RecordingEventSink::Mode::record);
  emit_event(sink, ThumbnailProgressEvent{2, 0});
  // One attempt per emit, 1 + 1 + 1 = 3, so a lost event is not sent again.
  EXPECT_EQ(sink.attempts(), 3u);
  ASSERT_EQ(sink.delivered().size(), 1u);
  EXPECT_EQ(sink.delivered()[0].payload, R"({"type":"thumbnail_progress","completed":2,"failed":0})");
}

TEST(EmitEvent, ThreadsEmitConcurrentlyAndEachThreadsEventsKeepTheirOrder) {
  RecordingEventSink sink;
  constexpr int kThreads = 4;
  constexpr std::uint64_t kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs; the sink outlives
    // the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < kEach; ++i) {
        emit_event(sink, ScanProgressEvent{i, 0, "lib-" + std::to_string(t)});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(sink.wait_for_count(kThreads * kEach, std::chrono::seconds(10)));
  // next[t] is the number expected next from thread t. Events of different threads may interleave
  // freely, but each thread's own must arrive as 0, 1, 2 and so on.
  std::vector<std::uint64_t> next(kThreads, 0);
  for (const auto& d : sink.delivered()) {
    for (int t = 0; t < kThreads; ++t) {
      // The library id at the end of the text tells which thread sent the event.
      const std::string tail = R"(,"totalDiscovered":0,"libraryId":"lib-)" + std::to_string(t) + "\"}";
      if (d.payload.ends_with(tail)) {
        EXPECT_EQ(d.payload, R"({"type":"scan_progress","discovered":)" + std::to_string(next[t]++) + tail);
      }
    }
  }
  // Reaching 50 for each thread shows that no event was lost.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

}  // namespace
}  // namespace qv::state
