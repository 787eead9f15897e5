// Pause, resume and cancel of the embedding run through the dispatcher, with
// and without an active run.
#include "app/embedding_commands.h"

#include <gtest/gtest.h>

#include "app/dispatcher_test_support.h"
#include "support/recording_event_sink.h"

namespace qv::app {
namespace {

// Sends the pause, resume and cancel commands through a dispatcher and checks two results of each:
// the JSON answer and the last event on the recording sink. The constructor builds a dispatcher
// whose context shares state, sink and control with the fixture, so the test can start a run on
// the control directly and the commands then act on it. The commands go out first with no run,
// then with one active, where each step builds on the one before.
class EmbeddingCommands : public testing::DispatcherFixture {
 protected:
  EmbeddingCommands() {
    context_ = database_only_context();
    context_.state = state_;
    context_.events = sink_;
    context_.embedding_control = control_;
    // Filling dispatcher_ here keeps dispatcher() from building its own over a context that has
    // only the database status.
    dispatcher_ = std::make_unique<Dispatcher>(table_, context_, pool_);
  }

  std::string last_event() {
    auto events = sink_->delivered();
    // "(none)" matches no expected event, so a missing event fails the comparison instead of
    // calling back() on an empty vector.
    return events.empty() ? "(none)" : events.back().channel + " " + events.back().payload;
  }

  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>();
  std::shared_ptr<testing::RecordingEventSink> sink_ = std::make_shared<testing::RecordingEventSink>();
  std::shared_ptr<indexing::EmbeddingControl> control_ = std::make_shared<indexing::EmbeddingControl>();
  CommandContext context_;
};

TEST_F(EmbeddingCommands, AnswersAndEvents) {
  struct Step {
    std::string command;
    std::string answer;
    std::string event;
  };
  // An unclosed JSON prefix: each step appends its status, reason and closing brace.
  const std::string counters = R"({"attempted":0,"completed":0,"failed":0,"skipped":0,"modelProfileId":"siglip2_base",)";
  const std::string channel = "indexing://progress ";
  const Step idle[] = {
      {"indexing_embed_pause", counters + R"("status":"idle","reason":"No semantic indexing job is running."})",
       R"({"type":"embedding_status_changed","status":"idle","isPaused":false})"},
      {"indexing_embed_resume", counters + R"("status":"idle","reason":"No paused semantic indexing job is running."})",
       R"({"type":"embedding_status_changed","status":"idle","isPaused":false})"},
      {"indexing_embed_cancel", counters + R"("status":"idle","reason":"No semantic indexing job is running."})",
       R"({"type":"embedding_status_changed","status":"idle","isPaused":false})"},
  };
  for (const auto& step : idle) {
    EXPECT_EQ(call(step.command, "{}"), "ok:" + step.answer) << step.command;
    EXPECT_EQ(last_event(), channel + step.event) << step.command;
  }

  auto run = control_->begin_run().value();
  ASSERT_TRUE(run.has_value());
  // The order matters: pause leaves the run paused, so the cancel that follows shows isPaused
  // going from true back to false.
  const Step active[] = {
      {"indexing_embed_resume", counters + R"("status":"running","reason":null})",
       R"({"type":"embedding_status_changed","status":"running","isPaused":false})"},
      {"indexing_embed_pause", counters + R"("status":"paused","reason":null})",
       R"({"type":"embedding_status_changed","status":"paused","isPaused":true})"},
      {"indexing_embed_cancel", counters + R"("status":"cancelling","reason":null})",
       R"({"type":"embedding_status_changed","status":"cancelling","isPaused":false})"},
  };
  for (const auto& step : active) {
    EXPECT_EQ(call(step.command, "{}"), "ok:" + step.answer) << step.command;
    EXPECT_EQ(last_event(), channel + step.event) << step.command;
  }
  // The cancel woke the paused run and asked it to stop.
  auto snapshot = control_->snapshot().value();
  EXPECT_FALSE(snapshot.paused);
  EXPECT_TRUE(control_->should_stop(*run).value());
}

}  // namespace
}  // namespace qv::app
