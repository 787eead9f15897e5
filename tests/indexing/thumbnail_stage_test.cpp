// The thumbnail stage on a real catalogue with real pictures.
#include "indexing/thumbnail_stage.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "catalogue/error_items.h"
#include "catalogue/query_plan_check.h"
#include "indexing/folder_scan.h"
#include "indexing/scan_test_support.h"
#include "indexing/thumbnail_files.h"
#include "indexing/thumbnail_test_images.h"
#include "media/image_file.h"

namespace qv::indexing {
namespace {

namespace fs = std::filesystem;
using catalogue::ThumbnailCandidate;
using qv::testing::thumbnail_progress_json;
using qv::testing::write_test_jpeg;

// Each case fixes a processor count, a candidate count and the low-power flag, and names the
// number of workers expected. The table covers the floor, the ceiling and the unknown count as
// well as ordinary values.
TEST(ThumbnailWorkerCountTest, FollowsTheProcessorCount) {
  struct Case {
    std::optional<unsigned> cores;
    std::size_t candidates;
    bool low_power;
    std::size_t workers;
  };
  // Without low power the count follows the cores but stays between 2 and 6: 1 core gives 2
  // workers, 3 give 3, 16 give 6. It never exceeds the candidates either, so 8 cores with 3
  // candidates give 3. With low power 16 cores give 2 and 1 core gives 1. An unknown count gives 2
  // in both modes.
  const Case cases[] = {
      {4, 7, false, 4},  {4, 7, true, 2},   {1, 10, false, 2},  {1, 10, true, 1},  {16, 100, false, 6},
      {16, 100, true, 2}, {std::nullopt, 9, false, 2}, {std::nullopt, 9, true, 2}, {8, 3, false, 3},
      {2, 1, false, 1},  {0, 5, true, 1},   {3, 50, false, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thumbnail_worker_count(c.cores, c.candidates, c.low_power), c.workers)
        << (c.cores ? std::to_string(*c.cores) : "unknown") << " cores, " << c.candidates << " candidates, "
        << (c.low_power ? "low power" : "normal");
  }
}

// Candidate i goes to list i modulo the number of lists, and each list keeps the original order.
// With 4 lists, asset-4 lands in list 0 behind asset-0. Every worker thus gets a share from the
// front of the listing.
TEST(ThumbnailWorkerCountTest, DealsCandidatesRoundRobin) {
  std::vector<ThumbnailCandidate> candidates;
  for (int i = 0; i < 7; ++i) candidates.push_back({"asset-" + std::to_string(i), "/p"});
  auto ids = [](const std::vector<ThumbnailCandidate>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.asset_id);
    return out;
  };
  const auto four = deal_candidates(candidates, 4);
  // This must be an assertion that ends the test, because the lines below index into the result.
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(ids(four[0]), (std::vector<std::string>{"asset-0", "asset-4"}));
  EXPECT_EQ(ids(four[1]), (std::vector<std::string>{"asset-1", "asset-5"}));
  EXPECT_EQ(ids(four[2]), (std::vector<std::string>{"asset-2", "asset-6"}));
  EXPECT_EQ(ids(four[3]), (std::vector<std::string>{"asset-3"}));
  // Seven candidates over two lists split into 0, 2, 4, 6 and 1, 3, 5, so the sizes differ by one
  // at most.
  const auto two = deal_candidates(candidates, 2);
  EXPECT_EQ(two[0].size(), 4u);
  EXPECT_EQ(two[1].size(), 3u);
}

// The usual path through this fixture is scan_library, then settings, then a stage run directly
// with those settings or wrapped by inputs for the stage thread. The catalogue, the event sink and
// the SQL helpers come from the protected base, and results are read back from the catalogue, the
// thumbnails directory and the recorded events.
class ThumbnailStageTest : public ::testing::Test, protected qv::testing::ScanCatalogue {
 protected:
  // A scanned library of `count` small JPEGs plus the extra files given.
  void scan_library(int count, const std::vector<std::string>& extra = {}) {
    const fs::path root = roots() / "lib";
    // The pictures are 40 x 20, and a thumbnail is scaled to a longest side of 320 even when that
    // enlarges it. Tests therefore expect 320 x 160 for each of them.
    for (int i = 0; i < count; ++i) write_test_jpeg(root / ("p" + std::to_string(i) + ".jpg"), 40, 20);
    for (const std::string& name : extra) write_test_jpeg(root / name, 40, 20);
    // The folder is kept in library_ so that rescan can hand the same library to the scan again.
    library_ = add_library("library-a", root);
    rescan();
  }

  // Scans the library of scan_library again, as a later pass would.
  void rescan() {
    // The scan gets a sink of its own that is thrown away. Its events would otherwise mix with the
    // stage's, and the tests compare payloads() exactly.
    IndexingControl control;
    qv::testing::RecordingEventSink ignored;
    auto scanned = scan_libraries({catalogue().sqlite_path(), ignored, control, kScanFileLimit}, {library_},
                                  "Recent projects first");
    ASSERT_TRUE(scanned.ok()) << scanned.error();
  }

  // The name is pasted into the SQL as it stands, so it must hold no quote, and it should belong
  // to one asset only. Tests that scan several libraries reuse names such as p0.jpg and select by
  // library instead.
  std::string asset_id_of(const std::string& file_name) {
    return one("SELECT id FROM assets WHERE file_name = '" + file_name + "'");
  }

  // Each call returns fresh settings, so a test can replace a hook without affecting another
  // stage. A test that runs two stages relies on this to give only one of them a special generate
  // function.
  ThumbnailStageSettings settings(unsigned cores = 4) {
    ThumbnailStageSettings s;
    s.catalogue_path = catalogue().sqlite_path();
    s.thumbnails_dir = thumbnails_dir();
    // The processor count is fixed here so that the number of workers does not depend on the
    // machine running the test. It is captured by value because the function outlives this call.
    s.processors = [cores] { return std::optional<unsigned>(cores); };
    return s;
  }

  // The thread group is left unset on purpose. A test that spawns a stage must set it, while
  // thumbnail_stage_thread is called directly without one.
  ThumbnailStageInputs inputs(ThumbnailStageSettings s) {
    ThumbnailStageInputs in;
    in.app_state = app_state_;
    in.events = events();
    in.settings = std::move(s);
    in.priority_strategy = "Recent projects first";
    return in;
  }

  // The stage receives this same object through inputs, so a test can compare the state it stored
  // with the state it announced.
  std::shared_ptr<state::AppState> app_state_ = std::make_shared<state::AppState>();
  SourceFolder library_;
};

// Nothing was scanned, so the listing is empty. The stage still creates the thumbnails directory
// and still reports once, which lets a listener see that it finished.
TEST_F(ThumbnailStageTest, NoCandidateSendsOneEmptyProgress) {
  auto counts = run_thumbnail_stage(settings(), *events());
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(*counts, (ThumbnailCounts{0, 0}));
  EXPECT_EQ(payloads(), std::vector<std::string>{thumbnail_progress_json(0, 0)});
  EXPECT_TRUE(fs::is_directory(thumbnails_dir()));
}

// The two rhythms are independent: 120 pictures are stored as 50, 50 and 20, while progress goes
// out at 25, 50, 75 and 100 and once more at the end with 120.
TEST_F(ThumbnailStageTest, BatchesOf50AndProgressEvery25) {
  scan_library(120);
  std::vector<std::size_t> batches;
  auto s = settings();
  s.on_batch_stored = [&](std::size_t written) { batches.push_back(written); };
  auto counts = run_thumbnail_stage(s, *events());
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(*counts, (ThumbnailCounts{120, 0}));
  EXPECT_EQ(batches, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(payloads(), (std::vector<std::string>{thumbnail_progress_json(25, 0), thumbnail_progress_json(50, 0),
                                                   thumbnail_progress_json(75, 0), thumbnail_progress_json(100, 0),
                                                   thumbnail_progress_json(120, 0)}));
  // One query checks every column of every row. A single row with another size, a leftover error
  // or a path not built from its asset id would bring the count below 120.
  EXPECT_EQ(one("SELECT count(*) FROM thumbnails WHERE status = 'ready' AND width = 320 AND height = 160"
                " AND generated_at IS NOT NULL AND error IS NULL AND thumb_path = '" +
                thumbnails_dir().string() + "/' || asset_id || '.jpg'"),
            "120");
  // The directory is checked file by file as well, so a temporary file left behind would show up
  // either by its extension or by the count.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(thumbnails_dir())) {
    EXPECT_EQ(entry.path().extension(), ".jpg") << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 120u);
  // Nothing is left to do for the next stage.
  events()->set_mode(qv::testing::RecordingEventSink::Mode::record);
  auto again = run_thumbnail_stage(settings(), *events());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (ThumbnailCounts{0, 0}));
}

TEST_F(ThumbnailStageTest, WorkersDecodeWithinTheBudgetTheStageIsHanded) {
  scan_library(4);
  auto budget = std::make_shared<media::DecodeBudget>(1ULL << 40, 0);  // every decode metered
  auto s = settings();
  s.decode_budget = budget;
  auto counts = run_thumbnail_stage(s, *events());
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(*counts, (ThumbnailCounts{4, 0}));
  // One 40 x 20 RGB raster takes 2400 bytes. A high-water mark above that shows that the workers
  // charged their decodes to the budget handed in, and the zero below shows that they gave
  // everything back.
  EXPECT_GT(budget->high_water(), 40u * 20 * 3);
  EXPECT_EQ(budget->in_use(), 0u);
}

// Three candidates give one thumbnail and two failures of different kinds: p1.jpg cannot be
// decoded, and photo.avif is refused for its format although write_test_jpeg made it.
TEST_F(ThumbnailStageTest, FailedAssetsBecomeErrorRowsAndAreNotSelectedAgain) {
  scan_library(2, {"photo.avif"});
  // The file is spoiled after the scan, so the catalogue still lists it as a picture and the
  // failure comes up in the stage.
  qv::testing::write_file(roots() / "lib" / "p1.jpg", "no longer a picture");
  auto counts = run_thumbnail_stage(settings(), *events());
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(*counts, (ThumbnailCounts{1, 2}));
  // COALESCE turns NULL into visible text, and the empty field after the status shows that
  // thumb_path is an empty string. Only the first 22 characters of the error are compared, which
  // is exactly the length of "failed to decode image", so any detail after it does not matter.
  EXPECT_EQ(rows("SELECT a.file_name, t.status, t.thumb_path, COALESCE(t.width, 'NULL'), COALESCE(t.generated_at,"
                 " 'NULL'), substr(t.error, 1, 22) FROM thumbnails t JOIN assets a ON a.id = t.asset_id"
                 " WHERE t.status = 'error' ORDER BY a.file_name"),
            (std::vector<std::string>{"p1.jpg|error||NULL|NULL|failed to decode image",
                                      "photo.avif|error||NULL|NULL|unsupported thumbnail "}));
  EXPECT_EQ(one("SELECT t.error FROM thumbnails t JOIN assets a ON a.id = t.asset_id WHERE a.extension = 'avif'"),
            kUnsupportedThumbnailFormat);
  EXPECT_EQ(payloads().back(), thumbnail_progress_json(1, 2));

  // A second stage in the same process tries neither failure again and so counts nothing, not even
  // the failures already recorded.
  auto again = run_thumbnail_stage(settings(), *events());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (ThumbnailCounts{0, 0}));
}

// Whatever the process remembers about assets already tried must not outlast a real change. Each
// case makes one asset a candidate again, and the count of exactly one shows that the other asset
// was left alone.
TEST_F(ThumbnailStageTest, ALaterStageInTheSameProcessMakesAnAssetAgainOnceItIsACandidateAgain) {
  scan_library(2);
  const fs::path root = roots() / "lib";
  // The first stage fails p1.jpg (a decoder that could not read it then);
  // the file itself stays as scanned.
  auto failing_p1 = settings();
  // The failure comes from the hook and not from the file, so p1.jpg can succeed later without
  // being rewritten or scanned again.
  failing_p1.generate = [](const fs::path& source, const fs::path& thumbnail) -> Result<media::ImageSize> {
    if (source.filename() == "p1.jpg") return fail("failed to decode image: out of memory");
    return generate_thumbnail(source, thumbnail);
  };
  auto first = run_thumbnail_stage(failing_p1, *events());
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(*first, (ThumbnailCounts{1, 1}));

  struct Case {
    const char* what;
    std::string file_name;
    std::function<void()> make_candidate_again;
    std::uint32_t width, height;  // of the thumbnail made now
  };
  const Case cases[] = {
      {"the user retries a failed thumbnail", "p1.jpg",
       [&] {
         // An error item is named by its kind and the asset id, here "thumbnail:" followed by the
         // id.
         auto retried = catalogue::retry_error_items(catalogue().sqlite_path(), {"thumbnail:" + asset_id_of("p1.jpg")});
         ASSERT_TRUE(retried.ok()) << retried.error();
       },
       320, 160},
      {"a file changed and was scanned again", "p0.jpg",
       [&] {
         // The new shape makes the new thumbnail recognisable: 60 x 20 scaled to a width of 320
         // has a height of 106.67, rounded to 107, where the old one had 160.
         write_test_jpeg(root / "p0.jpg", 60, 20);
         rescan();
       },
       320, 107},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make_candidate_again();
    auto again = run_thumbnail_stage(settings(), *events());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, (ThumbnailCounts{1, 0}));
    const std::string id = asset_id_of(c.file_name);
    EXPECT_EQ(one("SELECT status || ' ' || width || 'x' || height FROM thumbnails WHERE asset_id = '" + id + "'"),
              "ready " + std::to_string(c.width) + "x" + std::to_string(c.height));
    // The row and the file are checked separately, since a correct row could still point at the
    // thumbnail of the old picture.
    auto made = media::open_image_file(thumbnail_path_for(thumbnails_dir(), id));
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->size.width, c.width);
    EXPECT_EQ(made->size.height, c.height);
  }
}

// A worker's result may belong to content that has been replaced by the time it is stored. The
// stage must then drop that result, whether a thumbnail or a failure, and make the asset again
// itself, because a stage running meanwhile leaves the held asset alone.
TEST_F(ThumbnailStageTest, AFileRewrittenAndRescannedWhileTheStageHoldsItGetsTheNewPicture) {
  const fs::path root = roots() / "lib";
  const fs::path file = root / "p0.jpg";
  struct Case {
    const char* what;
    bool old_content_fails;  // the stage's outcome for the old file is an error
  };
  const Case cases[] = {{"a thumbnail of the old file", false}, {"a failure on the old file", true}};
  bool first_case = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old picture is square and would give 320 x 320, while the new one gives 320 x 160, so
    // the stored size tells which was used. In the second case this write also changes the file
    // left by the first.
    write_test_jpeg(file, 40, 40);
    if (first_case) {
      library_ = add_library("library-a", root);
      first_case = false;
    }
    rescan();
    const std::string id = asset_id_of("p0.jpg");
    // The rescan must have removed the row of the previous case, or the asset would be no
    // candidate and the hook would never run.
    ASSERT_EQ(one("SELECT count(*) FROM thumbnails WHERE asset_id = '" + id + "'"), "0");

    // The stage reads the file, then it is rewritten at another size and
    // rescanned, and that pass's stage runs, all before the first stores.
    std::atomic<int> calls{0};
    Result<ThumbnailCounts> meanwhile = fail("not run");
    auto s = settings();
    // Only the first call interferes; the second is the stage's own new attempt and must work
    // normally, or the file would be rewritten again. The inner stage uses plain settings and does
    // not pass through this hook. With one candidate there is one worker, so meanwhile is written
    // by a single thread and read after the stage has returned.
    s.generate = [&](const fs::path& source, const fs::path& thumbnail) -> Result<media::ImageSize> {
      if (++calls > 1) return generate_thumbnail(source, thumbnail);
      // The old content is read before the file is rewritten, so this result is out of date by the
      // time the hook returns.
      auto made = generate_thumbnail(source, thumbnail);
      write_test_jpeg(file, 40, 20);
      rescan();
      meanwhile = run_thumbnail_stage(settings(), *events());
      if (c.old_content_fails) return fail("failed to decode image: out of memory");
      return made;
    };
    auto counts = run_thumbnail_stage(s, *events());
    ASSERT_TRUE(counts.ok()) << counts.error();
    ASSERT_TRUE(meanwhile.ok()) << meanwhile.error();
    EXPECT_EQ(*meanwhile, (ThumbnailCounts{0, 0}));  // the first stage still held the asset
    // The abandoned attempt appears in neither count, even when it was a failure: the asset counts
    // once, as made.
    EXPECT_EQ(*counts, (ThumbnailCounts{1, 0}));
    EXPECT_EQ(one("SELECT status || ' ' || width || 'x' || height FROM thumbnails WHERE asset_id = '" + id + "'"),
              "ready 320x160");
    auto made = media::open_image_file(thumbnail_path_for(thumbnails_dir(), id));
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->size.width, 320u);
    EXPECT_EQ(made->size.height, 160u);

    // Nothing is left for a later stage, and the asset is held by none.
    auto later = run_thumbnail_stage(settings(), *events());
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_EQ(*later, (ThumbnailCounts{0, 0}));
  }
}

// thumbnail_stage_thread starts another stage while the listing was full and the last one got
// something done. With 23 pictures and a limit of 10, the stages make 10, 10 and 3, and the short
// third listing ends the chain.
TEST_F(ThumbnailStageTest, WhenAListingIsFullTheNextStageFollowsAtOnceAndNothingIsTriedTwice) {
  enum class Heics { none, oldest, newest };
  struct Case {
    const char* what;
    int jpegs;
    int heics;  // each fails as an unsupported format, which leaves it a candidate
    Heics seen;
    std::int64_t limit;
    int made, failed;                     // thumbnails and error rows in the end
    std::vector<std::string> progress;    // each stage's last progress, in order
  };
  using qv::testing::thumbnail_progress_json;
  // In the second case the first listing holds 4 pictures and 1 HEIC file, and the next lists all
  // 3 HEIC files but tries only the 2 new ones. In the third, the same 5 HEIC files fill both
  // listings, so the second stage has nothing to try and the 2 pictures are never reached.
  const Case cases[] = {
      {"a library larger than a listing", 23, 0, Heics::none, 10, 23, 0,
       {thumbnail_progress_json(10, 0), thumbnail_progress_json(10, 0), thumbnail_progress_json(3, 0)}},
      // The failures that stay candidates are listed again by the next
      // stage, which leaves them out and makes the rest.
      {"unsupported HEIC files behind the pictures", 4, 3, Heics::oldest, 5, 4, 3,
       {thumbnail_progress_json(4, 1), thumbnail_progress_json(0, 2)}},
      // A listing full of failures alone: the stage that can make nothing
      // new ends the chain; what lies beyond waits for a later stage.
      {"more unsupported HEIC files than a listing holds, newest first", 2, 12, Heics::newest, 5, 0, 5,
       {thumbnail_progress_json(0, 5), thumbnail_progress_json(0, 0)}},
  };
  int library = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one catalogue, so each gets its own folder and library, and the counts below
    // are limited to that library.
    const fs::path root = roots() / ("lib" + std::to_string(++library));
    for (int i = 0; i < c.jpegs; ++i) write_test_jpeg(root / ("p" + std::to_string(i) + ".jpg"), 40, 20);
    for (int i = 0; i < c.heics; ++i) write_test_jpeg(root / ("h" + std::to_string(i) + ".heic"), 40, 20);
    library_ = add_library("library-" + std::to_string(library), root);
    rescan();
    const std::string in_library = " IN (SELECT asset_id FROM asset_locations WHERE library_id = '" + library_.id + "')";
    if (c.seen != Heics::none) {
      // h0 newest; all of them before or after every other asset.
      const std::string year = c.seen == Heics::newest ? "2090" : "1990";
      // The digits of the name become the seconds, counted down from 59: h0.heic gets 59 and
      // h11.heic gets 48. Fixed times make the order of the listing certain, which scan times
      // close together would not.
      qv::testing::exec_ok(conn(), "UPDATE assets SET last_seen_at = '" + year + "-01-01 00:00:' || printf('%02d', 59 -"
                                   " CAST(substr(file_name, 2, length(file_name) - 6) AS INTEGER))"
                                   " WHERE extension = 'heic' AND id" + in_library);
    }
    // A new sink gives each case its own list of events. It must be in place before inputs is
    // called, because inputs takes the sink that is current then.
    events() = std::make_shared<qv::testing::RecordingEventSink>();

    std::mutex mutex;
    std::map<std::string, int> tries;  // by file name
    std::atomic<bool> runaway{false};
    auto s = settings();
    s.candidate_limit = c.limit;
    s.generate = [&](const fs::path& source, const fs::path& thumbnail) -> Result<media::ImageSize> {
      {
        // Several workers run this hook at once, so the map needs the lock. The flag is atomic
        // because should_stop reads it without the lock.
        std::lock_guard lock(mutex);
        // A chain that tries files again and again is stopped rather than
        // left to hang the test.
        if (++tries[source.filename().string()] > 3) runaway = true;
      }
      if (source.extension() == ".heic") return fail(kUnsupportedThumbnailFormat);
      return generate_thumbnail(source, thumbnail);
    };
    s.should_stop = [&] { return runaway.load(); };
    // The whole chain runs on this thread and has ended when the call returns, so the map can be
    // read below without the lock.
    thumbnail_stage_thread(/*report_failure=*/true, inputs(s));

    EXPECT_FALSE(runaway.load());
    // The map has one entry for each file tried, so its size shows how many files were reached and
    // its values show that none was tried twice.
    EXPECT_EQ(tries.size(), static_cast<std::size_t>(c.made + c.failed));
    for (const auto& [file, count] : tries) EXPECT_EQ(count, 1) << file;
    EXPECT_EQ(one("SELECT count(*) FROM thumbnails WHERE status = 'ready' AND asset_id" + in_library),
              std::to_string(c.made));
    EXPECT_EQ(one("SELECT count(*) FROM thumbnails WHERE status = 'error' AND asset_id" + in_library),
              std::to_string(c.failed));

    // Every stage of the chain reports as one stage does: its progress, then
    // the refreshed library.
    const auto sent = payloads();
    std::vector<std::string> progress;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // Events alternate between progress and refreshed library. This holds because no stage here
      // handles more than 10 files, too few for a progress event before the last one.
      if (i % 2 == 0) {
        progress.push_back(sent[i]);
      } else {
        EXPECT_TRUE(qv::testing::starts_with(sent[i], "{\"type\":\"scan_completed\"")) << sent[i];
      }
    }
    EXPECT_EQ(sent.size(), 2 * c.progress.size());
    EXPECT_EQ(progress, c.progress);
    auto stored = app_state_->snapshot_library_state();
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(sent.back(), event_json(ScanCompletedEvent{*stored}));
  }
}

// An exception in a worker thread would end the process if it left the thread. The stage has to
// catch it and return it as its error.
TEST_F(ThumbnailStageTest, AWorkerThatThrowsFailsTheStage) {
  scan_library(6);
  auto s = settings(2);
  std::atomic<int> calls{0};
  s.generate = [&](const fs::path& source, const fs::path& thumbnail) -> Result<media::ImageSize> {
    // The counter is atomic, so exactly one call sees the value 3, whichever worker makes it.
    if (++calls == 3) throw std::runtime_error("decoder blew up");
    return generate_thumbnail(source, thumbnail);
  };
  auto counts = run_thumbnail_stage(s, *events());
  ASSERT_FALSE(counts.ok());
  EXPECT_EQ(counts.error(), kThumbnailWorkerPanicked);
}

// A round that ends early gives back every candidate it held, so a later
// stage of the same process makes them once the cause is gone.
TEST_F(ThumbnailStageTest, ARoundThatEndsEarlyLeavesItsCandidatesToALaterStage) {
  struct Case {
    const char* what;
    std::string break_sql;  // run before the failing stage
    std::string mend_sql;   // run after it
    bool worker_throws;
    std::string failure;  // part of the failing stage's error
  };
  // The cases break a round at three points: reading the signature, where a blob stands in place
  // of text, storing the rows, where a trigger aborts the insert, and making the picture. The
  // first two are mended by SQL; the third needs only a stage without the throwing hook.
  const Case cases[] = {
      {"its signature read fails", "UPDATE assets SET partial_hash = CAST(partial_hash AS BLOB)",
       "UPDATE assets SET partial_hash = CAST(partial_hash AS TEXT)", false, "holds blob"},
      {"its store fails",
       "CREATE TRIGGER refuse BEFORE INSERT ON thumbnails BEGIN SELECT RAISE(ABORT, 'disk refused'); END",
       "DROP TRIGGER refuse", false, "disk refused"},
      {"a worker throws", "", "", true, kThumbnailWorkerPanicked},
  };
  int library = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = roots() / ("lib" + std::to_string(++library));
    for (int i = 0; i < 3; ++i) write_test_jpeg(root / ("p" + std::to_string(i) + ".jpg"), 40, 20);
    library_ = add_library("library-" + std::to_string(library), root);
    rescan();
    const std::string made_here = "SELECT count(*) FROM thumbnails WHERE status = 'ready' AND asset_id IN"
                                  " (SELECT asset_id FROM asset_locations WHERE library_id = '" + library_.id + "')";

    if (!c.break_sql.empty()) qv::testing::exec_ok(conn(), c.break_sql);
    auto failing = settings(2);
    if (c.worker_throws) {
      failing.generate = [](const fs::path&, const fs::path&) -> Result<media::ImageSize> {
        throw std::runtime_error("decoder blew up");
      };
    }
    auto failed = run_thumbnail_stage(failing, *events());
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find(c.failure), std::string::npos) << failed.error();
    EXPECT_EQ(one(made_here), "0");
    if (!c.mend_sql.empty()) qv::testing::exec_ok(conn(), c.mend_sql);

    auto later = run_thumbnail_stage(settings(2), *events());
    ASSERT_TRUE(later.ok()) << later.error();
    // All three candidates are made now. Any that the failed round still held would be passed over
    // and missing from this count.
    EXPECT_EQ(*later, (ThumbnailCounts{3, 0}));
    EXPECT_EQ(one(made_here), "3");
  }
}

// The first stage is stopped inside its workers while it holds all four candidates. A second stage
// over the same catalogue must then find nothing to do, and the first must still finish all four.
TEST_F(ThumbnailStageTest, OverlappingStagesLeaveEachOthersCandidatesAlone) {
  scan_library(4);
  std::promise<void> second_done;
  // A shared future lets both workers of the first stage wait for the same signal.
  std::shared_future<void> second_finished = second_done.get_future().share();
  std::atomic<bool> first_working{false};
  auto first_settings = settings(2);
  first_settings.generate = [&](const fs::path& source, const fs::path& thumbnail) -> Result<media::ImageSize> {
    first_working = true;
    second_finished.wait();
    return generate_thumbnail(source, thumbnail);
  };
  qv::testing::RecordingEventSink first_events;
  Result<ThumbnailCounts> first = fail("not run");
  std::thread first_stage([&] { first = run_thumbnail_stage(first_settings, first_events); });
  // Once a worker is in the hook, the first stage has taken its candidates. Starting the second
  // stage earlier would let it take them first.
  ASSERT_TRUE(qv::testing::wait_until([&] { return first_working.load(); }));

  auto second = run_thumbnail_stage(settings(2), *events());
  // The signal must come before the join, since the first stage's workers wait for it and the join
  // would never return.
  second_done.set_value();
  first_stage.join();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, (ThumbnailCounts{0, 0}));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, (ThumbnailCounts{4, 0}));
  EXPECT_EQ(one("SELECT count(*) FROM thumbnails WHERE status = 'ready'"), "4");
}

// A failed store does not end the thread silently: the error goes out first, then the library
// state as it stands. The three scanned files still count as discovered.
TEST_F(ThumbnailStageTest, StageThreadAnnouncesAFailedBatchThenTheNewState) {
  scan_library(3);
  qv::testing::exec_ok(conn(), "CREATE TRIGGER refuse BEFORE INSERT ON thumbnails"
                               " BEGIN SELECT RAISE(ABORT, 'disk refused'); END;");
  thumbnail_stage_thread(/*report_failure=*/true, inputs(settings()));
  const auto sent = payloads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], event_json(JobErrorEvent{"thumbnail", std::nullopt, "disk refused"}));
  auto stored = app_state_->snapshot_library_state();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(sent[1], event_json(ScanCompletedEvent{*stored}));
  ASSERT_EQ(stored->source_folders.size(), 1u);
  EXPECT_EQ(stored->source_folders[0].id, "library-a");
  EXPECT_EQ(stored->indexing_summary.discovered, 3u);
}

// The stage reads the new state through the state's kept reading, so the
// initial state the page asks for when it hears "scan_completed" costs no
// second reading while nothing was committed in between.
TEST_F(ThumbnailStageTest, TheInitialStateAfterTheStageIsTheStagesOwnReading) {
  scan_library(3);
  thumbnail_stage_thread(/*report_failure=*/true, inputs(settings()));
  // The count is taken after the stage has ended. The request below uses the same catalogue and
  // the same strategy text, so an unchanged count shows that it was answered from the reading
  // already kept.
  const std::uint64_t readings = app_state_->library_state_readings();
  auto asked = app_state_->refresh_library_state(catalogue().sqlite_path(), "Recent projects first");
  ASSERT_TRUE(asked.ok()) << asked.error();
  EXPECT_EQ(asked->indexing_summary.thumbnails, 3u);
  EXPECT_EQ(app_state_->library_state_readings(), readings);
}

TEST_F(ThumbnailStageTest, RescanStageDropsItsFailure) {
  scan_library(3);
  qv::testing::exec_ok(conn(), "CREATE TRIGGER refuse BEFORE INSERT ON thumbnails"
                               " BEGIN SELECT RAISE(ABORT, 'disk refused'); END;");
  // The store fails as in the test above, but with report_failure off only the refreshed state is
  // sent.
  thumbnail_stage_thread(/*report_failure=*/false, inputs(settings()));
  const auto sent = payloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(qv::testing::starts_with(sent[0], "{\"type\":\"scan_completed\""));
}

TEST_F(ThumbnailStageTest, SpawnedStageRunsToItsEnd) {
  scan_library(2);
  auto threads = std::make_shared<ThreadGroup>();
  auto in = inputs(settings());
  in.threads = threads;
  ASSERT_TRUE(spawn_thumbnail_stage(std::move(in)).ok());
  // The stage runs on its own thread, so the test waits for both events, progress and refreshed
  // state, before it looks at them.
  ASSERT_TRUE(events()->wait_for_count(2, std::chrono::seconds(20)));
  const auto sent = payloads();
  EXPECT_EQ(sent[0], thumbnail_progress_json(2, 0));
  EXPECT_TRUE(qv::testing::starts_with(sent[1], "{\"type\":\"scan_completed\""));
  EXPECT_EQ(app_state_->snapshot_library_state().value().indexing_summary.thumbnails, 2u);
}

// Both workers are held inside a picture while the group is closed. Of the 30 candidates only
// those two may be finished, and their rows must still be stored although the round was cut short.
TEST_F(ThumbnailStageTest, AStageInAThreadGroupStopsOnceTheGroupIsClosedAndKeepsWhatItMade) {
  scan_library(30);
  auto threads = std::make_shared<ThreadGroup>();
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool released = false;
  auto s = settings(2);
  s.generate = [&](const fs::path& source, const fs::path& thumbnail) -> Result<media::ImageSize> {
    {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      // Waiting releases the mutex, which lets the second worker enter and be counted. The
      // condition is checked again after each wake-up, so the notification meant for the test does
      // not let a worker through.
      changed.wait(lock, [&] { return released; });
    }
    return generate_thumbnail(source, thumbnail);
  };
  auto in = inputs(s);
  in.threads = threads;
  ASSERT_TRUE(spawn_thumbnail_stage(std::move(in)).ok());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return started == 2; }));
  }
  // The group is closed while both workers are still held. Releasing them first would let them
  // take a third picture before the close.
  threads->close();
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_EQ(threads->join_within(std::chrono::seconds(20)), 0u);
  // The two images in hand were made and stored; no worker took another.
  EXPECT_EQ(started, 2);
  EXPECT_EQ(one("SELECT count(*) FROM thumbnails WHERE status = 'ready'"), "2");
  // A closed group starts no stage.
  auto in_closed = inputs(settings());
  // The group closed above is used again, so the refusal comes from its being closed and not from
  // a missing group.
  in_closed.threads = threads;
  auto closed = spawn_thumbnail_stage(std::move(in_closed));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), kShuttingDown);
}

TEST_F(ThumbnailStageTest, WithoutItsOwnersGroupNoStageStarts) {
  scan_library(2);
  for (bool report_failure : {true, false}) {
    // Both ways of starting a stage take the same inputs, so one loop covers them. inputs leaves
    // the group unset, which is what each must refuse.
    auto start = report_failure ? spawn_thumbnail_stage : spawn_rescan_thumbnail_stage;
    auto refused = start(inputs(settings()));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kNoThreadGroup);
  }
  // Nothing ran: no progress, no thumbnail.
  EXPECT_TRUE(payloads().empty());
  EXPECT_EQ(one("SELECT count(*) FROM thumbnails"), "0");
}

// What the stage repeats per picture (the signature read with each file,
// checked again before its row is stored, and the row of a thumbnail made or
// failed) and per batch keeps a linear plan whatever statistics the
// catalogue holds.
TEST_F(ThumbnailStageTest, EveryStatementOfAStageHasALinearPlanWhateverTheStatistics) {
  // The same number of pictures succeed and fail, so the statements for a made thumbnail and for a
  // failed one each run kEach times. split_by_runs uses that number to tell work done per picture
  // from work done per stage.
  constexpr int kEach = 3;
  scan_library(kEach, {"a.avif", "b.avif", "c.avif"});
  std::vector<std::string> per_picture;
  std::vector<std::string> per_stage;
  {
    qv::testing::StatementRecorder recorder;
    auto counts = run_thumbnail_stage(settings(), *events());
    ASSERT_TRUE(counts.ok()) << counts.error();
    EXPECT_EQ(*counts, (ThumbnailCounts{kEach, kEach}));
    qv::testing::split_by_runs(recorder, kEach, per_picture, per_stage);
  }
  // These fragments stand for the signature read, the row of a made thumbnail and the row of a
  // failure. Finding them first ensures that the plan check below really covers them and does not
  // pass on a list that lacks them.
  for (const char* part : {"SELECT partial_hash FROM assets WHERE id = ?1", "'ready', datetime('now'), NULL)",
                           "'error', NULL, ?2)"}) {
    EXPECT_TRUE(qv::testing::any_holds(per_picture, part)) << part;
  }
  qv::testing::expect_linear_plans_under_every_statistics(catalogue(), per_picture, per_stage);
}

}  // namespace
}  // namespace qv::indexing
