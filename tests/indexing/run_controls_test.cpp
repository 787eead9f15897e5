// The run controls' state machines, with real threads blocked in their waits:
// claims while running, stale finishes, pause and cancel, and the waiters
// released by resume, cancel, finish and a newer run.
#include "indexing/run_controls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::indexing {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// Waits (polling the control's own snapshot, no sleeps) until `count` threads
// are blocked in the control's waits.
bool wait_for_waiters(RunControl& control, std::uint64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    auto snap = control.snapshot();
    if (snap.ok() && snap->waiters == count) return true;
    std::this_thread::yield();
  }
  return false;
}

std::uint64_t begin(RunControl& control) {
  auto run = control.begin_run();
  EXPECT_TRUE(run.ok());
  EXPECT_TRUE(run->has_value());
  return run->value_or(0);
}

TEST(RunControls, FirstRunIsOneAndAClaimWhileRunningIsRefused) {
  IndexingControl scan;
  EmbeddingControl embed;
  for (RunControl* control : {static_cast<RunControl*>(&scan), static_cast<RunControl*>(&embed)}) {
    EXPECT_EQ(*control->snapshot(), (RunControlSnapshot{0, false, false, false, 0}));
    EXPECT_EQ(begin(*control), 1u);
    ASSERT_TRUE(control->pause().ok());
    auto second = control->begin_run();  // paused still counts as running
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, std::nullopt);
    EXPECT_EQ(*control->snapshot(), (RunControlSnapshot{1, true, true, false, 0}));
    EXPECT_TRUE(*control->is_running());
    ASSERT_TRUE(control->finish_run(1).ok());
    EXPECT_EQ(*control->snapshot(), (RunControlSnapshot{1, false, false, false, 0}));
    EXPECT_EQ(begin(*control), 2u);
  }
}

TEST(RunControls, StaleFinishLeavesTheNewerRunRunning) {
  EmbeddingControl control;
  const auto first = begin(control);
  ASSERT_TRUE(control.finish_run(first).ok());
  const auto second = begin(control);
  ASSERT_TRUE(control.pause().ok());
  ASSERT_TRUE(control.finish_run(first).ok());
  EXPECT_EQ(*control.snapshot(), (RunControlSnapshot{second, true, true, false, 0}));
  ASSERT_TRUE(control.finish_run(second + 1).ok());  // a future id is no better
  EXPECT_TRUE(*control.is_running());
}

TEST(RunControls, PauseResumeAndCancelWhileIdleChangeNothing) {
  EmbeddingControl control;
  EXPECT_FALSE(*control.pause());
  EXPECT_FALSE(*control.resume());
  EXPECT_FALSE(*control.request_cancel());
  EXPECT_EQ(*control.snapshot(), (RunControlSnapshot{0, false, false, false, 0}));
  const auto run = begin(control);
  EXPECT_EQ(*control.snapshot(), (RunControlSnapshot{run, true, false, false, 0}));  // the next run starts unpaused
  EXPECT_FALSE(*control.should_stop(run));

  IndexingControl scan;
  EXPECT_FALSE(*scan.pause());
  begin(scan);
  EXPECT_FALSE(scan.snapshot()->paused);
}

TEST(RunControls, CancelClearsThePauseAndBeginClearsTheCancel) {
  EmbeddingControl control;
  const auto run = begin(control);
  EXPECT_TRUE(*control.pause());
  EXPECT_TRUE(*control.request_cancel());
  EXPECT_EQ(*control.snapshot(), (RunControlSnapshot{run, true, false, true, 0}));
  EXPECT_TRUE(*control.should_stop(run));  // at once: cancelled, not paused
  EXPECT_TRUE(*control.resume());
  EXPECT_TRUE(*control.should_stop(run));  // resume does not take a cancel back
  ASSERT_TRUE(control.finish_run(run).ok());
  const auto next = begin(control);
  EXPECT_EQ(*control.snapshot(), (RunControlSnapshot{next, true, false, false, 0}));
}

TEST(RunControls, ShouldStopOfAnOlderRunIsTrueEvenWhilePaused) {
  EmbeddingControl control;
  const auto first = begin(control);
  ASSERT_TRUE(control.finish_run(first).ok());
  const auto second = begin(control);
  ASSERT_TRUE(control.pause().ok());
  EXPECT_TRUE(*control.should_stop(first));  // returns without blocking
  EXPECT_EQ(control.snapshot()->waiters, 0u);
  ASSERT_TRUE(control.finish_run(second).ok());
  EXPECT_TRUE(*control.should_stop(second));  // idle: stop
}

// A paused run's checkpoint blocks; what wakes it decides its answer.
TEST(RunControls, PausedShouldStopIsReleasedByResumeCancelFinishAndANewerRun) {
  enum class Release { resume, cancel, finish, newer_run };
  struct Case {
    Release release;
    bool expected_stop;
  };
  for (const Case c : {Case{Release::resume, false}, Case{Release::cancel, true}, Case{Release::finish, true},
                       Case{Release::newer_run, true}}) {
    SCOPED_TRACE(static_cast<int>(c.release));
    EmbeddingControl control;
    const auto run = begin(control);
    ASSERT_TRUE(*control.pause());
    auto checkpoint = std::async(std::launch::async, [&] { return control.should_stop(run); });
    ASSERT_TRUE(wait_for_waiters(control, 1));
    EXPECT_EQ(checkpoint.wait_for(0s), std::future_status::timeout);
    switch (c.release) {
      case Release::resume: ASSERT_TRUE(*control.resume()); break;
      case Release::cancel: ASSERT_TRUE(*control.request_cancel()); break;
      case Release::finish: ASSERT_TRUE(control.finish_run(run).ok()); break;
      case Release::newer_run:
        ASSERT_TRUE(control.finish_run(run).ok());
        begin(control);
        break;
    }
    ASSERT_EQ(checkpoint.wait_for(kDeadline), std::future_status::ready);
    auto stop = checkpoint.get();
    ASSERT_TRUE(stop.ok());
    EXPECT_EQ(*stop, c.expected_stop);
  }
}

TEST(RunControls, PauseDoesNotWakeAndAllWaitersAreReleasedTogether) {
  EmbeddingControl control;
  const auto run = begin(control);
  ASSERT_TRUE(*control.pause());
  auto a = std::async(std::launch::async, [&] { return control.should_stop(run); });
  auto b = std::async(std::launch::async, [&] { return control.should_stop(run); });
  ASSERT_TRUE(wait_for_waiters(control, 2));
  ASSERT_TRUE(*control.pause());  // a second pause changes nothing for them
  EXPECT_EQ(control.snapshot()->waiters, 2u);
  ASSERT_TRUE(*control.request_cancel());
  ASSERT_EQ(a.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(b.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(*a.get());
  EXPECT_TRUE(*b.get());
}

TEST(RunControls, ScanWaitWhilePausedReturnsAtOnceUnlessPausedAndContinuesOnResumeOrFinish) {
  IndexingControl idle;
  EXPECT_TRUE(idle.wait_while_paused().ok());  // idle: no wait
  const auto unpaused_run = begin(idle);
  EXPECT_TRUE(idle.wait_while_paused().ok());  // running, not paused: no wait
  EXPECT_EQ(unpaused_run, 1u);

  for (const bool by_resume : {true, false}) {
    SCOPED_TRACE(by_resume ? "resume" : "finish");
    IndexingControl control;
    const auto run = begin(control);
    ASSERT_TRUE(*control.pause());
    auto scan = std::async(std::launch::async, [&] { return control.wait_while_paused(); });
    ASSERT_TRUE(wait_for_waiters(control, 1));
    EXPECT_EQ(scan.wait_for(0s), std::future_status::timeout);
    if (by_resume) {
      ASSERT_TRUE(*control.resume());
    } else {
      ASSERT_TRUE(control.finish_run(run).ok());
    }
    ASSERT_EQ(scan.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(scan.get().ok());
  }
}

TEST(RunControls, ConcurrentClaimsGiveExactlyOneRunId) {
  IndexingControl control;
  constexpr int kThreads = 8;
  std::atomic<int> claimed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto run = control.begin_run();
      if (run.ok() && run->has_value()) ++claimed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_EQ(control.snapshot()->generation, 1u);
}

TEST(RunControls, PoisonedControlAnswersItsTextFromEveryOperation) {
  IndexingControl scan;
  scan.mark_poisoned();
  EXPECT_EQ(scan.begin_run().error(), "indexing control lock poisoned");
  EXPECT_EQ(scan.finish_run(1).error(), "indexing control lock poisoned");
  EXPECT_EQ(scan.pause().error(), "indexing control lock poisoned");
  EXPECT_EQ(scan.resume().error(), "indexing control lock poisoned");
  EXPECT_EQ(scan.is_running().error(), "indexing control lock poisoned");
  EXPECT_EQ(scan.wait_while_paused().error(), "indexing control lock poisoned");

  EmbeddingControl embed;
  embed.mark_poisoned();
  EXPECT_EQ(embed.begin_run().error(), "embedding control lock poisoned");
  EXPECT_EQ(embed.request_cancel().error(), "embedding control lock poisoned");
  EXPECT_EQ(embed.should_stop(1).error(), "embedding control lock poisoned");
}

TEST(RunControls, ABlockedWaiterWakesAndFailsWithTheTextWhenPoisoned) {
  EmbeddingControl control;
  const auto run = begin(control);
  ASSERT_TRUE(*control.pause());
  auto checkpoint = std::async(std::launch::async, [&] { return control.should_stop(run); });
  ASSERT_TRUE(wait_for_waiters(control, 1));
  control.mark_poisoned();
  ASSERT_EQ(checkpoint.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(checkpoint.get().error(), "embedding control lock poisoned");
}

TEST(RunControls, ShutDownFailsCheckpointsAndClaimsButLetsTheRunGiveTheControlBack) {
  IndexingControl scan;
  const auto scan_run = begin(scan);
  ASSERT_TRUE(*scan.pause());
  auto scan_wait = std::async(std::launch::async, [&] { return scan.wait_while_paused(); });
  EmbeddingControl embed;
  const auto embed_run = begin(embed);
  ASSERT_TRUE(*embed.pause());
  auto embed_wait = std::async(std::launch::async, [&] { return embed.should_stop(embed_run); });
  ASSERT_TRUE(wait_for_waiters(scan, 1));
  ASSERT_TRUE(wait_for_waiters(embed, 1));

  scan.shut_down();
  embed.shut_down();
  // Paused waiters wake and fail.
  ASSERT_EQ(scan_wait.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(scan_wait.get().error(), "the application is shutting down");
  ASSERT_EQ(embed_wait.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(embed_wait.get().error(), "the application is shutting down");
  // Unpaused checkpoints fail too, and nothing new can be claimed.
  ASSERT_TRUE(*scan.resume());
  EXPECT_EQ(scan.wait_while_paused().error(), "the application is shutting down");
  EXPECT_EQ(embed.should_stop(embed_run).error(), "the application is shutting down");
  // The runs still give their controls back, and nothing new can be claimed.
  EXPECT_TRUE(scan.finish_run(scan_run).ok());
  EXPECT_TRUE(embed.finish_run(embed_run).ok());
  EXPECT_FALSE(*scan.is_running());
  EXPECT_FALSE(*embed.is_running());
  EXPECT_EQ(scan.begin_run().error(), "the application is shutting down");
  EXPECT_EQ(embed.begin_run().error(), "the application is shutting down");
  scan.shut_down();  // idempotent
  EXPECT_EQ(scan.begin_run().error(), "the application is shutting down");
}

// A start while a pass runs asks for its libraries: each once, in the order
// asked, except those the running pass has still to walk. The pass that ends
// takes them; idle, the same call simply begins a run.
TEST(RunControls, AStartDuringARunAsksForTheLibrariesTheRunIsNotAboutToWalk) {
  IndexingControl control;
  const auto run = control.begin_run_or_ask({"a", "b"});
  ASSERT_TRUE(run.ok() && run->has_value());
  ASSERT_TRUE(control.note_scan_plan(**run, {"a", "b"}).ok());
  ASSERT_TRUE(control.begin_library_walk(**run, "a").ok());  // walking a; b still to come

  EXPECT_FALSE(control.begin_run_or_ask({"c", "b", "a"})->has_value());
  EXPECT_FALSE(control.begin_run_or_ask({"a", "d", "c"})->has_value());
  EXPECT_EQ(*control.take_scan_requests(), (std::vector<std::string>{"c", "a", "d"}));
  EXPECT_TRUE(control.take_scan_requests()->empty());

  // Once the run has ended its plan counts no more.
  EXPECT_FALSE(control.begin_run_or_ask({"b"})->has_value());
  ASSERT_TRUE(control.finish_run(**run).ok());
  const auto next = control.begin_run_or_ask({"e"});
  ASSERT_TRUE(next.ok() && next->has_value());
  EXPECT_EQ(**next, **run + 1);
  EXPECT_FALSE(control.begin_run_or_ask({"b"})->has_value());
  EXPECT_EQ(*control.take_scan_requests(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(control.last_scan_run("a").value(), **run);
  EXPECT_EQ(control.last_scan_run("b").value(), 0u);
}

// A walk does not begin while a root check is asked for or under way: it
// goes on when the check that covers every ask has ended, or when the
// watcher is gone; shut-down ends the wait with its text.
TEST(RunControls, AWalkWaitsForTheRootChecksAskedBeforeIt) {
  for (const char* release : {"check", "abandon", "shut down"}) {
    SCOPED_TRACE(release);
    IndexingControl control;
    const auto run = begin(control);
    ASSERT_TRUE(control.ask_root_check().ok());
    const auto ticket = control.begin_root_check();
    ASSERT_TRUE(ticket.ok());
    ASSERT_TRUE(control.ask_root_check().ok());  // asked again while it runs
    auto walk = std::async(std::launch::async, [&] { return control.begin_library_walk(run, "lib"); });
    ASSERT_TRUE(wait_for_waiters(control, 1));
    EXPECT_EQ(control.last_scan_run("lib").value(), 0u);
    if (std::string(release) == "check") {
      ASSERT_TRUE(control.end_root_check(*ticket).ok());
      // The ask that came during the check waits for the next one.
      EXPECT_EQ(walk.wait_for(0s), std::future_status::timeout);
      EXPECT_EQ(control.snapshot()->waiters, 1u);
      const auto next = control.begin_root_check();
      ASSERT_TRUE(next.ok());
      ASSERT_TRUE(control.end_root_check(*next).ok());
    } else if (std::string(release) == "abandon") {
      ASSERT_TRUE(control.abandon_root_checks().ok());
    } else {
      control.shut_down();
    }
    ASSERT_EQ(walk.wait_for(kDeadline), std::future_status::ready);
    const Status walked = walk.get();
    if (std::string(release) == "shut down") {
      EXPECT_EQ(walked.error(), "the application is shutting down");
      EXPECT_EQ(control.last_scan_run("lib").value(), 0u);
    } else {
      EXPECT_TRUE(walked.ok()) << walked.error();
      EXPECT_EQ(control.last_scan_run("lib").value(), run);
    }
  }
  // With nothing asked for, a walk begins at once.
  IndexingControl idle;
  EXPECT_TRUE(idle.begin_library_walk(0, "lib").ok());
  EXPECT_EQ(idle.last_scan_run("lib").value(), 0u);
}

}  // namespace
}  // namespace qv::indexing
