// Watcher deadlines and the quiet time before a rescan, on a pretend clock;
// one test feeds it the changes of a real watched tree.
#include "indexing/rescan_schedule.h"

#include <gtest/gtest.h>

#include "core/sync.h"
#include "platform/directory_watcher.h"
#include "support/temp_dir.h"

namespace qv::indexing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::TempDir;
using qv::testing::write_file;

const WatchClock::time_point kStart = WatchClock::time_point() + 1000h;

// Fills in only the id and path; the other members keep their defaults.
SourceFolder folder(const std::string& id, const std::string& path) {
  SourceFolder library;
  library.id = id;
  library.path = path;
  return library;
}

TEST(RescanSchedule, RootCheckIsDueAtOnceAndThenEveryFifteenSecondsAfterItsEnd) {
  RescanSchedule schedule(kStart);
  EXPECT_TRUE(schedule.root_check_due(kStart));
  // The fifteen seconds count from this end time: 3 s + 15 s = 18 s. Counted from the start of the
  // check, it would already be due at 15 s and the expectation at 17 s would fail.
  schedule.root_check_done(kStart + 3s);  // the check took three seconds
  EXPECT_FALSE(schedule.root_check_due(kStart + 17s));
  EXPECT_TRUE(schedule.root_check_due(kStart + 18s));
}

TEST(RescanSchedule, TheWaitEndsWhenTheFirstPendingLibraryIsDue) {
  RescanSchedule schedule(kStart);
  // With nothing pending there is no deadline at all, which is kept distinct from zero, meaning
  // due now.
  EXPECT_EQ(schedule.time_until_due(kStart), std::nullopt);
  schedule.mark_changed("a", kStart);
  schedule.mark_changed("b", kStart + 500ms);
  // "a" is due at 2000 ms and "b" at 2500 ms. The earlier one decides, so 2000 - 300 = 1700 ms
  // remain.
  EXPECT_EQ(schedule.time_until_due(kStart + 300ms), WatchClock::duration(1700ms));
  EXPECT_EQ(schedule.time_until_due(kStart + 2s), WatchClock::duration::zero());
  // Three seconds overdue still gives zero, never a negative wait.
  EXPECT_EQ(schedule.time_until_due(kStart + 5s), WatchClock::duration::zero());
  (void)schedule.take_due(kStart + 2s);
  EXPECT_EQ(schedule.time_until_due(kStart + 2s), WatchClock::duration(500ms));
}

TEST(RescanSchedule, PeriodicRescanIsFirstDueAfterTenMinutes) {
  RescanSchedule schedule(kStart);
  // Unlike the root check, the periodic rescan is not due at the start; the first interval has to
  // pass in full.
  EXPECT_FALSE(schedule.periodic_rescan_due(kStart));
  EXPECT_FALSE(schedule.periodic_rescan_due(kStart + 599s + 999ms));
  EXPECT_TRUE(schedule.periodic_rescan_due(kStart + 600s));
  // The next interval runs from the time given here, so 600 s + 600 s = 1200 s.
  schedule.periodic_rescan_done(kStart + 600s);
  EXPECT_FALSE(schedule.periodic_rescan_due(kStart + 1199s));
  EXPECT_TRUE(schedule.periodic_rescan_due(kStart + 1200s));
}

TEST(RescanSchedule, ABurstOfChangesGivesOneRescanTwoSecondsAfterTheLast) {
  RescanSchedule schedule(kStart);
  // Each mark replaces the library's earlier due time. The last falls at 900 ms, so the rescan is
  // due at 2900 ms: nothing at 2899 ms, one entry at 2900 ms.
  for (int i = 0; i < 10; ++i) schedule.mark_changed("library-a", kStart + i * 100ms);
  const auto last = kStart + 900ms;
  EXPECT_TRUE(schedule.take_due(last + 1999ms).empty());
  EXPECT_EQ(schedule.take_due(last + 2s), std::vector<std::string>{"library-a"});
  // Taking an entry removes it, so a later call does not hand out the same burst again.
  EXPECT_TRUE(schedule.take_due(last + 10s).empty());
  EXPECT_FALSE(schedule.is_pending("library-a"));
}

TEST(RescanSchedule, APeriodicRescanNeverPushesBackAPendingLibrary) {
  RescanSchedule schedule(kStart);
  schedule.mark_changed("library-a", kStart);
  // "library-a" keeps its due time of 2 s from the change, where a fresh entry would get 3 s.
  // "library-b" was not pending, so it does get 1 s + 2 s = 3 s.
  schedule.queue_periodic("library-a", kStart + 1s);
  schedule.queue_periodic("library-b", kStart + 1s);
  EXPECT_EQ(schedule.take_due(kStart + 2s), std::vector<std::string>{"library-a"});
  EXPECT_EQ(schedule.take_due(kStart + 3s), std::vector<std::string>{"library-b"});
  // A change after a periodic queueing does push it back.
  schedule.queue_periodic("library-c", kStart);
  // Moves the due time from 2 s to 3 s, because a real change restarts the quiet time even for an
  // entry that was queued periodically.
  schedule.mark_changed("library-c", kStart + 1s);
  EXPECT_TRUE(schedule.take_due(kStart + 2s).empty());
  EXPECT_EQ(schedule.take_due(kStart + 3s), std::vector<std::string>{"library-c"});
}

TEST(RescanSchedule, ARescanRefusedWhileAPassRunsIsRetriedTwoSecondsLater) {
  RescanSchedule schedule(kStart);
  schedule.mark_changed("library-a", kStart);
  bool pass_running = true;
  std::vector<std::pair<std::string, WatchClock::duration>> attempts;
  auto now = kStart;
  // Returning false refuses the rescan. The lambda holds now by reference, so each attempt is
  // logged with the time of the loop step that made it.
  auto start_rescan = [&](const std::string& id) {
    attempts.emplace_back(id, now - kStart);
    return !pass_running;
  };

  // Steps fall on multiples of 300 ms, so the entry due at 2000 ms is first tried at 2100 ms. The
  // refusal makes it due at 4100 ms, which the step at 4200 ms picks up.
  for (now = kStart; now <= kStart + 5s; now += 300ms) schedule.start_due_rescans(now, start_rescan);
  // Refused at 2.1 s and again at 4.2 s; still pending.
  EXPECT_EQ(attempts, (std::vector<std::pair<std::string, WatchClock::duration>>{{"library-a", 2100ms},
                                                                                 {"library-a", 4200ms}}));
  EXPECT_TRUE(schedule.is_pending("library-a"));

  pass_running = false;  // the pass ended at 5 s
  // Continues from 5.1 s, where the first loop stopped. The end of the pass does not itself cause
  // a retry: the refusal at 4.2 s set the due time to 6.2 s, and the first step after that is 6.3
  // s.
  for (; now <= kStart + 10s; now += 300ms) schedule.start_due_rescans(now, start_rescan);
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts.back().second, 6300ms);
  EXPECT_FALSE(schedule.is_pending("library-a"));
}

TEST(ChangesByLibrary, DropsHiddenPathsAndCountsNestedRootsEach) {
  // "inner" lies within "outer", so a path below it belongs to both. The root of "hidden-root" is
  // itself below a dot folder, so even a plainly named file in it counts as hidden.
  const std::vector<SourceFolder> libraries = {folder("outer", "/p/Outer"), folder("inner", "/p/Outer/Inner"),
                                               folder("hidden-root", "/p/.cache/lib"), folder("other", "/q")};
  // Hits come in path order and, within one path, in the order of the libraries. The path outside
  // every root adds nothing.
  EXPECT_EQ(changes_by_library({"/p/Outer/Inner/a.jpg", "/p/Outer/b.jpg", "/elsewhere/c.jpg"}, libraries),
            (std::vector<LibraryChange>{{"outer", "/p/Outer/Inner/a.jpg"},
                                        {"inner", "/p/Outer/Inner/a.jpg"},
                                        {"outer", "/p/Outer/b.jpg"}}));
  // No value means that every path was hidden. A visible path outside all roots gives an empty
  // list instead, as checked below, and a mixed batch loses just its hidden paths.
  EXPECT_EQ(changes_by_library({"/p/Outer/.git/index", "/p/.cache/lib/x.jpg"}, libraries), std::nullopt);
  EXPECT_EQ(changes_by_library({"/p/Outer/.git/index", "/q/x.jpg"}, libraries),
            (std::vector<LibraryChange>{{"other", "/q/x.jpg"}}));
  EXPECT_EQ(changes_by_library({"/elsewhere/x.jpg"}, libraries), std::vector<LibraryChange>{});
  // Roots match without regard to letter case, and the root folder itself counts as inside. The
  // reported path keeps the spelling it came with.
  EXPECT_EQ(changes_by_library({"/P/OUTER"}, libraries), (std::vector<LibraryChange>{{"outer", "/P/OUTER"}}));
  // On Linux "\\" is part of a name: this is a visible file, not ".y.jpg" in a folder "x".
  EXPECT_EQ(changes_by_library({"/q/x\\.y.jpg"}, libraries),
            (std::vector<LibraryChange>{{"other", "/q/x\\.y.jpg"}}));
}

// Real changes on a watched tree, fed to the schedule on a pretend clock: a
// burst in a nested tree and a change in a hidden folder.
TEST(RescanSchedule, RealChangesInNestedRootsGiveOneRescanEachAndHiddenOnesNone) {
  TempDir dir;
  const fs::path outer = dir / "Outer";
  const fs::path inner = outer / "Inner";
  const fs::path quiet = dir / "Quiet";
  fs::create_directories(inner);
  fs::create_directories(outer / ".git");
  fs::create_directories(quiet / ".thumbs");
  const std::vector<SourceFolder> libraries = {folder("outer", outer.string()), folder("inner", inner.string()),
                                               folder("quiet", quiet.string())};

  // Carries notifications from the watcher's callback to this test. The callback holds it by
  // reference, so it is declared before the watcher and outlives it.
  Channel<platform::WatchNotification> channel;
  auto started = platform::DirectoryWatcher::start(
      [&](platform::WatchNotification notification) { channel.send(std::move(notification)); });
  ASSERT_TRUE(started.ok()) << started.error();
  auto watcher = std::move(started).value();
  for (const auto& library : libraries) ASSERT_TRUE(watcher->add_root(library.path).ok());

  for (int i = 0; i < 10; ++i) write_file(inner / ("burst-" + std::to_string(i) + ".jpg"), "x");
  write_file(quiet / ".thumbs" / "t.jpg", "x");  // not watched: below a hidden folder
  fs::rename(quiet / ".thumbs", quiet / ".thumbs-old");  // watched, but a hidden path
  // Written last on purpose: its closing event tells the loop below that the earlier changes have
  // been handled.
  write_file(outer / "last.jpg", "x");

  RescanSchedule schedule(kStart);
  auto now = kStart;
  std::vector<std::string> rescans;
  int hidden_only = 0;
  // The one use of the real clock. It limits the whole loop, not each receive, so a lost event
  // fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (bool done = false; !done;) {
    auto received = channel.receive_until(deadline);
    ASSERT_EQ(received.outcome, ReceiveOutcome::received) << "the last change never arrived";
    const auto& change = std::get<platform::FileChange>(*received.value);
    now += 50ms;  // each notification a little later than the one before
    auto touched = changes_by_library(change.paths, libraries);
    // No value means hidden paths only. Such a notification moves the clock on but marks no
    // library.
    if (!touched) {
      ++hidden_only;
      continue;
    }
    // A file in the burst marks both "inner" and "outer", since the roots are nested.
    for (const auto& hit : *touched) schedule.mark_changed(hit.library_id, now);
    schedule.start_due_rescans(now, [&](const std::string& id) {
      rescans.push_back(id);
      return true;
    });
    // Both path and kind must match, because one write produces several notifications. Stopping at
    // the first would leave later ones unread and the final due time of "outer" too early.
    done = change.paths == std::vector<fs::path>{outer / "last.jpg"} && change.kind == "Access(Close(Write))";
  }
  EXPECT_TRUE(rescans.empty());  // nothing was quiet long enough yet
  EXPECT_EQ(hidden_only, 2);     // the rename's two halves

  // now is the moment of the last change to "outer", so one second later its quiet time is only
  // half over. "inner" changed slightly earlier, but its two seconds have not passed either.
  schedule.start_due_rescans(now + 1s, [&](const std::string& id) {
    rescans.push_back(id);
    return true;
  });
  EXPECT_TRUE(rescans.empty());
  schedule.start_due_rescans(now + 2s, [&](const std::string& id) {
    rescans.push_back(id);
    return true;
  });
  // Many marks end in one rescan per library. "outer" is due at exactly now + 2 s, so this also
  // checks that the limit itself counts as due.
  EXPECT_EQ(rescans, (std::vector<std::string>{"inner", "outer"}));
  EXPECT_FALSE(schedule.is_pending("quiet"));
}

}  // namespace
}  // namespace qv::indexing
