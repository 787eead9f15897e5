// The folder watcher thread over real inotify, a real catalogue and real scan
// passes, with its clock advanced by the tests.
#include "indexing/library_watcher.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <cerrno>

#include <gtest/gtest.h>

#include "indexing/file_signature.h"
#include "indexing/scan_test_support.h"
#include "support/gate.h"

namespace qv::indexing {
namespace {

namespace fs = std::filesystem;
using qv::testing::insert_asset;
using qv::testing::insert_location;
using qv::testing::wait_until;
using qv::testing::write_file;

// A monotonic clock that moves only when told.
class ManualClock {
 public:
  WatchClock::time_point now() const { return start_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(std::chrono::milliseconds by) { offset_ += std::chrono::nanoseconds(by).count(); }

 private:
  const WatchClock::time_point start_ = WatchClock::now();
  std::atomic<std::int64_t> offset_{0};
};

class LibraryWatcherTest : public ::testing::Test, protected qv::testing::ScanCatalogue {
 protected:
  void TearDown() override {
    if (watcher_) watcher_->stop();
    // A rescan pass, and the thumbnail stage after it, run on by themselves:
    // they end before their folders go, and none outlives the test.
    EXPECT_TRUE(wait_until([&] { return !control_->is_running().value(); }));
    threads_->close();
    EXPECT_EQ(threads_->join_within(std::chrono::seconds(30)), 0u);
  }

  void start(platform::InotifyCalls calls = platform::InotifyCalls::system()) {
    spawn(std::move(calls));
    if (!watcher_) return;
    settle();  // the first root check has run and the roots are watched
  }

  // The watcher thread, started and left to itself.
  void spawn(platform::InotifyCalls calls) {
    LibraryWatcherInputs inputs;
    inputs.app_state = app_state_;
    inputs.events = events();
    inputs.control = control_;
    inputs.database = catalogue().status();
    if (data_dir_) inputs.database.app_data_dir = data_dir_->string();
    inputs.user_folders = user_folders_;
    inputs.clock = [this] { return clock_.now(); };
    inputs.inotify = std::move(calls);
    inputs.threads = threads_;
    auto spawned = spawn_library_watcher(std::move(inputs));
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    watcher_ = std::move(spawned).value();
  }

  // Waits until the loop has run two whole rounds from now, so that it has
  // acted on everything the test did before.
  void settle() { ASSERT_TRUE(watcher_->wait_for_rounds(watcher_->rounds() + 2, std::chrono::seconds(20))); }

  void advance(std::chrono::milliseconds by) {
    clock_.advance(by);
    settle();
  }

  // Starts a scan of one library through the path the watcher's own rescans
  // take, as the page's start of indexing would start it, and goes on.
  void start_scan(const std::string& library_id) {
    LibraryWatcherInputs inputs;
    inputs.app_state = app_state_;
    inputs.events = events();
    inputs.control = control_;
    inputs.database = catalogue().status();
    inputs.threads = threads_;
    auto started = rescan_watched_library(inputs, library_id);
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(*started);
  }

  // The same, waiting for the scan's end.
  void scan(const std::string& library_id) {
    const std::uint64_t before = rescans();
    start_scan(library_id);
    ASSERT_TRUE(wait_until([&] { return rescans() == before + 1 && idle(); }));
  }

  std::vector<std::string> file_names() { return rows("SELECT file_name FROM assets ORDER BY file_name"); }

  std::uint64_t rescans() { return control_->snapshot().value().generation; }
  bool idle() { return !control_->is_running().value(); }

  std::size_t watch_events(const std::string& library_id) {
    return rows("SELECT path FROM library_watch_events WHERE library_id = '" + library_id + "'").size();
  }

  std::string status_of(const std::string& id) { return one("SELECT status FROM libraries WHERE id = '" + id + "'"); }
  std::string root_of(const std::string& id) { return one("SELECT root_path FROM libraries WHERE id = '" + id + "'"); }

  // A library whose files are in the catalogue with their signatures, as a
  // scan leaves them (what relocation compares).
  void add_scanned_library(const std::string& id, const fs::path& root, int files) {
    add_library(id, root);
    for (int i = 0; i < files; ++i) {
      const fs::path file = root / (i % 2 == 0 ? "Oak" : "Pine") / (id + "-" + std::to_string(i) + ".jpg");
      write_file(file, std::string(static_cast<std::size_t>(20 + i), 'x'));
      const std::string asset = "asset-" + id + "-" + std::to_string(i);
      insert_asset(conn(), {.id = asset, .file_name = file.filename().string()});
      auto done = catalogue::execute(conn(), "UPDATE assets SET partial_hash = ?1 WHERE id = ?2",
                                     {*signature_of_file(file), asset});
      ASSERT_TRUE(done.ok()) << done.error();
      insert_location(conn(), asset, id, file.string());
    }
  }

  std::vector<std::string> asset_ids(const std::string& library_id) {
    return rows("SELECT asset_id FROM asset_locations WHERE library_id = '" + library_id + "' ORDER BY asset_id");
  }

  std::size_t watch_errors() {
    std::size_t count = 0;
    for (const auto& delivered : events()->delivered()) {
      if (delivered.channel == "indexing://error" && delivered.payload.find("\"library-watch\"") != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  ManualClock clock_;
  std::optional<fs::path> data_dir_;  // the catalogue's own by default
  std::vector<fs::path> user_folders_{roots() / "home" / "Documents"};
  std::shared_ptr<state::AppState> app_state_ = std::make_shared<state::AppState>();
  std::shared_ptr<IndexingControl> control_ = std::make_shared<IndexingControl>();
  std::shared_ptr<ThreadGroup> threads_ = std::make_shared<ThreadGroup>();
  std::unique_ptr<LibraryWatcher> watcher_;
};

// The first root check of a large library walks every folder below every
// root to watch it. stop() (shutdown, factory reset) ends the check at the
// folder after the one it is at, instead of waiting for the whole walk.
TEST_F(LibraryWatcherTest, StopEndsAFirstRootCheckAtItsNextFolder) {
  for (const char* name : {"lib-a", "lib-b", "lib-c", "lib-d"}) {
    add_library(std::string("library-") + name, roots() / name);
    for (const char* sub : {"s1", "s2", "s3"}) fs::create_directories(roots() / name / sub);
  }
  const std::string first_root = (roots() / "lib-a").string();
  qv::testing::Gate reached;
  qv::testing::Gate release;
  std::mutex mutex;
  std::vector<std::string> watched;  // guarded by mutex
  platform::InotifyCalls calls = platform::InotifyCalls::system();
  calls.add_watch = [&](int fd, const char* path, std::uint32_t mask) {
    const std::string folder(path);
    bool hold = false;
    {
      std::lock_guard lock(mutex);
      watched.push_back(folder);
      // Held at the first folder below the first root.
      hold = watched.size() == 2;
    }
    if (hold) {
      reached.open();
      EXPECT_TRUE(release.wait());
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  spawn(calls);
  ASSERT_TRUE(watcher_);
  ASSERT_TRUE(reached.wait());
  watcher_->request_stop();
  release.open();
  watcher_->stop();

  std::lock_guard lock(mutex);
  ASSERT_EQ(watched.size(), 2u) << "the walk went on after stop(): " << watched.back();
  EXPECT_EQ(watched[0], first_root);
  EXPECT_EQ(fs::path(watched[1]).parent_path().string(), first_root);
  // Nothing was started for the libraries the check did not finish.
  EXPECT_EQ(rescans(), 0u);
}

TEST_F(LibraryWatcherTest, ABurstOfChangesIsOneRescanOnceTheLibraryIsQuiet) {
  add_library("library-a", roots() / "lib");
  start();
  for (int i = 0; i < 10; ++i) write_file(roots() / "lib" / ("p" + std::to_string(i) + ".jpg"), "x");
  // Each file: its creation and the end of its write.
  ASSERT_TRUE(wait_until([&] { return watch_events("library-a") >= 20; }));
  settle();

  advance(std::chrono::milliseconds(1900));
  EXPECT_EQ(rescans(), 0u);
  advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(wait_until([&] { return rescans() == 1 && idle(); }));
  advance(std::chrono::seconds(5));
  EXPECT_EQ(rescans(), 1u);
}

TEST_F(LibraryWatcherTest, ABulkCopyIsRecordedInBatchesNotOneRoundPerChange) {
  add_library("library-a", roots() / "lib");
  start();
  const std::uint64_t rounds_before = watcher_->rounds();
  constexpr int kFiles = 400;
  // The copy must outrun the loop, as a real one does: while this connection
  // holds the write lock the loop's first round waits to record, and the
  // changes of the rest of the copy pile up behind it.
  ASSERT_TRUE(catalogue::execute_batch(conn(), "BEGIN IMMEDIATE").ok());
  for (int i = 0; i < kFiles; ++i) write_file(roots() / "lib" / "copy" / ("p" + std::to_string(i) + ".jpg"), "x");
  ASSERT_TRUE(catalogue::execute_batch(conn(), "COMMIT").ok());
  // Every file and the new folder has its row (files written before the
  // folder's watch are reported once found, without the end of their write).
  const auto paths_seen = [&] {
    return rows("SELECT DISTINCT path FROM library_watch_events WHERE library_id = 'library-a'").size();
  };
  ASSERT_TRUE(wait_until([&] { return paths_seen() == kFiles + 1; }));
  // One round takes whatever waits, however many changes that is; a round
  // per change (a connection and a commit each) made a bulk copy minutes late.
  EXPECT_LT(watcher_->rounds() - rounds_before, static_cast<std::uint64_t>(kFiles / 4));
  settle();
  advance(std::chrono::seconds(2));
  ASSERT_TRUE(wait_until([&] { return rescans() == 1 && idle(); }));
  EXPECT_EQ(file_names().size(), static_cast<std::size_t>(kFiles));
}

// A start with nothing changed scans nothing: the first root check only
// watches the roots, and the first periodic rescan comes 600 s later.
TEST_F(LibraryWatcherTest, EveryLibraryIsRescannedTenMinutesAfterTheStart) {
  add_library("library-a", roots() / "lib");
  add_library("library-gone", roots() / "gone", /*selected=*/true, /*make_folder=*/false);
  start();
  advance(std::chrono::seconds(599));
  EXPECT_EQ(rescans(), 0u);
  EXPECT_EQ(watch_events("library-a"), 0u);

  advance(std::chrono::seconds(1));  // 600 s: queued now, due 2 s later
  EXPECT_EQ(rows("SELECT event_kind || '|' || status FROM library_watch_events WHERE library_id = 'library-a'"),
            std::vector<std::string>{"periodic_rescan|pending"});
  EXPECT_EQ(watch_events("library-gone"), 0u);
  advance(std::chrono::seconds(2));
  EXPECT_TRUE(wait_until([&] { return rescans() == 1 && idle(); }));
}

// Choosing a folder watches it at once and scans nothing: the page's start of
// indexing scans it, with the options the user picks after choosing.
TEST_F(LibraryWatcherTest, AChosenFolderIsWatchedAtOnceAndNotScannedByTheChoice) {
  start();
  const fs::path root = roots() / "chosen";
  add_library("library-a", root);
  write_file(root / "before-the-watch.jpg", "x");
  watcher_->check_roots_soon();
  settle();
  advance(std::chrono::seconds(14));
  EXPECT_EQ(rescans(), 0u);
  EXPECT_EQ(watch_events("library-a"), 0u);

  // Watched since the choice, long before the next 15 s check.
  write_file(root / "after-the-watch.jpg", "x");
  ASSERT_TRUE(wait_until([&] { return watch_events("library-a") > 0; }));
  settle();
  advance(std::chrono::seconds(2));
  ASSERT_TRUE(wait_until([&] { return rescans() == 1 && idle(); }));
  EXPECT_EQ(file_names(), (std::vector<std::string>{"after-the-watch.jpg", "before-the-watch.jpg"}));
}

// The page's scan of a chosen folder may begin before the watcher has taken
// the folder on: what changed between the two was seen by neither, so the
// late watch brings a rescan.
TEST_F(LibraryWatcherTest, AWatchAddedAfterTheLibrarysScanBeganCatchesUpWithARescan) {
  start();
  const fs::path root = roots() / "chosen";
  add_library("library-a", root);
  write_file(root / "scanned.jpg", "x");
  scan("library-a");
  write_file(root / "added-after-the-scan.jpg", "x");
  watcher_->check_roots_soon();
  settle();
  EXPECT_EQ(file_names(), std::vector<std::string>{"scanned.jpg"});

  advance(std::chrono::seconds(2));
  ASSERT_TRUE(wait_until([&] { return rescans() == 2 && idle(); }));
  EXPECT_EQ(file_names(), (std::vector<std::string>{"added-after-the-scan.jpg", "scanned.jpg"}));
  // Caught up once: the watch is in place now.
  advance(std::chrono::seconds(14));
  EXPECT_EQ(rescans(), 2u);
}

// The page's start of indexing right after launch (the first root check is
// still watching the folders) or right after a choice (the check the choice
// asked for is): the scan walks the folder once its watch is in place, and
// that one pass is enough; no catch-up rescan follows.
TEST_F(LibraryWatcherTest, AScanStartedWhileItsRootIsBeingWatchedIsTheOnlyPass) {
  for (const bool at_launch : {true, false}) {
    SCOPED_TRACE(at_launch ? "right after launch" : "right after a choice");
    const fs::path root = roots() / (at_launch ? "launched" : "chosen");
    const std::string id = at_launch ? "library-launched" : "library-chosen";
    write_file(root / "sub" / "photo.jpg", "x");
    qv::testing::Gate reached;
    qv::testing::Gate release;
    std::atomic<bool> held{false};
    platform::InotifyCalls calls = platform::InotifyCalls::system();
    calls.add_watch = [&, root_text = root.string()](int fd, const char* path, std::uint32_t mask) {
      // Held at the root's watch, once.
      if (root_text == path && !held.exchange(true)) {
        reached.open();
        EXPECT_TRUE(release.wait());
      }
      return ::inotify_add_watch(fd, path, mask);
    };
    // Each case is a process of its own: a control no scan has used.
    control_ = std::make_shared<IndexingControl>();
    const std::uint64_t before = rescans();
    if (at_launch) {
      add_library(id, root);
      spawn(calls);
    } else {
      spawn(calls);
      settle();
      add_library(id, root);
      watcher_->check_roots_soon();
    }
    ASSERT_TRUE(reached.wait());
    start_scan(id);
    release.open();
    ASSERT_TRUE(wait_until([&] { return rescans() == before + 1 && idle(); }));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM asset_locations WHERE library_id = '" + id + "'"),
              std::vector<std::string>{"1"});

    settle();
    advance(std::chrono::seconds(2));
    advance(std::chrono::seconds(14));
    EXPECT_EQ(rescans(), before + 1) << "the library was scanned twice";
    EXPECT_TRUE(wait_until([&] { return idle(); }));
    watcher_->stop();
    watcher_.reset();
  }
}

TEST_F(LibraryWatcherTest, ARootDeletedAndMadeAgainIsCaughtUpWithOnceWatchedAgain) {
  const fs::path root = roots() / "lib";
  add_library("library-a", root);
  write_file(root / "old.jpg", "x");
  start();
  scan("library-a");
  EXPECT_EQ(file_names(), std::vector<std::string>{"old.jpg"});

  fs::remove_all(root);
  ASSERT_TRUE(wait_until([&] { return watch_events("library-a") > 0; }));
  settle();
  advance(std::chrono::seconds(2));  // the rescan of the emptied library
  ASSERT_TRUE(wait_until([&] { return rescans() == 2 && idle(); }));

  // Made again before the next root check: the library never became
  // missing, and nothing below the new folder was reported.
  write_file(root / "back.jpg", "x");
  advance(std::chrono::seconds(13));  // the root check watches it again
  EXPECT_EQ(status_of("library-a"), "active");
  advance(std::chrono::seconds(2));
  ASSERT_TRUE(wait_until([&] { return rescans() == 3 && idle(); }));
  EXPECT_TRUE(rows("SELECT file_name FROM assets a JOIN asset_locations l ON l.asset_id = a.id "
                   "WHERE l.is_current = 1 AND a.status NOT IN ('deleted', 'removed', 'missing')") ==
              std::vector<std::string>{"back.jpg"});
}

TEST_F(LibraryWatcherTest, TheProgramsOwnDataFolderInsideALibraryIsNotWatched) {
  const fs::path root = roots() / "lib";
  add_library("library-a", root);
  fs::create_directories(root / "Quorvel Data" / "thumbnails");
  // Named the way a command line may name it: through a link.
  fs::create_directory_symlink(root / "Quorvel Data", roots() / "data-link");
  data_dir_ = roots() / "data-link";
  start();

  for (int i = 0; i < 5; ++i) {
    write_file(root / "Quorvel Data" / "catalogue.sqlite3-wal", std::string(static_cast<std::size_t>(i + 1), 'w'));
    write_file(root / "Quorvel Data" / "thumbnails" / ("t" + std::to_string(i) + ".jpg"), "x");
  }
  fs::create_directories(root / "Quorvel Data" / "vectors" / "new");
  write_file(root / "Quorvel Data" / "vectors" / "new" / "v.bin", "x");
  // Inotify reports in order: once this arrives, the writes above were seen.
  write_file(root / "marker.jpg", "x");
  ASSERT_TRUE(wait_until([&] { return watch_events("library-a") >= 2; }));
  settle();
  EXPECT_EQ(rows("SELECT DISTINCT path FROM library_watch_events WHERE library_id = 'library-a' ORDER BY path"),
            std::vector<std::string>{(root / "marker.jpg").string()});

  // The rescan the marker started does not walk into the data folder either.
  advance(std::chrono::seconds(2));
  ASSERT_TRUE(wait_until([&] { return rescans() >= 1 && idle(); }));
  EXPECT_EQ(file_names(), std::vector<std::string>{"marker.jpg"});
}

TEST_F(LibraryWatcherTest, ChangesBelowHiddenFoldersAreIgnored) {
  add_library("library-a", roots() / "lib");
  start();
  fs::create_directories(roots() / "lib" / ".git" / "objects");
  write_file(roots() / "lib" / ".git" / "HEAD", "ref");
  write_file(roots() / "lib" / ".draft.jpg", "x");
  settle();
  advance(std::chrono::seconds(3));
  EXPECT_EQ(watch_events("library-a"), 0u);
  EXPECT_EQ(rescans(), 0u);

  // The watcher was listening all along.
  write_file(roots() / "lib" / "seen.jpg", "x");
  ASSERT_TRUE(wait_until([&] { return watch_events("library-a") > 0; }));
  settle();
  advance(std::chrono::seconds(3));
  EXPECT_TRUE(wait_until([&] { return rescans() == 1; }));
}

TEST_F(LibraryWatcherTest, AChangeInNestedRootsRescansBothOneAfterTheOther) {
  add_library("outer", roots() / "outer");
  add_library("inner", roots() / "outer" / "inner");
  start();
  write_file(roots() / "outer" / "inner" / "a.jpg", "x");
  ASSERT_TRUE(wait_until([&] { return watch_events("outer") >= 2 && watch_events("inner") >= 2; }));
  settle();

  advance(std::chrono::seconds(3));
  ASSERT_TRUE(wait_until([&] { return rescans() == 1 && idle(); }));
  // The second was put back while the first ran.
  advance(std::chrono::seconds(3));
  ASSERT_TRUE(wait_until([&] { return rescans() == 2 && idle(); }));
  advance(std::chrono::seconds(3));
  EXPECT_EQ(rescans(), 2u);
}

TEST_F(LibraryWatcherTest, AChangeDuringARunningPassIsRescannedAfterIt) {
  add_library("library-a", roots() / "lib");
  start();
  const std::uint64_t user_run = control_->begin_run().value().value();
  write_file(roots() / "lib" / "a.jpg", "x");
  ASSERT_TRUE(wait_until([&] { return watch_events("library-a") >= 2; }));
  settle();

  advance(std::chrono::seconds(3));
  advance(std::chrono::seconds(3));
  EXPECT_EQ(rescans(), user_run);  // still only the user's run

  ASSERT_TRUE(control_->finish_run(user_run).ok());
  advance(std::chrono::seconds(2));
  EXPECT_TRUE(wait_until([&] { return rescans() == user_run + 1 && idle(); }));
}

TEST_F(LibraryWatcherTest, ARemovedRootIsMissingAndFoundAgainWhenItReturns) {
  const fs::path root = roots() / "drive" / "Work" / "Shoot";
  add_library("library-a", root);
  start();
  fs::create_directories(roots() / "far" / "away");
  fs::rename(root, roots() / "far" / "away" / "Shoot");

  advance(std::chrono::seconds(15));
  EXPECT_EQ(status_of("library-a"), "missing");
  // The page hears of it without a scan.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& text : payloads()) {
      if (text.find("\"missing\"") != std::string::npos) return true;
    }
    return false;
  }));
  const std::uint64_t before = rescans();

  fs::rename(roots() / "far" / "away" / "Shoot", root);
  advance(std::chrono::seconds(15));
  EXPECT_EQ(status_of("library-a"), "active");
  advance(std::chrono::seconds(2));
  EXPECT_TRUE(wait_until([&] { return rescans() >= before + 1 && idle(); }));
}

TEST_F(LibraryWatcherTest, AMovedRootIsFollowedWithItsIdsKept) {
  struct Case {
    const char* id;
    fs::path root;
    fs::path moved_to;
  };
  for (const Case& c : {Case{"lib-sibling", roots() / "drive" / "Work" / "Shoot", roots() / "drive" / "Work" / "Shoot 2024"},
                        Case{"lib-user-folder", roots() / "disk" / "Projects" / "Board",
                             roots() / "home" / "Documents" / "Board"}}) {
    SCOPED_TRACE(c.id);
    fs::create_directories(c.moved_to.parent_path());
    add_scanned_library(c.id, c.root, 5);
    const auto before = asset_ids(c.id);
    if (!watcher_) start();
    fs::rename(c.root, c.moved_to);

    advance(std::chrono::seconds(15));
    EXPECT_EQ(root_of(c.id), c.moved_to.string());
    EXPECT_EQ(status_of(c.id), "active");
    EXPECT_EQ(asset_ids(c.id), before);
    // Watched at its new place.
    write_file(c.moved_to / "new.jpg", "x");
    EXPECT_TRUE(wait_until([&] { return watch_events(c.id) > 0; }));
    advance(std::chrono::seconds(3));
    EXPECT_TRUE(wait_until([&] { return idle(); }));
  }
}

TEST_F(LibraryWatcherTest, TwoIdenticalCopiesAreNotTakenForTheMovedRoot) {
  const fs::path work = roots() / "drive" / "Work";
  add_scanned_library("library-a", work / "Shoot", 3);
  start();
  fs::rename(work / "Shoot", work / "Copy A");
  fs::copy(work / "Copy A", work / "Copy B", fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(work / "Copy A")) {
    if (!entry.is_regular_file()) continue;
    struct stat info;
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    const timespec times[2] = {info.st_atim, info.st_mtim};
    const fs::path copy = work / "Copy B" / entry.path().lexically_relative(work / "Copy A");
    ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  }

  advance(std::chrono::seconds(15));
  EXPECT_EQ(status_of("library-a"), "missing");
  EXPECT_EQ(root_of("library-a"), (work / "Shoot").string());
}

TEST_F(LibraryWatcherTest, RootChecksGoOnWithoutChangeNotifications) {
  struct Case {
    const char* name;
    platform::InotifyCalls calls;
  };
  platform::InotifyCalls no_watches = platform::InotifyCalls::system();
  no_watches.add_watch = [](int, const char*, std::uint32_t) {
    errno = ENOSPC;
    return -1;
  };
  platform::InotifyCalls no_instance = platform::InotifyCalls::system();
  no_instance.init = [](int) {
    errno = EMFILE;
    return -1;
  };
  for (const Case& c : {Case{"watch limit", no_watches}, Case{"no instance", no_instance}}) {
    SCOPED_TRACE(c.name);
    watcher_.reset();
    events()->set_mode(qv::testing::RecordingEventSink::Mode::record);
    const std::size_t errors_before = watch_errors();
    const fs::path root = roots() / c.name / "Shoot";
    const std::string id = std::string("lib-") + c.name[0];
    add_library(id, root);
    start(c.calls);
    ASSERT_TRUE(wait_until([&] { return watch_errors() == errors_before + 1; }));

    fs::rename(root, roots() / c.name / "gone");
    advance(std::chrono::seconds(15));
    EXPECT_EQ(status_of(id), "missing");
    fs::rename(roots() / c.name / "gone", root);
    advance(std::chrono::seconds(15));
    EXPECT_EQ(status_of(id), "active");
    // Told once, not at every check.
    EXPECT_EQ(watch_errors(), errors_before + 1);
    ASSERT_TRUE(catalogue::execute(conn(), "DELETE FROM libraries WHERE id = ?1", {id}).ok());
    watcher_->stop();
    EXPECT_TRUE(wait_until([&] { return idle(); }));
  }
}

TEST_F(LibraryWatcherTest, ARescanOfAnUnlistedLibraryStartsNothingAndSendsNothing) {
  LibraryWatcherInputs inputs;
  inputs.app_state = app_state_;
  inputs.events = events();
  inputs.control = control_;
  inputs.database = catalogue().status();
  auto started = rescan_watched_library(inputs, "gone");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_TRUE(*started);
  EXPECT_TRUE(idle());
  EXPECT_TRUE(events()->delivered().empty());

  // While a run is active nothing is claimed.
  const std::uint64_t run = control_->begin_run().value().value();
  add_library("library-a", roots() / "lib");
  started = rescan_watched_library(inputs, "library-a");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_FALSE(*started);
  EXPECT_EQ(rescans(), run);
  ASSERT_TRUE(control_->finish_run(run).ok());
}

TEST_F(LibraryWatcherTest, AWatchErrorIsAJobErrorOnTheErrorChannel) {
  emit_watch_error(*events(), "inotify read failed");
  ASSERT_EQ(events()->delivered().size(), 1u);
  EXPECT_EQ(events()->delivered()[0].channel, "indexing://error");
  EXPECT_EQ(events()->delivered()[0].payload,
            event_json(JobErrorEvent{"library-watch", std::nullopt, "inotify read failed"}));
}

}  // namespace
}  // namespace qv::indexing
