// Recursive inotify watching on real temporary trees.
#include "platform/directory_watcher.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "core/sync.h"
#include "support/temp_dir.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using qv::testing::TempDir;
using qv::testing::write_file;

constexpr auto kPatience = std::chrono::seconds(10);

// Collects what a watcher reports, and answers questions about it with a
// deadline instead of sleeps.
class Recorder {
 public:
  WatchSink sink() {
    return [this](WatchNotification notification) { channel_.send(std::move(notification)); };
  }

  // Every notification up to and including the first change of `path` whose
  // kind is `kind`; fails the test when none comes in time.
  std::vector<WatchNotification> until_change(const fs::path& path, const std::string& kind) {
    std::vector<WatchNotification> seen;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      auto received = channel_.receive_until(deadline);
      if (received.outcome != ReceiveOutcome::received) {
        ADD_FAILURE() << "no " << kind << " change of " << path << " arrived";
        return seen;
      }
      seen.push_back(*received.value);
      if (const auto* change = std::get_if<FileChange>(&seen.back())) {
        if (change->kind == kind &&
            std::find(change->paths.begin(), change->paths.end(), path) != change->paths.end()) {
          return seen;
        }
      }
    }
  }

  // Writes a fresh marker file into `watched_dir` and returns every
  // notification that came before the marker's creation: since inotify keeps
  // order, anything a test did before the fence and that is not among these
  // was never reported.
  std::vector<WatchNotification> fence(const fs::path& watched_dir) {
    const fs::path marker = watched_dir / ("fence-" + std::to_string(++fences_));
    write_file(marker, "");
    auto seen = until_change(marker, "Create(File)");
    if (!seen.empty()) seen.pop_back();
    // The marker's close comes next; take it too so later checks start clean.
    until_change(marker, "Access(Close(Write))");
    return seen;
  }

  std::size_t queued() const { return channel_.size(); }

  std::optional<WatchNotification> take_now() { return channel_.try_receive(); }

 private:
  Channel<WatchNotification> channel_;
  int fences_ = 0;
};

bool mentions(const std::vector<WatchNotification>& seen, const fs::path& path) {
  for (const auto& notification : seen) {
    if (const auto* change = std::get_if<FileChange>(&notification)) {
      for (const auto& changed : change->paths) {
        if (changed == path || (path.native().size() < changed.native().size() &&
                                changed.native().compare(0, path.native().size() + 1, path.native() + "/") == 0)) {
          return true;
        }
      }
    }
  }
  return false;
}

std::unique_ptr<DirectoryWatcher> start_watcher(Recorder& recorder, InotifyCalls calls = InotifyCalls::system()) {
  auto watcher = DirectoryWatcher::start(recorder.sink(), std::move(calls));
  EXPECT_TRUE(watcher.ok()) << watcher.error();
  return watcher.ok() ? std::move(watcher).value() : nullptr;
}

TEST(DirectoryWatcher, ReportsCreationWriteAndRemovalWithTheirKinds) {
  TempDir dir;
  const fs::path root = dir / "library";
  fs::create_directories(root);
  Recorder recorder;
  auto watcher = start_watcher(recorder);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->add_root(root.string()).ok());

  const fs::path file = root / "chair.jpg";
  write_file(file, "jpeg");
  auto seen = recorder.until_change(file, "Create(File)");
  const auto& created = std::get<FileChange>(seen.back());
  EXPECT_EQ(created.roots, std::vector<std::string>{root.string()});
  EXPECT_EQ(created.paths, std::vector<fs::path>{file});
  recorder.until_change(file, "Access(Close(Write))");

  fs::rename(file, root / "table.jpg");
  recorder.until_change(file, "Modify(Name(From))");
  recorder.until_change(root / "table.jpg", "Modify(Name(To))");
  fs::remove(root / "table.jpg");
  recorder.until_change(root / "table.jpg", "Remove(File)");
  fs::create_directory(root / "sub");
  recorder.until_change(root / "sub", "Create(Folder)");
  fs::remove(root / "sub");
  recorder.until_change(root / "sub", "Remove(Folder)");
}

TEST(DirectoryWatcher, ReadingFilesIsNotAChange) {
  TempDir dir;
  const fs::path root = dir / "library";
  write_file(root / "a.jpg", "content");
  Recorder recorder;
  auto watcher = start_watcher(recorder);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->add_root(root.string()).ok());

  EXPECT_EQ(qv::testing::read_file(root / "a.jpg"), "content");
  for (const auto& entry : fs::directory_iterator(root)) (void)entry;
  EXPECT_FALSE(mentions(recorder.fence(root), root / "a.jpg"));
}

TEST(DirectoryWatcher, WatchesExistingAndNewSubfoldersButNoHiddenOnesOrLinksOut) {
  TempDir dir;
  const fs::path root = dir / "library";
  const fs::path outside = dir / "outside";
  fs::create_directories(root / "old" / "deep");
  fs::create_directories(root / ".git");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "link");
  Recorder recorder;
  auto watcher = start_watcher(recorder);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->add_root(root.string()).ok());

  write_file(root / "old" / "deep" / "a.jpg", "x");
  recorder.until_change(root / "old" / "deep" / "a.jpg", "Create(File)");

  // A tree made in one go: its lower folders may be made before the watcher
  // has read the creation of the one above, so b.jpg may land in a folder
  // that is not watched yet; it must be reported all the same.
  fs::create_directories(root / "new" / "inner" / "most");
  recorder.until_change(root / "new", "Create(Folder)");
  write_file(root / "new" / "inner" / "most" / "b.jpg", "x");
  recorder.until_change(root / "new" / "inner" / "most" / "b.jpg", "Create(File)");

  write_file(outside / "c.jpg", "x");
  write_file(root / ".git" / "index", "x");
  const auto before_fence = recorder.fence(root);
  EXPECT_FALSE(mentions(before_fence, outside / "c.jpg"));
  EXPECT_FALSE(mentions(before_fence, root / "link" / "c.jpg"));
  EXPECT_FALSE(mentions(before_fence, root / ".git"));
}

// Entries that land in a new folder before its watch is added raise no
// inotify event; the add_watch hook makes that race certain by filling the
// folder just before it is watched.
TEST(DirectoryWatcher, ReportsWhatLandsInANewFolderBeforeItIsWatched) {
  TempDir dir;
  const fs::path outer = dir / "outer";
  const fs::path inner = outer / "inner";
  fs::create_directories(inner);
  const fs::path drop = inner / "drop";
  InotifyCalls calls = InotifyCalls::system();
  calls.add_watch = [drop](int fd, const char* path, std::uint32_t mask) {
    if (fs::path(path) == drop && !fs::exists(drop / "early.jpg")) {
      write_file(drop / "early.jpg", "x");
      write_file(drop / ".hidden" / "h.jpg", "x");
      write_file(drop / "sub" / "deeper.jpg", "x");
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  Recorder recorder;
  auto watcher = start_watcher(recorder, calls);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->add_root(outer.string()).ok());
  ASSERT_TRUE(watcher->add_root(inner.string()).ok());

  fs::create_directory(drop);
  recorder.until_change(drop, "Create(Folder)");
  auto seen = recorder.until_change(drop / "early.jpg", "Create(File)");
  // Nested roots hear of a found entry once, as of a real creation.
  const auto& early = std::get<FileChange>(seen.back());
  EXPECT_EQ(early.paths, std::vector<fs::path>{drop / "early.jpg"});
  EXPECT_EQ(early.roots, (std::vector<std::string>{outer.string(), inner.string()}));
  recorder.until_change(drop / "sub", "Create(Folder)");
  recorder.until_change(drop / "sub" / "deeper.jpg", "Create(File)");
  // The found folders are watched too.
  write_file(drop / "sub" / "later.jpg", "x");
  seen = recorder.until_change(drop / "sub" / "later.jpg", "Create(File)");
  EXPECT_FALSE(mentions(seen, drop / ".hidden"));
  EXPECT_FALSE(mentions(recorder.fence(inner), drop / ".hidden"));
}

TEST(DirectoryWatcher, FollowsFoldersMovedInsideAndDropsFoldersMovedOut) {
  TempDir dir;
  const fs::path root = dir / "library";
  const fs::path outside = dir / "outside";
  fs::create_directories(root / "sub" / "deep");
  fs::create_directories(root / "leaving");
  fs::create_directories(outside / "arriving" / "deep");
  Recorder recorder;
  auto watcher = start_watcher(recorder);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->add_root(root.string()).ok());

  fs::rename(root / "sub", root / "renamed");
  recorder.until_change(root / "renamed", "Modify(Name(To))");
  write_file(root / "renamed" / "deep" / "a.jpg", "x");
  auto seen = recorder.until_change(root / "renamed" / "deep" / "a.jpg", "Create(File)");
  EXPECT_FALSE(mentions(seen, root / "sub" / "deep" / "a.jpg"));

  fs::rename(outside / "arriving", root / "arrived");
  recorder.until_change(root / "arrived", "Modify(Name(To))");
  write_file(root / "arrived" / "deep" / "b.jpg", "x");
  recorder.until_change(root / "arrived" / "deep" / "b.jpg", "Create(File)");

  fs::rename(root / "leaving", outside / "left");
  recorder.until_change(root / "leaving", "Modify(Name(From))");
  write_file(outside / "left" / "c.jpg", "x");
  const auto before_fence = recorder.fence(root);
  EXPECT_FALSE(mentions(before_fence, root / "leaving" / "c.jpg"));
  EXPECT_FALSE(mentions(before_fence, outside / "left" / "c.jpg"));
}

TEST(DirectoryWatcher, NestedRootsShareOneNotificationAndOutliveEachOther) {
  TempDir dir;
  const fs::path outer = dir / "outer";
  const fs::path inner = outer / "inner";
  fs::create_directories(inner / "sub");
  Recorder recorder;
  auto watcher = start_watcher(recorder);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->add_root(outer.string()).ok());
  ASSERT_TRUE(watcher->add_root(inner.string()).ok());

  write_file(inner / "sub" / "a.jpg", "x");
  auto seen = recorder.until_change(inner / "sub" / "a.jpg", "Create(File)");
  const auto& change = std::get<FileChange>(seen.back());
  EXPECT_EQ(change.paths, std::vector<fs::path>{inner / "sub" / "a.jpg"});
  EXPECT_EQ(change.roots, (std::vector<std::string>{outer.string(), inner.string()}));

  // Letting go of the inner root keeps its folders watched for the outer one.
  watcher->remove_root(inner.string());
  write_file(inner / "sub" / "b.jpg", "x");
  seen = recorder.until_change(inner / "sub" / "b.jpg", "Create(File)");
  EXPECT_EQ(std::get<FileChange>(seen.back()).roots, std::vector<std::string>{outer.string()});

  // With the outer root gone too nothing is reported from either.
  fs::create_directories(dir / "other");
  ASSERT_TRUE(watcher->add_root((dir / "other").string()).ok());
  watcher->remove_root(outer.string());
  write_file(inner / "sub" / "c.jpg", "x");
  write_file(outer / "d.jpg", "x");
  const auto before_fence = recorder.fence(dir / "other");
  EXPECT_FALSE(mentions(before_fence, inner / "sub" / "c.jpg"));
  EXPECT_FALSE(mentions(before_fence, outer / "d.jpg"));
}

TEST(DirectoryWatcher, ARootThatGoesAwayStopsBeingWatchedAndCanBeAddedAgain) {
  TempDir dir;
  const fs::path root = dir / "library";
  fs::create_directories(root / "sub");
  Recorder recorder;
  auto watcher = start_watcher(recorder);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->add_root(root.string()).ok());
  EXPECT_TRUE(watcher->is_watching(root.string()));

  fs::rename(root, dir / "moved");
  recorder.until_change(root, "Modify(Name(Any))");
  EXPECT_FALSE(watcher->is_watching(root.string()));
  // The moved folder's watches went with it: no paths below the old name.
  write_file(dir / "moved" / "sub" / "a.jpg", "x");
  ASSERT_TRUE(watcher->add_root((dir / "moved").string()).ok());
  write_file(dir / "moved" / "b.jpg", "x");
  auto seen = recorder.until_change(dir / "moved" / "b.jpg", "Create(File)");
  EXPECT_FALSE(mentions(seen, root));

  // Back under its old name, after the other root let go of it.
  watcher->remove_root((dir / "moved").string());
  fs::rename(dir / "moved", root);
  ASSERT_TRUE(watcher->add_root(root.string()).ok());
  EXPECT_TRUE(watcher->is_watching(root.string()));
  write_file(root / "sub" / "c.jpg", "x");
  recorder.until_change(root / "sub" / "c.jpg", "Create(File)");

  fs::remove_all(root);
  recorder.until_change(root, "Remove(Folder)");
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (watcher->is_watching(root.string()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(watcher->is_watching(root.string()));
}

TEST(DirectoryWatcher, ARenamedRootWatchedUnderItsNewNameBeforeItsMoveIsReadKeepsItsWatches) {
  // The root check runs on its own timer: it may find a root renamed, point
  // its library at the new name and watch that before the reader has read
  // the old folder's move. inotify hands out the folder's existing watch for
  // the new name, so the late move must not take the new root's watches.
  struct Case {
    const char* what;
    bool add_before_remove;  // the root check adds the wanted roots first
  };
  const Case cases[] = {{"new root added, then the old one removed", true},
                        {"old root removed, then the new one added", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path root = dir / "library";
    const fs::path renamed = dir / "renamed library";
    fs::create_directories(root / "sub");

    // The reader is held inside the sink on the gate's creation, so the
    // rename below stays unread in the kernel queue until the test lets go.
    const fs::path gate = root / "gate.jpg";
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
    Recorder recorder;
    WatchSink record = recorder.sink();
    auto started = DirectoryWatcher::start([&](WatchNotification notification) {
      const auto* change = std::get_if<FileChange>(&notification);
      if (change != nullptr && change->kind == "Create(File)" && change->paths == std::vector<fs::path>{gate}) {
        std::unique_lock lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
      }
      record(std::move(notification));
    });
    ASSERT_TRUE(started.ok()) << started.error();
    auto watcher = std::move(started).value();
    ASSERT_TRUE(watcher->add_root(root.string()).ok());

    write_file(gate, "x");
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return holding; }));
    }
    fs::rename(root, renamed);
    if (c.add_before_remove) {
      ASSERT_TRUE(watcher->add_root(renamed.string()).ok());
      watcher->remove_root(root.string());
    } else {
      watcher->remove_root(root.string());
      ASSERT_TRUE(watcher->add_root(renamed.string()).ok());
    }
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();

    // Everything queued before the fence, the move included, has been read.
    const auto before_fence = recorder.fence(renamed);
    EXPECT_FALSE(mentions(before_fence, renamed / "sub"));
    EXPECT_TRUE(watcher->is_watching(renamed.string()));
    write_file(renamed / "sub" / "a.jpg", "x");
    const auto seen = recorder.until_change(renamed / "sub" / "a.jpg", "Create(File)");
    EXPECT_FALSE(mentions(seen, root));
    watcher->stop();
  }
}

TEST(DirectoryWatcher, AddingAMissingOrNonFolderRootFailsWithTheSystemText) {
  TempDir dir;
  write_file(dir / "file.jpg", "x");
  Recorder recorder;
  auto watcher = start_watcher(recorder);
  ASSERT_TRUE(watcher);
  auto missing = watcher->add_root((dir / "nope").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "failed to watch " + (dir / "nope").string() + ": No such file or directory");
  auto file = watcher->add_root((dir / "file.jpg").string());
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "failed to watch " + (dir / "file.jpg").string() + ": Not a directory");
  EXPECT_FALSE(watcher->is_watching((dir / "nope").string()));
}

TEST(DirectoryWatcher, ReportsTheWatchLimitOnceAndKeepsWhatItCouldWatch) {
  TempDir dir;
  const fs::path root = dir / "library";
  for (const char* sub : {"a", "b", "c", "d"}) fs::create_directories(root / sub);
  fs::create_directories(dir / "second");

  std::atomic<int> watches_left{3};
  InotifyCalls calls = InotifyCalls::system();
  calls.add_watch = [&watches_left](int fd, const char* path, std::uint32_t mask) {
    if (watches_left.fetch_sub(1) <= 0) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  Recorder recorder;
  auto watcher = start_watcher(recorder, calls);
  ASSERT_TRUE(watcher);

  // The root itself got a watch: it counts as watched, and the limit is told.
  ASSERT_TRUE(watcher->add_root(root.string()).ok());
  EXPECT_TRUE(watcher->is_watching(root.string()));
  ASSERT_EQ(recorder.queued(), 1u);
  const auto failure = std::get<WatchFailure>(*recorder.take_now());
  EXPECT_NE(failure.message.find("inotify watch limit is reached"), std::string::npos) << failure.message;

  // Later roots fail on the limit without another report.
  auto second = watcher->add_root((dir / "second").string());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "failed to watch " + (dir / "second").string() +
                                ": the inotify watch limit is reached (fs.inotify.max_user_watches)");
  auto again = watcher->add_root((dir / "second").string());
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(recorder.queued(), 0u);

  // What is watched still reports.
  write_file(root / "x.jpg", "x");
  recorder.until_change(root / "x.jpg", "Create(File)");
}

// An owner that is going asks the walk of a large root to stop: it ends at
// the next folder, and the root is not left watched in part (a later add
// would take it for watched and never walk the rest).
TEST(DirectoryWatcher, AStoppedWalkEndsAtItsNextFolderAndLeavesTheRootUnwatched) {
  TempDir dir;
  const fs::path root = dir / "library";
  for (const char* sub : {"a", "b", "c", "d", "e", "f"}) fs::create_directories(root / sub / "inner");

  std::atomic<int> watches_added{0};
  InotifyCalls calls = InotifyCalls::system();
  calls.add_watch = [&watches_added](int fd, const char* path, std::uint32_t mask) {
    ++watches_added;
    return ::inotify_add_watch(fd, path, mask);
  };
  Recorder recorder;
  auto watcher = start_watcher(recorder, calls);
  ASSERT_TRUE(watcher);

  // Asked to stop once the root and two folders below it are watched.
  const std::function<bool()> stop_after_three = [&watches_added] { return watches_added.load() >= 3; };
  auto stopped = watcher->add_root(root.string(), stop_after_three);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "watching " + root.string() + " was stopped");
  EXPECT_EQ(watches_added.load(), 3);  // 13 folders in all
  EXPECT_FALSE(watcher->is_watching(root.string()));

  // None of the three watches is left: a change in any folder of the root
  // comes before the fence in another root, or never.
  const fs::path other = dir / "other";
  fs::create_directories(other);
  ASSERT_TRUE(watcher->add_root(other.string()).ok());
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) write_file(entry.path() / "unwatched.jpg", "x");
  }
  write_file(root / "unwatched.jpg", "x");
  EXPECT_FALSE(mentions(recorder.fence(other), root));

  // Walked whole the next time.
  const int before = watches_added.load();
  ASSERT_TRUE(watcher->add_root(root.string()).ok());
  EXPECT_EQ(watches_added.load(), before + 13);
  EXPECT_TRUE(watcher->is_watching(root.string()));
  write_file(root / "f" / "inner" / "after.jpg", "x");
  recorder.until_change(root / "f" / "inner" / "after.jpg", "Create(File)");
}

TEST(DirectoryWatcher, AnInstanceThatCannotBeCreatedIsAFailure) {
  InotifyCalls calls = InotifyCalls::system();
  calls.init = [](int) {
    errno = EMFILE;
    return -1;
  };
  auto watcher = DirectoryWatcher::start([](WatchNotification) {}, calls);
  ASSERT_FALSE(watcher.ok());
  EXPECT_EQ(watcher.error(), "failed to create file watcher: Too many open files");
}

int max_queued_events() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  int value = 0;
  in >> value;
  return value;
}

TEST(DirectoryWatcher, AQueueOverflowIsAChangeOfEveryRoot) {
  const int limit = max_queued_events();
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "inotify queue limit " << limit << " is unusable here";

  TempDir dir;
  const fs::path first = dir / "first";
  const fs::path second = dir / "second";
  fs::create_directories(first);
  fs::create_directories(second);

  // The sink holds the reader on the first notification, so the kernel queue
  // fills behind it.
  std::mutex mutex;
  std::condition_variable changed;
  bool reader_held = false;
  bool release = false;
  Channel<WatchNotification> channel;
  auto sink = [&](WatchNotification notification) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!reader_held) {
      reader_held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    }
    lock.unlock();
    channel.send(std::move(notification));
  };
  auto started = DirectoryWatcher::start(sink);
  ASSERT_TRUE(started.ok()) << started.error();
  auto watcher = std::move(started).value();
  ASSERT_TRUE(watcher->add_root(first.string()).ok());
  ASSERT_TRUE(watcher->add_root(second.string()).ok());

  write_file(first / "hold", "");
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return reader_held; }));
  }
  // Each file adds a creation and a close-after-write event.
  for (int i = 0; i <= limit / 2 + 8; ++i) {
    const int fd = ::open((first / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();

  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    auto received = channel.receive_until(deadline);
    ASSERT_EQ(received.outcome, ReceiveOutcome::received) << "no overflow change arrived";
    const auto* change = std::get_if<FileChange>(&*received.value);
    if (change == nullptr || change->kind != "Other") continue;
    EXPECT_EQ(change->paths, (std::vector<fs::path>{first, second}));
    EXPECT_EQ(change->roots, (std::vector<std::string>{first.string(), second.string()}));
    break;
  }
  // Both roots are still watched afterwards.
  write_file(second / "after.jpg", "x");
  const auto after_deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    auto received = channel.receive_until(after_deadline);
    ASSERT_EQ(received.outcome, ReceiveOutcome::received) << "no change after the overflow";
    const auto* change = std::get_if<FileChange>(&*received.value);
    if (change != nullptr && change->paths == std::vector<fs::path>{second / "after.jpg"}) break;
  }
}

TEST(DirectoryWatcher, StopEndsTheReaderAndIsIdempotent) {
  TempDir dir;
  Recorder recorder;
  auto watcher = start_watcher(recorder);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->add_root(dir.path().string()).ok());
  watcher->stop();
  write_file(dir / "late.jpg", "x");
  watcher->stop();
  watcher.reset();
  EXPECT_EQ(recorder.queued(), 0u);
}

}  // namespace
}  // namespace qv::platform
