// The library root check on a real catalogue, real folders and real inotify.
#include "indexing/root_check.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "catalogue/catalogue_test_support.h"
#include "catalogue/query.h"
#include "core/sync.h"
#include "indexing/file_signature.h"
#include "indexing/scan_test_support.h"

namespace qv::indexing {
namespace {

namespace fs = std::filesystem;
using qv::testing::dump_rows;
using qv::testing::FreshCatalogue;
using qv::testing::insert_asset;
using qv::testing::insert_library;
using qv::testing::insert_location;
using qv::testing::TempDir;
using qv::testing::write_file;

class RootCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = fresh_.connect();
    start_watcher(platform::InotifyCalls::system());
  }

  void start_watcher(platform::InotifyCalls calls) {
    watcher_.reset();
    auto started = platform::DirectoryWatcher::start(
        [this](platform::WatchNotification notification) { notifications_.send(std::move(notification)); },
        std::move(calls));
    ASSERT_TRUE(started.ok()) << started.error();
    watcher_ = std::move(started).value();
  }

  // A library at `root` with `files` files on disk and in the catalogue, each
  // stored with its signature.
  void add_library(const std::string& id, const fs::path& root, int files) {
    fs::create_directories(root);
    insert_library(conn_, {.id = id, .root_path = root.string(), .name = root.filename().string()});
    for (int i = 0; i < files; ++i) {
      const fs::path file = root / (i % 2 == 0 ? "Oak" : "Pine") / (id + "-" + std::to_string(i) + ".jpg");
      write_file(file, std::string(static_cast<std::size_t>(20 + i), 'x'));
      const std::string asset = "asset-" + id + "-" + std::to_string(i);
      insert_asset(conn_, {.id = asset, .file_name = file.filename().string()});
      auto done = catalogue::execute(conn_, "UPDATE assets SET partial_hash = ?1 WHERE id = ?2",
                                     {*signature_of_file(file), asset});
      ASSERT_TRUE(done.ok()) << done.error();
      insert_location(conn_, asset, id, file.string());
    }
  }

  RootCheckOutcome check() {
    return check_library_roots({fresh_.sqlite_path(), watcher_.get(), &watched_, user_folders_});
  }

  std::vector<std::string> library(const std::string& id) {
    return dump_rows(conn_, "SELECT name, root_path, status FROM libraries WHERE id = '" + id + "'");
  }

  std::vector<std::string> locations(const std::string& id) {
    return dump_rows(conn_, "SELECT id, asset_id, path FROM asset_locations WHERE library_id = '" + id +
                                "' ORDER BY asset_id");
  }

  // Waits for the watcher to report a change of `kind` (by default the
  // creation of a file) of `path`. The bound only ends a failing test.
  void expect_reported(const fs::path& path, const std::string& kind = "Create(File)") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto received = notifications_.receive_until(deadline);
      ASSERT_EQ(received.outcome, ReceiveOutcome::received) << "no " << kind << " of " << path;
      const auto* change = std::get_if<platform::FileChange>(&*received.value);
      if (change != nullptr && change->kind == kind && change->paths == std::vector<fs::path>{path}) return;
    }
  }

  FreshCatalogue fresh_;
  TempDir folders_;
  catalogue::Connection conn_;
  Channel<platform::WatchNotification> notifications_;
  std::unique_ptr<platform::DirectoryWatcher> watcher_;
  std::set<std::string> watched_;
  std::vector<fs::path> user_folders_;
};

TEST_F(RootCheckTest, ARemovedRootIsMissingAndFoundAgainWhenItReturns) {
  const fs::path root = folders_ / "drive" / "Work" / "Shoot";
  add_library("library-a", root, 3);

  EXPECT_EQ(check(), (RootCheckOutcome{{}, false}));
  EXPECT_EQ(watched_, std::set<std::string>{root.string()});
  EXPECT_TRUE(watcher_->is_watching(root.string()));

  // Away where nobody looks (not below the parent or grandparent).
  fs::create_directories(folders_ / "far" / "away");
  fs::rename(root, folders_ / "far" / "away" / "Shoot");
  EXPECT_EQ(check(), (RootCheckOutcome{{}, true}));
  EXPECT_EQ(library("library-a"), (std::vector<std::string>{"Shoot|" + root.string() + "|missing"}));
  EXPECT_TRUE(watched_.empty());
  EXPECT_FALSE(watcher_->is_watching(root.string()));
  EXPECT_EQ(check(), (RootCheckOutcome{{}, false}));  // still gone: nothing new

  fs::rename(folders_ / "far" / "away" / "Shoot", root);
  EXPECT_EQ(check(), (RootCheckOutcome{{"library-a"}, true}));
  EXPECT_EQ(library("library-a"), (std::vector<std::string>{"Shoot|" + root.string() + "|active"}));
  EXPECT_EQ(watched_, std::set<std::string>{root.string()});
  write_file(root / "Oak" / "new.jpg", "x");
  expect_reported(root / "Oak" / "new.jpg");
  EXPECT_EQ(check(), (RootCheckOutcome{{}, false}));
}

// A check asked to stop ends before its next library, and before the next
// root it would watch: what it did is whole, the rest is done by the next
// check as if this one had not begun there.
TEST_F(RootCheckTest, AStoppedCheckEndsBeforeItsNextLibraryAndTheNextCheckDoesTheRest) {
  const fs::path gone_a = folders_ / "drive" / "A";
  const fs::path gone_b = folders_ / "drive" / "B";
  add_library("library-a", gone_a, 1);
  add_library("library-b", gone_b, 1);
  fs::remove_all(gone_a);
  fs::remove_all(gone_b);
  const fs::path here = folders_ / "drive" / "C";
  add_library("library-c", here, 1);

  int asked = 0;
  RootCheckContext context{fresh_.sqlite_path(), watcher_.get(), &watched_, user_folders_};
  context.stop_asked = [&asked] { return ++asked > 1; };  // stop after the first library
  RootCheckOutcome stopped = check_library_roots(context);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_TRUE(stopped.changed);
  EXPECT_EQ(library("library-a"), (std::vector<std::string>{"A|" + gone_a.string() + "|missing"}));
  EXPECT_EQ(library("library-b"), (std::vector<std::string>{"B|" + gone_b.string() + "|active"}));
  EXPECT_TRUE(watched_.empty());

  EXPECT_EQ(check(), (RootCheckOutcome{{}, true}));
  EXPECT_EQ(library("library-b"), (std::vector<std::string>{"B|" + gone_b.string() + "|missing"}));
  EXPECT_EQ(watched_, std::set<std::string>{here.string()});
}

TEST_F(RootCheckTest, ARootRenamedInPlaceIsRelocatedWithItsIdsKept) {
  const fs::path root = folders_ / "drive" / "Work" / "Shoot";
  add_library("library-a", root, 5);
  const fs::path other = folders_ / "drive" / "Work" / "Unrelated";
  add_library("library-b", other, 2);
  ASSERT_EQ(check(), (RootCheckOutcome{{}, false}));
  const auto before = locations("library-a");

  const fs::path renamed = folders_ / "drive" / "Work" / "Shoot 2024";
  fs::rename(root, renamed);
  // The check waits until the watcher has read the move. The renamed folder
  // is the old root's inode, so its watches are the old root's (inotify
  // watches inodes, not paths); a move read after the check has watched the
  // new name drops them, and only the next check would watch it again.
  expect_reported(root, "Modify(Name(Any))");
  EXPECT_EQ(check(), (RootCheckOutcome{{"library-a"}, true}));
  EXPECT_EQ(library("library-a"), (std::vector<std::string>{"Shoot 2024|" + renamed.string() + "|active"}));
  const auto after = locations("library-a");
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    std::string expected = before[i];
    expected.replace(expected.rfind(root.string()), root.string().size(), renamed.string());
    EXPECT_EQ(after[i], expected);
  }
  EXPECT_EQ(watched_, (std::set<std::string>{renamed.string(), other.string()}));
  write_file(renamed / "Pine" / "new.jpg", "x");
  expect_reported(renamed / "Pine" / "new.jpg");
}

TEST_F(RootCheckTest, ARootMovedIntoAUserFolderIsRelocated) {
  const fs::path root = folders_ / "media" / "disk" / "Projects" / "Shoot";
  add_library("library-a", root, 4);
  const fs::path pictures = folders_ / "home" / "Bilder";
  user_folders_ = {folders_ / "home" / "Documents", pictures};
  fs::create_directories(pictures);

  fs::rename(root, pictures / "Shoot");
  EXPECT_EQ(check(), (RootCheckOutcome{{"library-a"}, true}));
  EXPECT_EQ(library("library-a"), (std::vector<std::string>{"Shoot|" + (pictures / "Shoot").string() + "|active"}));
}

TEST_F(RootCheckTest, TwoIdenticalCopiesAreAmbiguousAndTheLibraryIsMissing) {
  const fs::path work = folders_ / "drive" / "Work";
  add_library("library-a", work / "Shoot", 3);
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

  EXPECT_EQ(check(), (RootCheckOutcome{{}, true}));
  EXPECT_EQ(library("library-a"),
            (std::vector<std::string>{"Shoot|" + (work / "Shoot").string() + "|missing"}));
}

TEST_F(RootCheckTest, ALibraryIsNeverMovedIntoAnotherLibrarysFolder) {
  const fs::path work = folders_ / "drive" / "Work";
  add_library("library-a", work / "Shoot", 3);
  // The user moved the folder and then chose the new place as a library of its own.
  fs::rename(work / "Shoot", work / "Theirs");
  insert_library(conn_, {.id = "library-b", .root_path = (work / "Theirs").string(), .name = "Theirs"});

  EXPECT_EQ(check(), (RootCheckOutcome{{}, true}));
  EXPECT_EQ(library("library-a"), (std::vector<std::string>{"Shoot|" + (work / "Shoot").string() + "|missing"}));
  EXPECT_EQ(library("library-b"), (std::vector<std::string>{"Theirs|" + (work / "Theirs").string() + "|active"}));
}

TEST_F(RootCheckTest, ARootThatNowNamesAFileCountsAsGone) {
  const fs::path root = folders_ / "drive" / "Work" / "Shoot";
  add_library("library-a", root, 1);
  fs::remove_all(root);
  write_file(root, "not a folder");
  EXPECT_EQ(check(), (RootCheckOutcome{{}, true}));
  EXPECT_EQ(library("library-a"), (std::vector<std::string>{"Shoot|" + root.string() + "|missing"}));
}

TEST_F(RootCheckTest, ChecksGoOnWhenNoWatchCanBeHad) {
  platform::InotifyCalls calls = platform::InotifyCalls::system();
  calls.add_watch = [](int, const char*, std::uint32_t) {
    errno = ENOSPC;
    return -1;
  };
  start_watcher(calls);
  const fs::path root = folders_ / "drive" / "Work" / "Shoot";
  add_library("library-a", root, 2);

  EXPECT_EQ(check(), (RootCheckOutcome{{}, false}));
  EXPECT_TRUE(watched_.empty());
  fs::rename(root, folders_ / "elsewhere");
  EXPECT_EQ(check(), (RootCheckOutcome{{}, true}));
  fs::rename(folders_ / "elsewhere", root);
  EXPECT_EQ(check(), (RootCheckOutcome{{"library-a"}, true}));
  EXPECT_EQ(check(), (RootCheckOutcome{{}, false}));
  EXPECT_TRUE(watched_.empty());

  // The limit was told once, not at every retry.
  ASSERT_EQ(notifications_.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<platform::WatchFailure>(*notifications_.try_receive()));
}

TEST_F(RootCheckTest, RootsAreCheckedWithoutAnyWatcher) {
  const fs::path root = folders_ / "drive" / "Work" / "Shoot";
  add_library("library-a", root, 3);
  auto check_unwatched = [&] { return check_library_roots({fresh_.sqlite_path(), nullptr, nullptr, user_folders_}); };
  EXPECT_EQ(check_unwatched(), (RootCheckOutcome{{}, false}));
  fs::rename(root, folders_ / "drive" / "Work" / "Renamed");
  EXPECT_EQ(check_unwatched(), (RootCheckOutcome{{"library-a"}, true}));
  EXPECT_EQ(library("library-a"),
            (std::vector<std::string>{"Renamed|" + (folders_ / "drive" / "Work" / "Renamed").string() + "|active"}));
}

// A watch added after a scan of its library had begun hands the library back
// for a rescan: what changed between the two was seen by neither. A library
// no scan has reached yet (just chosen, or every library at start) is only
// watched, and one chosen again after it left the list does not count its
// scan from before.
TEST_F(RootCheckTest, OnlyAWatchAddedAfterAScanOfItsLibraryBeganAsksForARescan) {
  auto control = std::make_shared<IndexingControl>();
  WatchCatchUp catch_up(control);
  const auto check_with_catch_up = [&] {
    return check_library_roots({fresh_.sqlite_path(), watcher_.get(), &watched_, user_folders_, {}, &catch_up});
  };
  const auto scan = [&](const std::string& id) {
    const std::uint64_t run = control->begin_run().value().value();
    ASSERT_TRUE(control->note_scan_start(run, {id}).ok());
    ASSERT_TRUE(control->finish_run(run).ok());
  };
  const auto set_status = [&](const std::string& id, const std::string& status) {
    ASSERT_TRUE(catalogue::execute(conn_, "UPDATE libraries SET status = ?1 WHERE id = ?2", {status, id}).ok());
  };
  const fs::path work = folders_ / "drive" / "Work";
  add_library("library-a", work / "A", 1);
  add_library("library-b", work / "B", 1);
  scan("library-b");  // began before any watch

  EXPECT_EQ(check_with_catch_up(), (RootCheckOutcome{{"library-b"}, false}));
  EXPECT_EQ(watched_, (std::set<std::string>{(work / "A").string(), (work / "B").string()}));
  scan("library-a");  // watched while it runs: nothing to catch up with
  EXPECT_EQ(check_with_catch_up(), (RootCheckOutcome{{}, false}));

  add_library("library-c", work / "C", 0);  // chosen: watched, not scanned
  EXPECT_EQ(check_with_catch_up(), (RootCheckOutcome{{}, false}));
  EXPECT_EQ(watched_.count((work / "C").string()), 1u);

  set_status("library-a", "removed");
  EXPECT_EQ(check_with_catch_up(), (RootCheckOutcome{{}, false}));
  EXPECT_EQ(watched_.count((work / "A").string()), 0u);
  set_status("library-a", "active");  // chosen again
  EXPECT_EQ(check_with_catch_up(), (RootCheckOutcome{{}, false}));

  // Gone between two checks and made again: its watches went with the old
  // folder, and the scan of the emptied library began before the new watch.
  fs::remove_all(work / "C");
  ASSERT_TRUE(qv::testing::wait_until([&] { return !watcher_->is_watching((work / "C").string()); }));
  scan("library-c");
  fs::create_directories(work / "C");
  EXPECT_EQ(check_with_catch_up(), (RootCheckOutcome{{"library-c"}, false}));
  EXPECT_EQ(check_with_catch_up(), (RootCheckOutcome{{}, false}));
}

TEST_F(RootCheckTest, AnUnreadableLibraryListChangesNothing) {
  const fs::path root = folders_ / "drive" / "Shoot";
  add_library("library-a", root, 1);
  ASSERT_EQ(check(), (RootCheckOutcome{{}, false}));
  fs::remove_all(root);
  const auto outcome = check_library_roots({folders_ / "no such dir" / "catalogue.sqlite3", watcher_.get(),
                                            &watched_, user_folders_});
  EXPECT_EQ(outcome, (RootCheckOutcome{{}, false}));
  EXPECT_EQ(watched_, std::set<std::string>{root.string()});
  EXPECT_EQ(library("library-a"), (std::vector<std::string>{"Shoot|" + root.string() + "|active"}));
}

}  // namespace
}  // namespace qv::indexing
