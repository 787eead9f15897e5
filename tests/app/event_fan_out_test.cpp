// The application's event sink hands every event to each attached sink.
#include "app/event_fan_out.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/recording_event_sink.h"

namespace qv::app {
namespace {

using qv::testing::RecordingEventSink;

// Delivers an event to a throwing, a failing and a recording sink and checks that each is tried
// and the recording one receives it unchanged.
TEST(EventFanOut, EverySinkGetsTheEventWhateverAnotherSinkDoes) {
  EventFanOut fan_out;
  // With no sink attached, delivery counts as a success.
  EXPECT_TRUE(fan_out.deliver("indexing://progress", "{}").ok()) << "no sink yet";

  auto throwing = std::make_shared<RecordingEventSink>();
  throwing->set_mode(RecordingEventSink::Mode::throw_error);
  auto failing = std::make_shared<RecordingEventSink>();
  failing->set_mode(RecordingEventSink::Mode::fail);
  auto recording = std::make_shared<RecordingEventSink>();
  fan_out.attach(throwing);
  fan_out.attach(failing);
  // Attached after the two bad sinks, so a delivery in attach order that stopped at the first
  // failure would miss it.
  fan_out.attach(recording);
  fan_out.attach(nullptr);

  // One sink's failure makes the whole result a failure.
  EXPECT_FALSE(fan_out.deliver("indexing://error", R"({"type":"job_error"})").ok());
  EXPECT_EQ(throwing->attempts(), 1u);
  EXPECT_EQ(failing->attempts(), 1u);
  EXPECT_EQ(recording->delivered(),
            (std::vector<RecordingEventSink::Delivered>{{"indexing://error", R"({"type":"job_error"})"}}));
}

}  // namespace
}  // namespace qv::app
