// Catalogue start-up: folders, file, migrations, the status record, and the
// failures of a bad data directory.
#include "catalogue/startup.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "catalogue/query.h"
#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

namespace fs = std::filesystem;
using qv::testing::dump_rows;
using qv::testing::exec_ok;
using qv::testing::TempDir;

// Runs open_catalogue on temporary directories and checks what it leaves on disk, the
// DatabaseStatus it returns and the error text when it fails. The order of work shows in the
// results: folders come first, then the database file, then the migration scripts, and last a
// check that the expected versions are recorded. Several tests start once, change the database by
// SQL and start again, to see which scripts rerun. The permission tests run the call in a child
// process when the tests run as root. The list below holds the versions in the order the status
// reports them, so a new migration must be added here too.
const std::vector<std::string> kAllVersions = {"0001_initial", "0002_v1_operational_tables",
                                               "0003_query_performance_indexes", "0004_asset_search_fts"};

TEST(OpenCatalogueTest, AFirstStartMakesTheFoldersTheFileAndAppliesAllFourMigrations) {
  TempDir dir;
  // Neither level exists yet, so start-up has to create the parents as well.
  const fs::path data = dir / "nested" / "data";
  auto status = open_catalogue(data);
  ASSERT_TRUE(status.ok()) << status.error();

  for (const char* folder : {"thumbnails", "models", "vectors"}) EXPECT_TRUE(fs::is_directory(data / folder)) << folder;
  EXPECT_TRUE(fs::is_regular_file(data / "zendrithai.sqlite3"));

  DatabaseStatus expected{data.string(),
                          (data / "zendrithai.sqlite3").string(),
                          (data / "thumbnails").string(),
                          (data / "models").string(),
                          (data / "vectors").string(),
                          kAllVersions};
  EXPECT_EQ(*status, expected);

  auto conn = open_plain_connection(status->sqlite_path);
  ASSERT_TRUE(conn.ok()) << conn.error();
  // Write-ahead logging persists in the file for later connections.
  EXPECT_EQ(query_value<std::string>(*conn, "PRAGMA journal_mode").value_or(""), "wal");
}

TEST(OpenCatalogueTest, ASecondStartChangesNothingAndSkipsTheLaterScripts) {
  TempDir dir;
  ASSERT_TRUE(open_catalogue(dir.path()).ok());
  {
    // The connection lives in its own block so that it is closed before the second start.
    auto conn = open_connection(dir / "zendrithai.sqlite3");
    ASSERT_TRUE(conn.ok());
    // Mark the first applied times, and drop one index from the first script
    // and one from the third: only the first script runs again.
    exec_ok(*conn,
            "UPDATE schema_migrations SET applied_at = '2001-01-01 00:00:00';"
            "DROP INDEX idx_asset_locations_path;"
            "DROP INDEX idx_libraries_status;");
  }
  auto second = open_catalogue(dir.path());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->applied_migrations, kAllVersions);

  auto conn = open_connection(dir / "zendrithai.sqlite3");
  ASSERT_TRUE(conn.ok());
  // A single distinct time means that all the records kept their first applied_at, including that
  // of the first script, which ran again.
  EXPECT_EQ(dump_rows(*conn, "SELECT DISTINCT applied_at FROM schema_migrations"),
            (std::vector<std::string>{"2001-01-01 00:00:00"}));
  // The index from the first script is back because that script runs at each start. The index from
  // the third stays lost because its version is already recorded. The fallback of 9 matches
  // neither expected count, so a failed query cannot pass.
  EXPECT_EQ(count_rows(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_asset_locations_path'").value_or(9), 1u);
  EXPECT_EQ(count_rows(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_libraries_status'").value_or(9), 0u);
}

TEST(OpenCatalogueTest, AVersionThisProgramDoesNotKnowIsListedWithoutError) {
  TempDir dir;
  ASSERT_TRUE(open_catalogue(dir.path()).ok());
  {
    auto conn = open_connection(dir / "zendrithai.sqlite3");
    ASSERT_TRUE(conn.ok());
    exec_ok(*conn, "INSERT INTO schema_migrations VALUES ('0099_from_the_future', datetime('now'))");
  }
  auto status = open_catalogue(dir.path());
  ASSERT_TRUE(status.ok()) << status.error();
  auto expected = kAllVersions;
  // The added version is last both by insertion and in text order, so it belongs at the end of the
  // list.
  expected.push_back("0099_from_the_future");
  EXPECT_EQ(status->applied_migrations, expected);
}

TEST(OpenCatalogueTest, AMissingVersionRecordFailsTheCheckByName) {
  TempDir dir;
  ASSERT_TRUE(open_catalogue(dir.path()).ok());
  {
    auto conn = open_connection(dir / "zendrithai.sqlite3");
    // The trigger is stored in the database file, so it still acts in the next start. It deletes
    // the version right after the script inserts it.
    ASSERT_TRUE(conn.ok());
    // A third script that no longer records itself: it is skipped only when
    // recorded, so it runs again and its version stays absent.
    exec_ok(*conn,
            "DELETE FROM schema_migrations WHERE version = '0003_query_performance_indexes';"
            "CREATE TRIGGER drop_0003 AFTER INSERT ON schema_migrations "
            "WHEN NEW.version = '0003_query_performance_indexes' "
            "BEGIN DELETE FROM schema_migrations WHERE version = NEW.version; END;");
  }
  auto status = open_catalogue(dir.path());
  ASSERT_FALSE(status.ok());
  // The script itself succeeds; the failure comes from the check afterwards, which reads the
  // recorded versions and names the absent one.
  EXPECT_EQ(status.error(), "migration 0003_query_performance_indexes was not applied");
}

TEST(OpenCatalogueTest, ABadDataDirectoryFailsWithATextNamingWhatFailedAndCreatesNoCatalogue) {
  struct Case {
    const char* name;
    std::string file_at;       // relative path made into a plain file first
    std::string data_dir;      // relative data directory passed in
    std::string failed_path;   // relative path named in the error
  };
  const Case cases[] = {
      {"data dir is a file", "data", "data", "data"},
      {"data dir below a file", "blocker", "blocker/data", "blocker/data"},
      {"thumbnails folder is a file", "data/thumbnails", "data", "data/thumbnails"},
      {"vectors folder is a file", "data/vectors", "data", "data/vectors"},
  };
  // Each case gets a fresh directory, so a file left by one case cannot block the next.
  for (const Case& c : cases) {
    TempDir dir;
    qv::testing::write_file(dir / c.file_at, "not a folder");
    auto status = open_catalogue(dir / c.data_dir);
    ASSERT_FALSE(status.ok()) << c.name;
    // In the two thumbnails and vectors cases the data directory itself is usable, and the error
    // names the subfolder that could not be made.
    EXPECT_EQ(status.error(), "failed to create directory " + (dir / c.failed_path).string() + ": Not a directory")
        << c.name;
    // The folders are created before the database, so a failure among them must leave no catalogue
    // file. For a path below a plain file, exists() returns false and does not throw.
    EXPECT_FALSE(fs::exists(dir / c.data_dir / "zendrithai.sqlite3")) << c.name;
  }
}

// Runs `attempt` without the power to write into other users' folders and
// returns its text. CI runs as root, which may write anywhere, so there the
// attempt runs in a child process that has dropped to the "nobody" ids first;
// the test process itself keeps its privileges.
std::string run_unprivileged(const std::function<std::string()>& attempt) {
  // Without root the permission bits already apply to this process, so no child is needed.
  if (geteuid() != 0) return attempt();
  // The child has its own copy of memory, so its result can come back only through the pipe.
  int fds[2];
  // A failure to set up is returned as text too, which then differs from the expected error and
  // fails the test.
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    close(fds[0]);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. The chain stops at the first call that fails.
    const bool dropped = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
    // If the drop fails, the attempt is skipped, since as root it would write into the locked
    // folder.
    const std::string text = dropped ? attempt() : "could not drop privileges";
    std::size_t written = 0;
    // A write may accept only part of the text, so the loop goes on from the first byte not yet
    // sent.
    while (written < text.size()) {
      const ssize_t n = write(fds[1], text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    // Leaving by _exit keeps the child from returning into the test body and running the remaining
    // cases a second time. It also skips exit handlers and the flushing of output buffers copied
    // from the parent.
    _exit(0);
  }
  // The parent must close its own write end before reading. Otherwise the pipe would still have a
  // writer after the child ends, and the read loop below would never see the end of the data.
  close(fds[1]);
  std::string text;
  char buffer[256];
  ssize_t n = 0;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // The child is collected only after its output has been read to the end, so it cannot hang on a
  // full pipe while the parent waits for it.
  waitpid(child, &status, 0);
  return text;
}

TEST(OpenCatalogueTest, AnUnwritableFolderFailsWithTheSystemsTextAndCreatesNoCatalogue) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;  // made first, before the read-only one is locked
    std::string locked;                // made read-only for everyone
    std::string data_dir;              // passed to open_catalogue
    std::string expected;              // the error, with {dir} for the temporary directory
  };
  // The first two cases fail while creating a folder. In the third all folders exist, so start-up
  // gets as far as opening the database, and the error then adds the file and the read-only folder
  // to SQLite's text.
  const Case cases[] = {
      {"data dir inside a read-only folder", {"locked"}, "locked", "locked/data",
       "failed to create directory {dir}/locked/data: Permission denied"},
      {"read-only data dir without its folders", {"data"}, "data", "data",
       "failed to create directory {dir}/data/thumbnails: Permission denied"},
      {"read-only data dir with its folders", {"data/thumbnails", "data/models", "data/vectors"}, "data", "data",
       "unable to open database file (catalogue {dir}/data/zendrithai.sqlite3): its folder {dir}/data is read-only"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The folders are made while the directory is still writable; after the lock below, an
    // ordinary user could not add them.
    for (const auto& folder : c.folders) fs::create_directories(dir / folder);
    // The unprivileged child must be able to reach the temporary directory.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Everyone may still list and enter the folder but nobody may write to it, so the failure
    // comes from creating something and not from reaching the path.
    fs::permissions(dir / c.locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const fs::path data = dir / c.data_dir;
    // A start that succeeds by mistake yields "opened", which matches none of the expected errors.
    const std::string text = run_unprivileged([&data] {
      auto status = open_catalogue(data);
      return status.ok() ? std::string("opened") : status.error();
    });
    std::string expected = c.expected;
    // The search starts over after each replacement, because the third case contains the
    // placeholder twice. The 5 is the length of "{dir}".
    for (auto at = expected.find("{dir}"); at != std::string::npos; at = expected.find("{dir}")) {
      expected.replace(at, 5, dir.path().string());
    }
    EXPECT_EQ(text, expected) << c.name;
    EXPECT_FALSE(fs::exists(data / "zendrithai.sqlite3")) << c.name;
  }
}

TEST(OpenCatalogueTest, ACatalogueThatIsNotADatabaseIsReportedAndLeftUntouched) {
  TempDir dir;
  // The content must not be empty, because SQLite takes an empty file for a new database. A run of
  // 'x' lacks the header that SQLite looks for at the start.
  const std::string garbage(4096, 'x');
  qv::testing::write_file(dir / "zendrithai.sqlite3", garbage);
  auto status = open_catalogue(dir.path());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "file is not a database");
  // Comparing every byte shows that the failed start did not turn the file into a database or cut
  // it short.
  EXPECT_EQ(qv::testing::read_file(dir / "zendrithai.sqlite3"), garbage);
}

TEST(OpenCatalogueTest, ACatalogueFileThatCannotBeOpenedReportsSqlitesText) {
  TempDir dir;
  // A folder takes the place of the database file. The data directory is writable here, so the
  // error is SQLite's plain text without the note about a read-only folder.
  fs::create_directories(dir / "zendrithai.sqlite3");
  auto status = open_catalogue(dir.path());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "unable to open database file");
}

TEST(OpenCatalogueTest, TheStatusIsWrittenAsOneCompactObjectWithItsKeysInOrder) {
  // The record is filled in by hand, as the serializer needs no catalogue on disk. Whole-text
  // comparison fixes the key names, their order and the absence of blanks.
  DatabaseStatus status{"/d", "/d/zendrithai.sqlite3", "/d/thumbnails", "/d/models", "/d/vectors",
                        {"0001_initial", "0002_v1_operational_tables"}};
  EXPECT_EQ(serialize_database_status(status),
            R"({"appDataDir":"/d","sqlitePath":"/d/zendrithai.sqlite3","thumbnailsDir":"/d/thumbnails",)"
            R"("modelsDir":"/d/models","vectorStoreDir":"/d/vectors",)"
            R"("appliedMigrations":["0001_initial","0002_v1_operational_tables"]})");
}

TEST(OpenCatalogueTest, PathsThatAreNotValidUtf8AreReportedWithReplacementCharacters) {
  TempDir dir;
  // The byte E9 at the end of the name starts a UTF-8 sequence that is never completed. Linux file
  // names may hold such bytes, so the folder can be created.
  const fs::path data = dir / std::string("caf\xE9");
  auto status = open_catalogue(data);
  ASSERT_TRUE(status.ok()) << status.error();
  // EF BF BD is the UTF-8 form of U+FFFD, which stands in for the one bad byte in the reported
  // text.
  EXPECT_EQ(status->app_data_dir, (dir.path().string() + "/caf\xEF\xBF\xBD"));
  EXPECT_EQ(status->sqlite_path, (dir.path().string() + "/caf\xEF\xBF\xBD/zendrithai.sqlite3"));
  // The file lies under the original bytes, not under the reported name. For such a directory the
  // status strings are fit for display but do not lead back to the file.
  EXPECT_TRUE(fs::exists(data / "zendrithai.sqlite3"));
}

}  // namespace
}  // namespace qv::catalogue
