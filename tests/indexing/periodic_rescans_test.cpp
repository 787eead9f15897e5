// Periodic rescans and recorded watch events on a real catalogue.
#include "indexing/periodic_rescans.h"

#include <gtest/gtest.h>

#include "catalogue/catalogue_test_support.h"

namespace qv::indexing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::dump_rows;
using qv::testing::FreshCatalogue;
using qv::testing::insert_library;
using qv::testing::TempDir;
using qv::testing::write_file;

// Time zero of the pretend clock: expectations are offsets from it, so the tests never sleep or
// read the real clock.
const WatchClock::time_point kStart = WatchClock::time_point() + 1000h;

// The connection seeds and reads the catalogue, while the functions under test are given only its
// path. Members are destroyed in reverse order, so conn_ goes before the catalogue it came from.
class PeriodicRescansTest : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = fresh_.connect(); }

  // Sorting by library, path and kind keeps the expected rows independent of insertion order.
  std::vector<std::string> events() {
    return dump_rows(conn_, "SELECT library_id, path, event_kind, status FROM library_watch_events ORDER BY 1, 2, 3");
  }

  FreshCatalogue fresh_;
  TempDir folders_;
  catalogue::Connection conn_;
};

TEST_F(PeriodicRescansTest, QueuesEveryReachableLibraryAndSkipsMissingOnesAndNonFolders) {
  const fs::path here = folders_ / "here";
  fs::create_directories(here);
  write_file(folders_ / "file", "x");
  insert_library(conn_, {.id = "library-here", .root_path = here.string()});
  // The missing and paused libraries share the existing folder of library-here, so only their
  // status can exclude them. The next two libraries fail on the path instead: one was never
  // created, the other is a plain file.
  insert_library(conn_, {.id = "library-missing", .status = "missing", .root_path = here.string()});
  insert_library(conn_, {.id = "library-gone", .root_path = (folders_ / "gone").string()});
  insert_library(conn_, {.id = "library-file", .root_path = (folders_ / "file").string()});
  insert_library(conn_, {.id = "library-paused", .status = "paused", .root_path = here.string()});

  RescanSchedule schedule(kStart);
  // Due at 2 s. Had the periodic call at 1.5 s replaced this entry, it would be due at 3.5 s and
  // the take at 2 s would come back empty.
  schedule.mark_changed("library-here", kStart);
  ASSERT_TRUE(queue_periodic_rescans(fresh_.sqlite_path(), schedule, kStart + 1500ms).ok());
  EXPECT_EQ(events(), std::vector<std::string>{"library-here|" + here.string() + "|periodic_rescan|pending"});
  EXPECT_EQ(schedule.pending_count(), 1u);
  // Already pending: it keeps its earlier time.
  EXPECT_EQ(schedule.take_due(kStart + 2s), std::vector<std::string>{"library-here"});

  // The take above emptied the schedule, so this call queues the library afresh, due at 10 s + 2
  // s.
  ASSERT_TRUE(queue_periodic_rescans(fresh_.sqlite_path(), schedule, kStart + 10s).ok());
  EXPECT_EQ(events().size(), 1u);  // the same event row again
  EXPECT_EQ(schedule.take_due(kStart + 12s), std::vector<std::string>{"library-here"});
}

TEST_F(PeriodicRescansTest, AnUnreadableListIsReturnedAndQueuesNothing) {
  RescanSchedule schedule(kStart);
  // The parent folder does not exist, so SQLite cannot open or create the database there.
  auto queued = queue_periodic_rescans(folders_ / "absent" / "catalogue.sqlite3", schedule, kStart);
  EXPECT_FALSE(queued.ok());
  EXPECT_EQ(schedule.pending_count(), 0u);
}

TEST_F(PeriodicRescansTest, ChangesAreRecordedAndQueuedEvenWhenTheRecordFails) {
  insert_library(conn_, {.id = "library-a", .root_path = "/p/A"});
  RescanSchedule schedule(kStart);
  // Four changes leave two rows: the unknown library gets none and the repeated Create(File) adds
  // none, while a different kind on the same path has its own row.
  record_library_changes(fresh_.sqlite_path(),
                         {{"library-a", "/p/A/x.jpg", "Create(File)"},
                          {"library-unknown", "/p/U/y.jpg", "Create(File)"},
                          {"library-a", "/p/A/x.jpg", "Create(File)"},
                          {"library-a", "/p/A/x.jpg", "Access(Close(Write))"}},
                         schedule, kStart);
  // The unknown library's row fails alone; the others of the same commit stay.
  EXPECT_EQ(events(), (std::vector<std::string>{"library-a|/p/A/x.jpg|Access(Close(Write))|pending",
                                                "library-a|/p/A/x.jpg|Create(File)|pending"}));
  EXPECT_TRUE(schedule.is_pending("library-a"));
  // Queueing does not depend on the row: this library has no event recorded and is still pending.
  EXPECT_TRUE(schedule.is_pending("library-unknown"));
}

}  // namespace
}  // namespace qv::indexing
