// The folder scan over real folder trees and a real catalogue.
#include "indexing/folder_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "catalogue/embedding_job_queue.h"
#include "catalogue/embedding_jobs.h"
#include "catalogue/error_items.h"
#include "catalogue/indexing_summary.h"
#include "catalogue/lock_waits.h"
#include "catalogue/query_plan_check.h"
#include "catalogue/scan_bookkeeping.h"
#include "catalogue/scan_indexes.h"
#include "core/ids.h"
#include "indexing/folder_walk.h"
#include "indexing/scan_test_support.h"
#include "indexing/scan_write_batch.h"
#include "indexing/thumbnail_results.h"
#include "support/unreadable.h"

namespace qv::indexing {
namespace {

namespace fs = std::filesystem;
using qv::testing::progress_json;
using qv::testing::set_mtime;
using qv::testing::write_file;

// Pauses the scan from inside its first progress event, so the walk is
// stopped in the middle of a folder, with files counted and more to come.
class PausingSink : public state::EventSink {
 public:
  PausingSink(state::EventSink& inner, IndexingControl& control) : inner_(inner), control_(control) {}
  Status deliver(std::string_view channel, std::string_view payload) override {
    if (!paused_once_) {
      paused_once_ = true;
      EXPECT_TRUE(control_.pause().value());
    }
    return inner_.deliver(channel, payload);
  }

 private:
  state::EventSink& inner_;
  IndexingControl& control_;
  bool paused_once_ = false;
};

// Counts the syncs SQLite asks of the files whose names start with a prefix
// (a catalogue and its log), by standing between SQLite and the VFS that was
// the default when it was made; it is the default while it lives.
class SyncCounter {
 public:
  explicit SyncCounter(std::string prefix) : prefix_(std::move(prefix)) {
    // The catalogue's own VFS first: it keeps the one it found as its base.
    (void)catalogue::count_lock_waits();
    inner_ = sqlite3_vfs_find(nullptr);
    vfs_ = *inner_;
    vfs_.pNext = nullptr;
    vfs_.zName = "sync-counter";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + inner_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = open;
    methods_ = {};
    methods_.iVersion = 3;
    methods_.xClose = [](sqlite3_file* f) {
      const int rc = real(f)->pMethods->xClose(real(f));
      f->pMethods = nullptr;
      return rc;
    };
    methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); };
    methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return real(f)->pMethods->xWrite(real(f), b, n, o);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); };
    methods_.xSync = [](sqlite3_file* f, int flags) {
      File* file = reinterpret_cast<File*>(f);
      if (file->counted) file->owner->syncs_.fetch_add(1);
      return real(f)->pMethods->xSync(real(f), flags);
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); };
    methods_.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    methods_.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); };
    methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
    methods_.xShmMap = [](sqlite3_file* f, int i, int s, int e, void volatile** p) {
      return real(f)->pMethods->xShmMap(real(f), i, s, e, p);
    };
    methods_.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); };
    methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); };
    registered_ = sqlite3_vfs_register(&vfs_, /*makeDflt=*/1) == SQLITE_OK;
  }
  ~SyncCounter() {
    if (registered_) sqlite3_vfs_unregister(&vfs_);
  }
  SyncCounter(const SyncCounter&) = delete;
  SyncCounter& operator=(const SyncCounter&) = delete;

  bool registered() const { return registered_; }
  int syncs() const { return syncs_.load(); }

 private:
  struct File {
    sqlite3_file base;
    SyncCounter* owner;
    bool counted;
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1); }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    auto* self = static_cast<SyncCounter*>(vfs->pAppData);
    File* file = reinterpret_cast<File*>(f);
    file->owner = self;
    file->counted = name != nullptr && std::string_view(name).starts_with(self->prefix_);
    const int rc = self->inner_->xOpen(self->inner_, name, real(f), flags, out_flags);
    // Without methods SQLite never calls xClose on the file.
    f->pMethods = real(f)->pMethods != nullptr ? &self->methods_ : nullptr;
    return rc;
  }

  std::string prefix_;
  sqlite3_vfs* inner_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::atomic<int> syncs_{0};
  bool registered_ = false;
};

class FolderScanTest : public ::testing::Test, protected qv::testing::ScanCatalogue {
 protected:
  Result<LibraryState> scan(const std::vector<SourceFolder>& libraries, std::uint64_t limit = kScanFileLimit,
                            state::EventSink* sink = nullptr) {
    const ScanContext context{catalogue().sqlite_path(), sink ? *sink : *events(), control_, limit};
    return scan_libraries(context, libraries, "Recent projects first");
  }

  LibraryState scan_ok(const std::vector<SourceFolder>& libraries, std::uint64_t limit = kScanFileLimit) {
    auto scanned = scan(libraries, limit);
    EXPECT_TRUE(scanned.ok()) << scanned.error();
    return scanned.ok() ? std::move(scanned).value() : LibraryState{};
  }

  std::string asset_of(const std::string& path) {
    return one("SELECT asset_id FROM asset_locations WHERE path = '" + path + "' AND is_current = 1");
  }

  std::string job(const std::string& library) {
    return one("SELECT status || '|' || COALESCE(error, 'NULL') FROM index_jobs WHERE id = 'scan-" + library + "'");
  }

  IndexingControl control_;
};

TEST_F(FolderScanTest, FirstScanRecordsAssetsLocationsKeywordRowsAndTheJob) {
  const fs::path root = roots() / "Studio";
  write_file(root / "Oak Chair.JPG", std::string(10, 'x'));
  write_file(root / "rooms" / "lamp.png", "abc");
  write_file(root / "rooms" / "readme.txt", "not a picture");
  set_mtime(root / "Oak Chair.JPG", 1'700'000'000);
  const SourceFolder library = add_library("library-a", root);

  const LibraryState state = scan_ok({library});

  const std::string chair_path = (root / "Oak Chair.JPG").string();
  const std::string chair_id = make_asset_id("library-a", "Oak Chair.JPG");
  EXPECT_EQ(rows("SELECT id, file_name, extension, mime_type, file_size, modified_at_fs, partial_hash, status"
                 " FROM assets ORDER BY file_name"),
            (std::vector<std::string>{
                chair_id + "|Oak Chair.JPG|jpg|image/jpeg|10|1700000000|10:1700000000|discovered",
                make_asset_id("library-a", "rooms/lamp.png") + "|lamp.png|png|image/png|3|" +
                    one("SELECT modified_at_fs FROM assets WHERE file_name = 'lamp.png'") + "|3:" +
                    one("SELECT modified_at_fs FROM assets WHERE file_name = 'lamp.png'") + "|discovered",
            }));
  EXPECT_EQ(one("SELECT id || '|' || asset_id || '|' || library_id || '|' || is_current FROM asset_locations"
                " WHERE path = '" + chair_path + "'"),
            make_location_id("library-a", chair_path) + "|" + chair_id + "|library-a|1");
  EXPECT_EQ(rows("SELECT asset_id, file_name, tags FROM asset_search WHERE asset_id = '" + chair_id + "'"),
            std::vector<std::string>{chair_id + "|Oak Chair.JPG|discovered jpg"});
  EXPECT_EQ(job("library-a"), "completed|NULL");

  ASSERT_EQ(state.source_folders.size(), 1u);
  EXPECT_EQ(state.source_folders[0].discovered, 2u);
  EXPECT_EQ(state.source_folders[0].size_label, "2 files");
  EXPECT_EQ(state.source_folders[0].status, "ready");
  EXPECT_EQ(state.source_folders[0].name, library.name);
  EXPECT_EQ(state.indexing_summary.discovered, 2u);
  EXPECT_EQ(state.indexing_summary.errors, 0u);
  EXPECT_EQ(payloads(), std::vector<std::string>{progress_json(2, 2, "library-a")});
}

TEST_F(FolderScanTest, EmptyLibraryAndUnselectedLibrary) {
  const SourceFolder empty = add_library("library-empty", roots() / "empty");
  write_file(roots() / "skipped" / "a.jpg", "x");
  SourceFolder skipped = add_library("library-skipped", roots() / "skipped", /*selected=*/false);
  skipped.size_label = "as it was";
  skipped.discovered = 7;

  const LibraryState state = scan_ok({empty, skipped});
  ASSERT_EQ(state.source_folders.size(), 2u);
  EXPECT_EQ(state.source_folders[0].discovered, 0u);
  EXPECT_EQ(state.source_folders[0].size_label, "0 files");
  EXPECT_EQ(state.source_folders[0].status, "ready");
  EXPECT_EQ(state.source_folders[1], skipped);
  EXPECT_EQ(rows("SELECT id FROM assets"), std::vector<std::string>{});
  EXPECT_EQ(payloads(), std::vector<std::string>{progress_json(0, 0, "library-empty")});
}

TEST_F(FolderScanTest, MovedFileKeepsItsAssetAndRenamedFileBecomesNew) {
  const fs::path root = roots() / "lib";
  write_file(root / "chair.jpg", "chair bytes");
  write_file(root / "table.jpg", "table bytes");
  const SourceFolder library = add_library("library-a", root);
  scan_ok({library});
  const std::string chair = asset_of((root / "chair.jpg").string());
  const std::string table = asset_of((root / "table.jpg").string());
  qv::testing::insert_thumbnail(conn(), chair, "/thumbs/chair.jpg");
  qv::testing::insert_embedding(conn(), {.asset_id = chair});

  fs::create_directories(root / "moved");
  fs::rename(root / "chair.jpg", root / "moved" / "CHAIR.jpg");  // name case may change; rename keeps the time
  fs::rename(root / "table.jpg", root / "desk.jpg");
  scan_ok({library});

  EXPECT_EQ(asset_of((root / "moved" / "CHAIR.jpg").string()), chair);
  EXPECT_EQ(one("SELECT is_current FROM asset_locations WHERE path = '" + (root / "chair.jpg").string() + "'"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM thumbnails WHERE asset_id = '" + chair + "'"), "1");
  EXPECT_EQ(one("SELECT count(*) FROM embeddings WHERE asset_id = '" + chair + "'"), "1");
  EXPECT_EQ(one("SELECT status FROM assets WHERE id = '" + chair + "'"), "discovered");
  const std::string desk = asset_of((root / "desk.jpg").string());
  EXPECT_NE(desk, table);
  EXPECT_EQ(one("SELECT status FROM assets WHERE id = '" + table + "'"), "missing");
}

TEST_F(FolderScanTest, ChangedFileLosesThumbnailAndEmbeddingRows) {
  const fs::path root = roots() / "lib";
  write_file(root / "rug.jpg", "before");
  const SourceFolder library = add_library("library-a", root);
  scan_ok({library});
  const std::string rug = asset_of((root / "rug.jpg").string());
  qv::testing::insert_thumbnail(conn(), rug, "/thumbs/rug.jpg");
  qv::testing::insert_embedding(conn(), {.asset_id = rug});
  qv::testing::insert_embedding(conn(), {.asset_id = rug, .model_version = "v2"});

  write_file(root / "rug.jpg", "rewritten, longer");
  scan_ok({library});
  EXPECT_EQ(asset_of((root / "rug.jpg").string()), rug);
  EXPECT_EQ(one("SELECT count(*) FROM thumbnails WHERE asset_id = '" + rug + "'"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM embeddings WHERE asset_id = '" + rug + "'"), "0");
  EXPECT_EQ(one("SELECT file_size FROM assets WHERE id = '" + rug + "'"), "17");

  // Unchanged on the next pass: the rows made again meanwhile stay.
  qv::testing::insert_thumbnail(conn(), rug, "/thumbs/rug.jpg");
  scan_ok({library});
  EXPECT_EQ(one("SELECT count(*) FROM thumbnails WHERE asset_id = '" + rug + "'"), "1");
}

TEST_F(FolderScanTest, ChangedFileIsQueuedForEmbeddingAgainAfterItsJobsGaveUp) {
  const fs::path root = roots() / "lib";
  write_file(root / "rug.jpg", "corrupt");
  write_file(root / "chair.jpg", "also corrupt");
  const SourceFolder library = add_library("library-a", root);
  scan_ok({library});
  const std::string rug = asset_of((root / "rug.jpg").string());
  const std::string chair = asset_of((root / "chair.jpg").string());
  auto job_of = [](const std::string& asset, const std::string& version) {
    return catalogue::embedding_job_id({asset, "siglip2_base", version, "image"});
  };
  // The rug failed at the retry limit, and an older model version's job used
  // up its tries while queued; the unchanged chair failed once.
  qv::testing::insert_job(conn(), {.id = job_of(rug, "v1"), .asset_id = rug, .status = "error", .attempts = 3,
                                   .error = std::string("failed to decode image")});
  qv::testing::insert_job(conn(), {.id = job_of(rug, "v0"), .asset_id = rug, .status = "queued", .attempts = 3});
  qv::testing::insert_embedding(conn(), {.asset_id = rug, .status = "error", .vector_store_id = ""});
  qv::testing::insert_job(conn(), {.id = job_of(chair, "v1"), .asset_id = chair, .status = "error", .attempts = 1,
                                   .error = std::string("failed to decode image")});

  catalogue::EmbeddingQueueRequest request;
  request.profile_id = "siglip2_base";
  request.model_version = "v1";
  request.modality = "image";
  request.priority_strategy = "Recent projects first";
  request.retry_limit = catalogue::kEmbeddingRetryLimit;
  auto candidates = [&] {
    std::vector<std::string> ids;
    auto queued = catalogue::queue_embedding_jobs(conn(), request);
    EXPECT_TRUE(queued.ok()) << queued.error();
    if (queued.ok()) {
      for (const auto& candidate : *queued) ids.push_back(candidate.asset_id);
    }
    return ids;
  };
  auto listed_ids = [&] {
    std::vector<std::string> ids;
    auto listed = catalogue::list_error_items(conn(), std::nullopt);
    EXPECT_TRUE(listed.ok()) << listed.error();
    if (listed.ok()) {
      for (const auto& item : *listed) ids.push_back(item.id);
    }
    return qv::testing::sorted(ids);
  };
  EXPECT_TRUE(candidates().empty());
  EXPECT_EQ(listed_ids(), qv::testing::sorted({"job:" + job_of(chair, "v1"), "job:" + job_of(rug, "v0"),
                                               "job:" + job_of(rug, "v1")}));

  write_file(root / "rug.jpg", "repaired, and longer");
  scan_ok({library});
  EXPECT_EQ(asset_of((root / "rug.jpg").string()), rug);
  EXPECT_EQ(one("SELECT count(*) FROM index_jobs WHERE asset_id = '" + rug + "'"), "0");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"job:" + job_of(chair, "v1")});
  auto summary = catalogue::load_indexing_summary(conn(), "Recent projects first");
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary->pending, 1u) << "the rug waits again; the chair stays failed";
  EXPECT_EQ(candidates(), std::vector<std::string>{rug});
  EXPECT_EQ(one("SELECT status || '|' || attempts FROM index_jobs WHERE id = '" + job_of(rug, "v1") + "'"),
            "queued|0");
  EXPECT_EQ(one("SELECT status || '|' || attempts FROM index_jobs WHERE id = '" + job_of(chair, "v1") + "'"),
            "error|1");
  EXPECT_EQ(job("library-a"), "completed|NULL");
}

TEST_F(FolderScanTest, MissingFilesAreMarkedAndFoundAgain) {
  const fs::path root = roots() / "lib";
  write_file(root / "a.jpg", "a");
  write_file(root / "b.jpg", "b");
  const SourceFolder library = add_library("library-a", root);
  scan_ok({library});
  const std::string a = asset_of((root / "a.jpg").string());
  const std::string b = asset_of((root / "b.jpg").string());

  fs::rename(root / "a.jpg", roots() / "a.jpg");
  catalogue::execute(conn(), "UPDATE assets SET status = 'removed' WHERE id = ?1", {b}).value();
  scan_ok({library});
  EXPECT_EQ(one("SELECT status FROM assets WHERE id = '" + a + "'"), "missing");
  EXPECT_EQ(one("SELECT status FROM assets WHERE id = '" + b + "'"), "discovered");

  fs::rename(roots() / "a.jpg", root / "a.jpg");
  scan_ok({library});
  EXPECT_EQ(one("SELECT status FROM assets WHERE id = '" + a + "'"), "discovered");
}

TEST_F(FolderScanTest, SameFileTwiceInOneLibraryAndAcrossLibraries) {
  const fs::path first = roots() / "first";
  const fs::path second = roots() / "second";
  for (const fs::path& file : {first / "x" / "tile.jpg", first / "y" / "tile.jpg", second / "tile.jpg"}) {
    write_file(file, "same");
    set_mtime(file, 1'600'000'000);
  }
  const SourceFolder one_lib = add_library("library-1", first);
  const SourceFolder two_lib = add_library("library-2", second);
  scan_ok({one_lib, two_lib});
  // Within a library the second copy takes the first one's asset.
  EXPECT_EQ(asset_of((first / "x" / "tile.jpg").string()), asset_of((first / "y" / "tile.jpg").string()));
  // The content look-up stays inside the library being scanned.
  EXPECT_NE(asset_of((second / "tile.jpg").string()), asset_of((first / "x" / "tile.jpg").string()));
  EXPECT_EQ(one("SELECT count(*) FROM assets"), "2");
}

// The scan writes its rows a batch of files at a time (scan_write_batch.h).
// A library larger than one batch still gets every row, copies find each
// other wherever the batches split, and the keyword rows, their map and the
// trigram rows follow the assets one to one, in the order the assets were
// made, on the first pass and on the next.
TEST_F(FolderScanTest, LibraryLargerThanOneBatchGetsEveryRowInFileOrder) {
  const fs::path root = roots() / "big";
  const int files = static_cast<int>(ScanWriteBatch::kFilesPerBatch) + 40;
  for (int i = 0; i < files; ++i) {
    const fs::path file = root / ("room-" + std::to_string(i % 3)) / ("photo-" + std::to_string(i) + ".jpg");
    write_file(file, std::string(static_cast<std::size_t>(1 + i % 50), 'x'));
    set_mtime(file, 1'600'000'000 + i);
  }
  const std::vector<fs::path> copies = {root / "room-0" / "copy.png", root / "zz" / "copy.png",
                                        root / "zz" / "deeper" / "copy.png"};
  for (const fs::path& file : copies) {
    write_file(file, "copy");
    set_mtime(file, 1'500'000'000);
  }
  const SourceFolder library = add_library("library-a", root);
  const std::string assets = std::to_string(files + 1);
  const std::string locations = std::to_string(files + 3);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass + 1));
    const LibraryState state = scan_ok({library});
    ASSERT_EQ(state.source_folders.size(), 1u);
    EXPECT_EQ(state.source_folders[0].discovered, static_cast<std::uint64_t>(files + 3));
    EXPECT_EQ(one("SELECT count(*) FROM assets WHERE status = 'discovered'"), assets);
    EXPECT_EQ(one("SELECT count(*) FROM asset_locations WHERE is_current = 1"), locations);
    EXPECT_EQ(asset_of(copies[0].string()), asset_of(copies[1].string()));
    EXPECT_EQ(asset_of(copies[0].string()), asset_of(copies[2].string()));
    // One keyword row per asset, listed in the map with its last_seen_at.
    EXPECT_EQ(one("SELECT count(DISTINCT s.asset_id) || '|' || count(*) FROM asset_search s"
                  " JOIN assets a ON a.id = s.asset_id"),
              assets + "|" + assets);
    EXPECT_EQ(one("SELECT count(*) FROM asset_search s JOIN asset_search_rowids m ON m.fts_rowid = s.rowid"
                  " JOIN assets a ON a.id = s.asset_id WHERE m.asset_id = a.id AND m.seen = a.last_seen_at"),
              assets);
    EXPECT_TRUE(catalogue::search_rowids_in_step(conn()).value());
    // The trigram rows of every name and path.
    EXPECT_EQ(one("SELECT count(*) FROM assets a JOIN asset_name_trigrams t ON t.rowid = a.rowid"
                  " WHERE t.text = a.file_name || char(1, 1)"),
              assets);
    EXPECT_EQ(one("SELECT count(*) FROM asset_locations l JOIN location_path_trigrams t ON t.rowid = l.rowid"
                  " WHERE t.text = l.path || char(1, 1)"),
              locations);
    // Keyword rows and locations in the order of their assets (the copies'
    // shared asset is refreshed once per copy, so it is left out).
    EXPECT_EQ(one("SELECT count(*) FROM (SELECT row_number() OVER (ORDER BY s.rowid) AS by_row,"
                  " row_number() OVER (ORDER BY a.rowid) AS by_asset FROM asset_search s"
                  " JOIN assets a ON a.id = s.asset_id WHERE a.file_name <> 'copy.png') WHERE by_row <> by_asset"),
              "0");
    EXPECT_EQ(one("SELECT count(*) FROM (SELECT row_number() OVER (ORDER BY l.rowid) AS by_row,"
                  " row_number() OVER (ORDER BY a.rowid) AS by_asset FROM asset_locations l"
                  " JOIN assets a ON a.id = l.asset_id WHERE a.file_name <> 'copy.png') WHERE by_row <> by_asset"),
              "0");
  }
}

// Textures exported in one go share one size and one second, so one
// signature. Each keeps its own asset; only copies of one name (letter case
// aside) and extension share one, wherever they lie; and a rescan finds
// every file's asset again.
TEST_F(FolderScanTest, ThousandsOfFilesOfOneSignatureKeepTheirOwnAssets) {
  const fs::path root = roots() / "textures";
  constexpr int kTextures = 3000;
  for (int i = 0; i < kTextures; ++i) {
    const fs::path file = root / ("set-" + std::to_string(i % 7)) / ("Texture-" + std::to_string(i) + ".png");
    write_file(file, "abc");
    set_mtime(file, 1'600'000'000);
  }
  const std::vector<fs::path> copies = {root / "set-5" / "Texture-5.png", root / "copies" / "texture-5.PNG",
                                        root / "copies" / "more" / "TEXTURE-5.png"};
  for (const fs::path& file : {copies[1], copies[2], root / "copies" / "Texture-6.jpg"}) {
    write_file(file, "abc");
    set_mtime(file, 1'600'000'000);
  }
  const SourceFolder library = add_library("library-a", root);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass + 1));
    scan_ok({library});
    EXPECT_EQ(one("SELECT count(*) FROM assets WHERE partial_hash = '3:1600000000' AND status = 'discovered'"),
              std::to_string(kTextures + 1));
    EXPECT_EQ(one("SELECT count(*) FROM asset_locations WHERE is_current = 1"), std::to_string(kTextures + 3));
    // Every texture but the copied one keeps the id its own path gives it.
    EXPECT_EQ(one("SELECT count(*) FROM asset_locations l JOIN assets a ON a.id = l.asset_id"
                  " WHERE l.path NOT LIKE '%/copies/%' AND a.file_name <> 'Texture-5.png'"),
              std::to_string(kTextures - 1));
    for (int i : {0, 6, 1234, kTextures - 1}) {
      const std::string relative = "set-" + std::to_string(i % 7) + "/Texture-" + std::to_string(i) + ".png";
      EXPECT_EQ(asset_of((root / relative).string()), make_asset_id("library-a", relative)) << relative;
    }
    EXPECT_EQ(asset_of(copies[1].string()), asset_of(copies[0].string()));
    EXPECT_EQ(asset_of(copies[2].string()), asset_of(copies[0].string()));
    EXPECT_EQ(asset_of((root / "copies" / "Texture-6.jpg").string()), make_asset_id("library-a", "copies/Texture-6.jpg"));
  }
}

// The batch writes before a look-up only when a held file could be the one
// the look-up finds: the same signature, name (ASCII case folded, as the
// look-up folds it) and extension. A batch that wrote before every file of
// a held signature shrank to one file for files written in one go.
TEST_F(FolderScanTest, TheBatchHoldsContentByNameSoFilesOfOneSignatureShareABatch) {
  add_library("library-a", roots() / "lib");
  ASSERT_TRUE(catalogue::prepare_scan_indexes(conn()).ok());
  auto batch = ScanWriteBatch::prepare(conn());
  ASSERT_TRUE(batch.ok()) << batch.error();
  ASSERT_TRUE(batch->add(FileRows{"asset-1", "Oak Floor.PNG", "png", "image/png", 3, "1600000000", "3:1600000000",
                                  "location-1", "library-a", "/lib/Oak Floor.PNG"})
                  .ok());
  struct Case {
    const char* signature;
    const char* name;
    const char* extension;
    bool held;
  };
  const Case cases[] = {
      {"3:1600000000", "Oak Floor.PNG", "png", true},
      {"3:1600000000", "oak floor.png", "png", true},   // the look-up folds A-Z
      {"3:1600000000", "Oak Floor 2.PNG", "png", false},
      {"3:1600000000", "Oak Floor.PNG", "jpg", false},
      {"4:1600000000", "Oak Floor.PNG", "png", false},
      {"3:1600000000", "Öak Floor.PNG", "png", false},  // a different name whatever the folding
  };
  for (const Case& c : cases) {
    EXPECT_EQ(batch->holds_content(c.signature, c.name, c.extension), c.held) << c.name << " " << c.extension;
  }
  const Status flushed = batch->flush();
  ASSERT_TRUE(flushed.ok()) << flushed.error();
  EXPECT_FALSE(batch->holds_content("3:1600000000", "Oak Floor.PNG", "png"));
}

// A large library's writes are committed in pieces, so an interrupted scan
// (here a refused write in the middle; a crash or kill likewise) keeps the
// files before it, each whole, leaves the files not reached and the
// library's bookkeeping as they were, and the next scan completes it to the
// rows one uninterrupted scan leaves.
TEST_F(FolderScanTest, AScanInterruptedBetweenPiecesKeepsWholeFilesAndTheNextScanCompletesIt) {
  const fs::path root = roots() / "lib";
  for (int i = 0; i < 6; ++i) {
    write_file(root / ("old-" + std::to_string(i) + ".jpg"), std::string(static_cast<std::size_t>(i + 1), 'o'));
  }
  write_file(root / "gone.jpg", "gone");
  const SourceFolder library = add_library("library-a", root);
  scan_ok({library});
  const std::string gone_asset = asset_of((root / "gone.jpg").string());
  qv::testing::exec_ok(conn(), "INSERT INTO thumbnails (asset_id, thumb_path, width, height, status) "
                               "SELECT id, '/thumbs/' || id, 1, 1, 'ready' FROM assets");

  fs::remove(root / "gone.jpg");
  for (int i = 0; i < 6; ++i) {
    // Every old file changes, so each one's rows show whether its piece was
    // committed: a new signature goes with its thumbnail row gone.
    write_file(root / ("old-" + std::to_string(i) + ".jpg"), std::string(static_cast<std::size_t>(i + 20), 'n'));
    write_file(root / ("new-" + std::to_string(i) + ".jpg"), std::string(static_cast<std::size_t>(i + 1), 'w'));
  }
  ASSERT_TRUE(catalogue::queue_library_scans(catalogue().sqlite_path(), {library}).ok());
  // Once three new locations are in, every location write is refused (a
  // changed file's upsert too), so the scan stops at the file after the
  // third new one.
  qv::testing::exec_ok(conn(),
                       "CREATE TRIGGER refuse_fourth BEFORE INSERT ON asset_locations"
                       " WHEN (SELECT count(*) FROM asset_locations) >= 10"
                       " BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  ScanContext context{catalogue().sqlite_path(), *events(), control_};
  context.piece_budget = std::chrono::milliseconds(0);
  auto interrupted = scan_libraries(context, {library}, "Recent projects first");
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(interrupted.error(), "refused by test");

  // The files walked before the refused one are written, each whole; the
  // refused one and those after it are as they were.
  auto walked = walk_library(root.string(), {});
  ASSERT_TRUE(walked.ok());
  int new_files_seen = 0;
  for (const FoundFile& file : walked->files) {
    const bool is_new = file.file_name.rfind("new-", 0) == 0;
    const bool reached = new_files_seen < 3;
    if (is_new) ++new_files_seen;
    SCOPED_TRACE(file.relative_path + (reached ? " (written)" : " (not reached)"));
    if (is_new) {
      EXPECT_EQ(one("SELECT count(*) FROM asset_locations WHERE path = '" + file.path + "'"), reached ? "1" : "0");
      EXPECT_EQ(one("SELECT count(*) FROM asset_search WHERE path = '" + file.path + "'"), reached ? "1" : "0");
    } else {
      const std::string asset = make_asset_id("library-a", file.relative_path);
      EXPECT_EQ(one("SELECT (partial_hash = '" + file.signature + "') || '|' ||"
                    " (SELECT count(*) FROM thumbnails t WHERE t.asset_id = assets.id) FROM assets WHERE id = '" +
                    asset + "'"),
                reached ? "1|0" : "0|1");
    }
  }
  EXPECT_EQ(new_files_seen, 6);
  // The bookkeeping of the last piece has not run: the gone file is still
  // current and its asset not missing, and the job is still running.
  EXPECT_EQ(one("SELECT is_current FROM asset_locations WHERE asset_id = '" + gone_asset + "'"), "1");
  EXPECT_EQ(one("SELECT status FROM assets WHERE id = '" + gone_asset + "'"), "discovered");
  EXPECT_EQ(job("library-a"), "running|NULL");

  qv::testing::exec_ok(conn(), "DROP TRIGGER refuse_fourth");
  scan_ok({library});
  for (const FoundFile& file : walked->files) {
    SCOPED_TRACE(file.relative_path);
    const std::string asset = make_asset_id("library-a", file.relative_path);
    EXPECT_EQ(asset_of(file.path), asset);
    EXPECT_EQ(one("SELECT partial_hash || '|' || status || '|' ||"
                  " (SELECT count(*) FROM thumbnails t WHERE t.asset_id = assets.id) || '|' ||"
                  " (SELECT count(*) FROM asset_search s WHERE s.asset_id = assets.id) FROM assets WHERE id = '" +
                  asset + "'"),
              file.signature + "|discovered|0|1");
  }
  EXPECT_EQ(one("SELECT is_current FROM asset_locations WHERE asset_id = '" + gone_asset + "'"), "0");
  EXPECT_EQ(one("SELECT status FROM assets WHERE id = '" + gone_asset + "'"), "missing");
  EXPECT_EQ(one("SELECT count(*) FROM asset_locations WHERE is_current = 1"), "12");
  EXPECT_EQ(job("library-a"), "completed|NULL");
}

TEST_F(FolderScanTest, RootThatIsNotAFolderIsAnErrorAndThePassGoesOn) {
  write_file(roots() / "a-file", "x");
  const SourceFolder file_root = add_library("library-file", roots() / "a-file", true, /*make_folder=*/false);
  const SourceFolder missing_root = add_library("library-gone", roots() / "gone", true, /*make_folder=*/false);
  write_file(roots() / "fine" / "a.jpg", "x");
  const SourceFolder fine = add_library("library-fine", roots() / "fine");
  // An earlier asset of the file-root library is left as it was.
  qv::testing::insert_indexed_asset(conn(), {.id = "asset-old", .file_name = "old.jpg"}, "library-file",
                                    (roots() / "a-file" / "old.jpg").string());

  const LibraryState state = scan_ok({file_root, missing_root, fine});
  ASSERT_EQ(state.source_folders.size(), 3u);
  EXPECT_EQ(state.source_folders[0].status, "error");
  EXPECT_EQ(state.source_folders[1].status, "error");
  EXPECT_EQ(state.source_folders[2].status, "ready");
  EXPECT_EQ(job("library-file"), "error|folder is not readable");
  EXPECT_EQ(job("library-gone"), "error|folder is not readable");
  EXPECT_EQ(job("library-fine"), "completed|NULL");
  EXPECT_EQ(rows("SELECT library_id, path, stage, error_kind, message, status FROM error_items ORDER BY library_id"),
            (std::vector<std::string>{
                "library-file|" + (roots() / "a-file").string() + "|scan|folder_unreadable|folder is not readable|open",
                "library-gone|" + (roots() / "gone").string() + "|scan|folder_unreadable|folder is not readable|open",
            }));
  EXPECT_EQ(one("SELECT status FROM assets WHERE id = 'asset-old'"), "discovered");
  EXPECT_EQ(one("SELECT is_current FROM asset_locations WHERE asset_id = 'asset-old'"), "1");
  // The summary's errors: what the catalogue counts plus this pass's two.
  auto counted = catalogue::load_indexing_summary(conn(), "Recent projects first");
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(state.indexing_summary.errors, counted->errors + 2);
  EXPECT_EQ(payloads(), std::vector<std::string>{progress_json(1, 1, "library-fine")});
}

TEST_F(FolderScanTest, FileLimitTruncatesAndLeavesTheRestMissing) {
  const fs::path root = roots() / "lib";
  for (int i = 0; i < 4; ++i) write_file(root / ("f" + std::to_string(i) + ".jpg"), "x");
  const SourceFolder library = add_library("library-a", root);

  LibraryState state = scan_ok({library}, /*limit=*/4);
  EXPECT_EQ(state.source_folders[0].size_label, "4 files");
  EXPECT_EQ(one("SELECT count(*) FROM assets WHERE status = 'discovered'"), "4");

  state = scan_ok({library}, /*limit=*/3);
  EXPECT_EQ(state.source_folders[0].size_label, "3+ files");
  EXPECT_EQ(state.source_folders[0].discovered, 3u);
  EXPECT_EQ(state.source_folders[0].status, "ready");
  EXPECT_EQ(job("library-a"), "completed|NULL");
  EXPECT_EQ(one("SELECT count(*) FROM assets WHERE status = 'discovered'"), "3");
  EXPECT_EQ(one("SELECT count(*) FROM assets WHERE status = 'missing'"), "1");
}

TEST_F(FolderScanTest, ProgressEvery250FilesAndOncePerLibrary) {
  for (int i = 0; i < 501; ++i) write_file(roots() / "big" / ("f" + std::to_string(i) + ".jpg"), "");
  write_file(roots() / "small" / "a.jpg", "");
  write_file(roots() / "small" / "b.jpg", "");
  const SourceFolder big = add_library("library-big", roots() / "big");
  const SourceFolder small = add_library("library-small", roots() / "small");
  const LibraryState state = scan_ok({big, small});
  EXPECT_EQ(payloads(), (std::vector<std::string>{
                            progress_json(250, 250, "library-big"),
                            progress_json(500, 500, "library-big"),
                            progress_json(501, 501, "library-big"),
                            progress_json(2, 503, "library-small"),
                        }));
  EXPECT_EQ(state.indexing_summary.discovered, 503u);
}

TEST_F(FolderScanTest, CatalogueFailureUndoesTheLibraryAndEndsThePass) {
  write_file(roots() / "a" / "a.jpg", "a");
  write_file(roots() / "b" / "new.jpg", "b");
  write_file(roots() / "c" / "c.jpg", "c");
  const SourceFolder a = add_library("library-a", roots() / "a");
  const SourceFolder b = add_library("library-b", roots() / "b");
  const SourceFolder c = add_library("library-c", roots() / "c");
  qv::testing::insert_indexed_asset(conn(), {.id = "asset-b-old", .file_name = "old.jpg"}, "library-b",
                                    (roots() / "b" / "old.jpg").string());
  qv::testing::exec_ok(conn(),
                       "CREATE TRIGGER refuse_b BEFORE INSERT ON asset_locations WHEN NEW.library_id = 'library-b'"
                       " BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");

  auto scanned = scan({a, b, c});
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error(), "refused by test");
  EXPECT_EQ(job("library-a"), "completed|NULL");
  EXPECT_EQ(job("library-b"), "running|NULL");
  EXPECT_EQ(job("library-c"), "queued|NULL");
  EXPECT_EQ(one("SELECT count(*) FROM asset_locations WHERE library_id = 'library-a'"), "1");
  // Nothing of library b's pass remains: its old location is still current
  // and its old asset not missing.
  EXPECT_EQ(rows("SELECT asset_id, is_current FROM asset_locations WHERE library_id = 'library-b'"),
            std::vector<std::string>{"asset-b-old|1"});
  EXPECT_EQ(one("SELECT status FROM assets WHERE id = 'asset-b-old'"), "discovered");
  EXPECT_EQ(one("SELECT count(*) FROM asset_locations WHERE library_id = 'library-c'"), "0");
}

// A rescan that finds every file as recorded must not rewrite the library:
// each asset's and location's seen time orders several indexes, and
// rewriting them for every file made a rescan of an unchanged library write
// about as much as the catalogue holds. Rows are compared whole (seen times
// set far back first, so a rewrite in the same second still shows), and a
// reader holding its snapshot from before the rescan keeps every page the
// rescan writes in the log, where the log's frame count tells them.
TEST_F(FolderScanTest, ARescanOfAnUnchangedLibraryWritesNoRowAndAlmostNoPage) {
  const fs::path root = roots() / "lib";
  constexpr int kFiles = 1500;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = root / ("room-" + std::to_string(i % 5)) / ("photo-" + std::to_string(i) + ".jpg");
    write_file(file, std::string(static_cast<std::size_t>(1 + i % 40), 'x'));
    set_mtime(file, 1'600'000'000 + i);
  }
  write_file(root / "moved.png", "moved");
  write_file(root / "gone.png", "gone");
  const SourceFolder library = add_library("library-a", root);
  scan_ok({library});
  // A history a real library has: a location no longer current (a moved
  // file) and a missing asset.
  fs::rename(root / "moved.png", root / "room-0" / "moved.png");
  fs::remove(root / "gone.png");
  scan_ok({library});
  ASSERT_EQ(one("SELECT count(*) FROM asset_locations WHERE is_current = 0"), "2");
  ASSERT_EQ(one("SELECT count(*) FROM assets WHERE status = 'missing'"), "1");
  qv::testing::exec_ok(conn(), "UPDATE assets SET last_seen_at = '2001-01-01 00:00:00';"
                               "UPDATE asset_locations SET last_seen_at = '2001-01-01 00:00:00'");
  auto snapshot = [&] {
    std::vector<std::string> all;
    // A missing asset is marked missing again, with a new seen time, by
    // every scan of its library; the rest must stay as it was.
    for (const char* sql : {"SELECT * FROM assets WHERE status <> 'missing' ORDER BY id",
                            "SELECT * FROM asset_locations ORDER BY id",
                            "SELECT rowid, * FROM asset_search ORDER BY rowid",
                            "SELECT m.* FROM asset_search_rowids m JOIN assets a ON a.id = m.asset_id"
                            " WHERE a.status <> 'missing' ORDER BY fts_rowid"}) {
      for (std::string& row : rows(sql)) all.push_back(std::move(row));
    }
    return all;
  };
  const std::vector<std::string> before = snapshot();
  ASSERT_EQ(one("SELECT count(*) FROM asset_search"), std::to_string(kFiles + 2));
  qv::testing::exec_ok(conn(), "PRAGMA wal_checkpoint(TRUNCATE)");
  catalogue::Connection reader = catalogue().connect();
  qv::testing::exec_ok(reader, "BEGIN");
  ASSERT_EQ(qv::testing::dump_rows(reader, "SELECT count(*) FROM assets"), std::vector<std::string>{std::to_string(kFiles + 2)});

  std::vector<std::string> statements;
  LibraryState state;
  {
    qv::testing::StatementRecorder recorder;
    state = scan_ok({library});
    statements = recorder.statements();
  }

  ASSERT_EQ(state.source_folders.size(), 1u);
  EXPECT_EQ(state.source_folders[0].discovered, static_cast<std::uint64_t>(kFiles + 1));
  // A file found as recorded is not even held for the batch's upserts.
  for (const std::string& sql : statements) {
    for (const char* write : {"INSERT INTO temp.scan_file_batch", "INSERT INTO assets", "INSERT INTO asset_locations"}) {
      EXPECT_EQ(sql.find(write), std::string::npos) << sql;
    }
  }
  qv::testing::exec_ok(reader, "COMMIT");
  const std::vector<std::string> after = snapshot();
  EXPECT_EQ(after.size(), before.size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
    if (before[i] != after[i] && ++changed <= 3) ADD_FAILURE() << "rewritten: " << before[i] << "\n now: " << after[i];
  }
  EXPECT_EQ(changed, 0u);
  // The job's two status updates and what little the scan's bookkeeping
  // touches; rewriting the assets alone took some hundred pages here.
  const std::vector<std::string> log = qv::testing::dump_rows(conn(), "PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_EQ(log.size(), 1u);
  const int frames = std::stoi(log[0].substr(log[0].find('|') + 1));
  EXPECT_LE(frames, 24) << log[0];
  EXPECT_EQ(job("library-a"), "completed|NULL");
}

// A file found as recorded writes nothing only when its location row is the
// one its path names: a relocated library's rows keep their old ids (the
// relocation moves paths, not ids), and a rescan records each such file at
// its own location id, as it did before it skipped anything.
TEST_F(FolderScanTest, AFileAtALocationRowOfAnotherIdIsRecordedAtItsOwnId) {
  const fs::path root = roots() / "lib";
  write_file(root / "a.jpg", "a");
  write_file(root / "b.jpg", "b");
  const SourceFolder library = add_library("library-a", root);
  scan_ok({library});
  const std::string a_path = (root / "a.jpg").string();
  qv::testing::exec_ok(conn(), "UPDATE asset_locations SET id = 'location-kept' WHERE path = '" + a_path + "'");

  scan_ok({library});
  EXPECT_EQ(rows("SELECT id || '|' || is_current FROM asset_locations WHERE path = '" + a_path + "' ORDER BY id"),
            (std::vector<std::string>{make_location_id("library-a", a_path) + "|1", "location-kept|0"}));
  EXPECT_EQ(asset_of(a_path), make_asset_id("library-a", "a.jpg"));
}

// Between the pieces of a library's writes the scan leaves the lock free
// only while another writer waits for it: pausing after every piece made a
// long scan on a quiet catalogue wait about as long as it wrote. A writer
// that starts waiting while the scan writes still gets in between pieces.
TEST_F(FolderScanTest, TheScanPausesBetweenPiecesOnlyWhileAWriterWaitsAndThatWriterGetsIn) {
  const fs::path root = roots() / "lib";
  constexpr int kFiles = 120;
  for (int i = 0; i < kFiles; ++i) write_file(root / ("f" + std::to_string(i) + ".jpg"), std::string(i + 1, 'x'));
  const SourceFolder library = add_library("library-a", root);
  std::atomic<int> pieces{0};
  int pauses = 0;
  ScanContext context{catalogue().sqlite_path(), *events(), control_};
  context.piece_budget = std::chrono::milliseconds(0);  // one file per piece
  context.quiet_pause_every = std::chrono::hours(1);     // only waiters seen in this process count
  context.on_paused = [&](std::chrono::steady_clock::duration) { ++pauses; };
  context.on_write_held = [&](std::chrono::steady_clock::duration) { ++pieces; };

  ASSERT_TRUE(scan_libraries(context, {library}, "Recent projects first").ok());
  EXPECT_EQ(pieces.load(), kFiles + 1);  // one per file and the bookkeeping
  EXPECT_EQ(pauses, 0);

  // After a few chosen pieces of the next scan, another writer finds the
  // lock taken by a third connection and sleeps in its busy wait; once it is
  // seen asleep, the scan's clock is held at that moment and the third
  // connection lets go. So the scan, however late it runs on, decides while
  // that writer is asleep, and must pause; the pause is where the writer
  // gets in (the scan goes on once the writer has committed or given up).
  for (int i = 0; i < kFiles; ++i) write_file(root / ("f" + std::to_string(i) + ".jpg"), std::string(i + 2, 'y'));
  struct OtherWriter {
    int after_piece = 0;
    std::string key;
    std::thread thread;
    Status written;
    std::atomic<bool> done{false};
    std::atomic<int> pieces_before{-1};
  };
  const std::vector<int> waits_after_pieces = {1, kFiles / 2, kFiles};
  std::vector<std::unique_ptr<OtherWriter>> writers;
  std::optional<std::chrono::steady_clock::time_point> held_at;
  context.now = [&] { return held_at.value_or(std::chrono::steady_clock::now()); };
  pieces = 0;
  context.on_write_held = [&](std::chrono::steady_clock::duration) {
    ++pieces;
    if (std::find(waits_after_pieces.begin(), waits_after_pieces.end(), pieces.load()) == waits_after_pieces.end()) {
      return;
    }
    OtherWriter& writer = *writers.emplace_back(std::make_unique<OtherWriter>());
    writer.after_piece = pieces.load();
    writer.key = "other writer " + std::to_string(writers.size());
    catalogue::Connection holder = catalogue().connect();
    qv::testing::exec_ok(holder, "BEGIN IMMEDIATE");
    writer.thread = std::thread([&] {
      {
        catalogue::Connection own = catalogue().connect();
        writer.written = catalogue::execute_batch(own,
                                                  "BEGIN IMMEDIATE; INSERT INTO settings (key, value, updated_at)"
                                                  " VALUES ('" + writer.key + "', 'in', datetime('now')); COMMIT");
        writer.pieces_before = pieces.load();
      }  // closing may write as well
      writer.done = true;
    });
    EXPECT_TRUE(qv::testing::wait_until([&] {
      const auto now = std::chrono::steady_clock::now();
      if (catalogue::lock_waiters_wake_at() <= now) return false;
      held_at = now;
      return true;
    }));
    qv::testing::exec_ok(holder, "COMMIT");
  };
  context.on_paused = [&](std::chrono::steady_clock::duration) {
    ++pauses;
    held_at.reset();
    if (!writers.empty()) {
      EXPECT_TRUE(qv::testing::wait_until([&] { return writers.back()->done.load(); }));
    }
  };
  pauses = 0;
  const auto scanned = scan_libraries(context, {library}, "Recent projects first");
  for (auto& writer : writers) writer->thread.join();
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  ASSERT_EQ(writers.size(), waits_after_pieces.size());
  EXPECT_EQ(pauses, static_cast<int>(writers.size()));
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer->key);
    EXPECT_TRUE(writer->written.ok()) << writer->written.error();
    // In before the scan's next piece.
    EXPECT_EQ(writer->pieces_before.load(), writer->after_piece);
    EXPECT_EQ(one("SELECT value FROM settings WHERE key = '" + writer->key + "'"), "in");
  }
}

// A piece's commit does not wait for the disk: with one file per piece, a
// scan whose every commit synced the log synced once per piece. Counted from
// the first piece's commit to the last one's (the job's status and the
// statistics have connections of their own, and the scan's end checkpoints).
TEST_F(FolderScanTest, ThePiecesOfAScanCommitWithoutWaitingForTheDisk) {
  const fs::path root = roots() / "lib";
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) write_file(root / ("f" + std::to_string(i) + ".jpg"), std::string(i + 1, 'x'));
  const SourceFolder library = add_library("library-a", root);
  const std::string synchronous_before = one("PRAGMA synchronous");

  SyncCounter counter(catalogue().sqlite_path().string());
  ASSERT_TRUE(counter.registered());
  int pieces = 0;
  int syncs_at_first_piece = 0;
  int syncs_at_last_piece = 0;
  ScanContext context{catalogue().sqlite_path(), *events(), control_};
  context.piece_budget = std::chrono::milliseconds(0);  // one file per piece
  context.quiet_pause_every = std::chrono::hours(1);
  context.on_write_held = [&](std::chrono::steady_clock::duration) {
    if (++pieces == 1) syncs_at_first_piece = counter.syncs();
    syncs_at_last_piece = counter.syncs();
  };
  auto scanned = scan_libraries(context, {library}, "Recent projects first");
  ASSERT_TRUE(scanned.ok()) << scanned.error();

  EXPECT_EQ(pieces, kFiles + 1);
  // At most one checkpoint (the log and the catalogue) in between.
  EXPECT_LE(syncs_at_last_piece - syncs_at_first_piece, 2);
  EXPECT_EQ(one("SELECT count(*) FROM asset_search"), std::to_string(kFiles));
  // The settings were the scan connection's own: others keep theirs.
  EXPECT_EQ(one("PRAGMA synchronous"), synchronous_before);
}

// However long a piece may go on recording, it records at most 1,024 files:
// writing them is most of its hold on the write lock, and the recording time
// alone does not show that. Counted after each committed piece.
TEST_F(FolderScanTest, APieceHoldsAtMostItsFileCapWhateverItsTimeBudget) {
  const fs::path root = roots() / "lib";
  constexpr std::uint64_t kFiles = 2100;
  for (std::uint64_t i = 0; i < kFiles; ++i) write_file(root / ("f" + std::to_string(i) + ".jpg"), "");
  const SourceFolder library = add_library("library-a", root);
  std::vector<std::uint64_t> located;  // the library's locations after each piece
  ScanContext context{catalogue().sqlite_path(), *events(), control_};
  context.piece_budget = std::chrono::hours(1);
  context.quiet_pause_every = std::chrono::hours(1);
  context.on_write_held = [&](std::chrono::steady_clock::duration) {
    located.push_back(std::stoull(one("SELECT count(*) FROM asset_locations WHERE library_id = 'library-a'")));
  };
  auto scanned = scan_libraries(context, {library}, "Recent projects first");
  ASSERT_TRUE(scanned.ok()) << scanned.error();

  ASSERT_FALSE(located.empty());
  EXPECT_EQ(located.back(), kFiles);
  std::uint64_t before = 0;
  std::size_t pieces_with_files = 0;
  for (std::uint64_t after : located) {
    EXPECT_LE(after - before, 1024u);
    pieces_with_files += after > before ? 1 : 0;
    before = after;
  }
  EXPECT_GE(pieces_with_files, 3u);
}

// The fault this guards against: a scan that kept the catalogue's write lock
// for its whole walk made every other writer fail with "database is locked"
// while it ran or sat paused.
TEST_F(FolderScanTest, OtherWritersCommitWhileTheWalkIsPausedAndTheWalkContinues) {
  for (int i = 0; i < 600; ++i) write_file(roots() / "lib" / ("f" + std::to_string(i) + ".jpg"), "");
  const SourceFolder library = add_library("library-a", roots() / "lib");
  qv::testing::insert_visible_asset(conn(), "library-other", "asset-other", "/other/a.jpg");
  const std::uint64_t run = control_.begin_run().value().value();
  PausingSink sink(*events(), control_);

  std::thread pass([&] {
    auto scanned = scan({library}, kScanFileLimit, &sink);
    EXPECT_TRUE(scanned.ok()) << scanned.error();
  });
  ASSERT_TRUE(qv::testing::wait_until([&] { return control_.snapshot().value().waiters == 1; }));
  EXPECT_EQ(payloads(), std::vector<std::string>{progress_json(250, 250, "library-a")});

  // Another writer (a thumbnail batch) commits at once, and so does a status
  // change of the running job.
  std::vector<ReadyThumbnail> ready{{"asset-other", "/thumbs/asset-other.jpg", 320, 240}};
  std::vector<FailedThumbnail> failed;
  auto stored = store_thumbnail_results(catalogue().sqlite_path(), ready, failed);
  EXPECT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(catalogue::pause_scan_jobs(catalogue().sqlite_path()).value(), 1u);
  EXPECT_EQ(catalogue::resume_scan_jobs(catalogue().sqlite_path()).value(), 1u);

  ASSERT_TRUE(control_.resume().value());
  pass.join();
  EXPECT_TRUE(control_.finish_run(run).ok());
  EXPECT_EQ(one("SELECT status FROM thumbnails WHERE asset_id = 'asset-other'"), "ready");
  EXPECT_EQ(one("SELECT count(*) FROM asset_locations WHERE library_id = 'library-a' AND is_current = 1"), "600");
  // The counts go on from where the pause stopped them.
  EXPECT_EQ(payloads(), (std::vector<std::string>{
                            progress_json(250, 250, "library-a"),
                            progress_json(500, 500, "library-a"),
                            progress_json(600, 600, "library-a"),
                        }));
}

// The scan runs in a child process for which the locked root is really
// unreadable (as root it first drops to another user, so the catalogue is
// opened up for that user to write).
TEST_F(FolderScanTest, RootThatCannotBeListedIsOneReadErrorAndItsAssetsGoMissing) {
  const fs::path root = roots() / "locked";
  write_file(root / "a.jpg", "x");
  const SourceFolder library = add_library("library-a", root);
  scan_ok({library});
  ASSERT_EQ(one("SELECT count(*) FROM assets WHERE status = 'discovered'"), "1");
  ASSERT_TRUE(catalogue::queue_library_scans(catalogue().sqlite_path(), {library}).ok());

  for (const fs::path& top : {catalogue().dir(), roots()}) {
    fs::permissions(top, fs::perms::all);
    for (const auto& entry : fs::recursive_directory_iterator(top)) fs::permissions(entry.path(), fs::perms::all);
  }
  fs::permissions(root, fs::perms::none);
  const int result = qv::testing::run_where_unreadable(root, [&] {
    auto state = scan({library});
    if (!state.ok()) return 3;
    const SourceFolder& folder = state->source_folders.at(0);
    return folder.status == "error" && folder.discovered == 0 && folder.size_label == "0 files" ? 0 : 4;
  });
  if (result == qv::testing::kPermissionNotEnforced) GTEST_SKIP() << "a folder's read permission cannot be taken away here";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(job("library-a"), "error|scan completed with read errors");
  EXPECT_EQ(rows("SELECT path, error_kind, message FROM error_items WHERE library_id = 'library-a'"),
            std::vector<std::string>{root.string() + "|read_error|1 entries could not be read"});
  EXPECT_EQ(one("SELECT status FROM assets"), "missing");
}

// Two names differing only in bytes that are not UTF-8 once became one
// shared replacement-character path that no thumbnail could open.
TEST_F(FolderScanTest, NamesThatAreNotUtf8AreOneErrorItemPerFolderAndNoAsset) {
  const fs::path root = roots() / "odd";
  write_file(root / "a\xff.jpg", "x");
  write_file(root / "a\xfe.jpg", "xy");
  write_file(root / "good.jpg", "x");
  const SourceFolder library = add_library("library-a", root);
  const LibraryState state = scan_ok({library});

  EXPECT_EQ(rows("SELECT path FROM asset_locations"), std::vector<std::string>{(root / "good.jpg").string()});
  EXPECT_EQ(one("SELECT count(*) FROM assets WHERE file_name LIKE '%\xEF\xBF\xBD%'"), "0");
  const std::string message =
      "2 names in the folder " + root.string() + " are not valid UTF-8; such files and folders are skipped";
  EXPECT_EQ(rows("SELECT path, stage, error_kind, message, status FROM error_items"),
            std::vector<std::string>{root.string() + "|scan|invalid_name|" + message + "|open"});
  ASSERT_EQ(state.source_folders.size(), 1u);
  EXPECT_EQ(state.source_folders[0].discovered, 1u);
  EXPECT_EQ(state.source_folders[0].status, "error");
  EXPECT_EQ(job("library-a"), "error|scan skipped names that are not valid UTF-8");
  EXPECT_EQ(state.indexing_summary.discovered, 1u);
  EXPECT_EQ(state.indexing_summary.errors, 2u);  // the item and the scan job in error, as for read errors

  // A rescan keeps the one item; renaming the files resolves it.
  scan_ok({library});
  EXPECT_EQ(one("SELECT count(*) || '|' || max(attempts) FROM error_items WHERE status = 'open'"), "1|2");
  fs::rename(root / "a\xff.jpg", root / "a1.jpg");
  fs::rename(root / "a\xfe.jpg", root / "a2.jpg");
  scan_ok({library});
  EXPECT_EQ(one("SELECT count(*) FROM error_items WHERE status = 'open'"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM asset_locations WHERE is_current = 1"), "3");
  EXPECT_EQ(job("library-a"), "completed|NULL");
}

// A chain of folders below `top` whose full path passes PATH_MAX, made one
// step at a time relative to the folder above (a path that long cannot be
// named whole). Returns the names of the steps.
std::vector<std::string> make_deep_chain(const fs::path& top, const std::string& picture) {
  std::vector<std::string> steps;
  std::size_t length = top.string().size();
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  for (int i = 0; length < PATH_MAX + 300; ++i) {
    steps.push_back(std::string(200, static_cast<char>('a' + i % 26)));
    length += 1 + steps.back().size();
    EXPECT_EQ(::mkdirat(fd, steps.back().c_str(), 0755), 0);
    const int next = ::openat(fd, steps.back().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(next, 0);
    const int file = ::openat(next, picture.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(file, 0);
    ::close(file);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
  return steps;
}

// The temporary folder's own clean-up names paths whole, so the chain goes first.
void remove_deep_chain(const fs::path& top, const std::vector<std::string>& steps, const std::string& picture) {
  std::vector<int> fds{::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (const std::string& step : steps) fds.push_back(::openat(fds.back(), step.c_str(), O_RDONLY | O_DIRECTORY));
  for (std::size_t i = steps.size(); i > 0; --i) {
    ::unlinkat(fds[i], picture.c_str(), 0);
    ::close(fds[i]);
    ::unlinkat(fds[i - 1], steps[i - 1].c_str(), AT_REMOVEDIR);
  }
  ::close(fds[0]);
}

TEST_F(FolderScanTest, AFolderTooDeepToOpenIsAnErrorItemNamingItAndTheShallowerFilesAreScanned) {
  const fs::path root = roots() / "deep";
  fs::create_directories(root);
  const std::vector<std::string> steps = make_deep_chain(root, "p.jpg");
  const SourceFolder library = add_library("library-a", root);
  const LibraryState state = scan_ok({library});

  // The first folder whose path is too long, and nothing below it.
  std::string too_deep = root.string();
  std::size_t reachable = 0;
  for (const std::string& step : steps) {
    too_deep += "/" + step;
    if (too_deep.size() >= PATH_MAX) break;
    ++reachable;
  }
  ASSERT_LT(reachable, steps.size());
  EXPECT_EQ(one("SELECT count(*) FROM asset_locations WHERE is_current = 1"), std::to_string(reachable));
  EXPECT_EQ(rows("SELECT path, error_kind, message FROM error_items"),
            std::vector<std::string>{too_deep + "|folder_too_deep|" + catalogue::kFolderTooDeepMessage});
  ASSERT_EQ(state.source_folders.size(), 1u);
  EXPECT_EQ(state.source_folders[0].status, "error");
  EXPECT_EQ(job("library-a"), "error|scan skipped folders nested too deep");
  remove_deep_chain(root, steps, "p.jpg");
}

// A library of one file scanned first leaves no statistics: taken from a
// catalogue of one asset they made the next library's first scan pass over
// every asset for each file. A library long enough to describe the catalogue
// leaves them.
TEST_F(FolderScanTest, OnlyALibraryOfManyFilesLeavesStatisticsBehindItsScan) {
  auto statistics = [&](const std::string& index) {
    if (one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'") == "0") return std::string("none");
    return one("SELECT stat FROM sqlite_stat1 WHERE idx = '" + index + "'");
  };
  write_file(roots() / "one" / "only.jpg", "only");
  scan_ok({add_library("one", roots() / "one")});
  EXPECT_EQ(statistics("assets_content_lookup"), "none");

  const fs::path many = roots() / "many";
  for (std::uint64_t i = 0; i < catalogue::kStatisticsMinRows; ++i) {
    write_file(many / ("p" + std::to_string(i) + ".jpg"), std::to_string(i));
  }
  scan_ok({add_library("many", many)});
  // Sampled (the analysis limit), so near the thousand rows, not at them.
  const std::string sampled = statistics("assets_content_lookup");
  ASSERT_NE(sampled, "none");
  EXPECT_GE(std::strtoull(sampled.c_str(), nullptr, 10), 500u) << sampled;
}

// The statistics of planner_statistics.h said to come from a one-file
// catalogue are what the analysis of a catalogue holding one scanned file
// stores, table by table.
TEST_F(FolderScanTest, TheSmallCatalogueStatisticsAreThoseOfOneScannedFile) {
  write_file(roots() / "one" / "only.jpg", "only");
  scan_ok({add_library("one", roots() / "one")});
  qv::testing::exec_ok(conn(), "PRAGMA analysis_limit = " + std::to_string(catalogue::kCloseAnalysisLimit) +
                                   "; ANALYZE;");
  std::set<std::string> tables;
  std::vector<std::string> expected;
  for (const qv::testing::StatisticsRow& row : qv::testing::kSmallCatalogueStatistics) {
    tables.insert(row.table);
    expected.push_back(std::string(row.table) + "|" + row.index + "|" + row.stat);
  }
  std::vector<std::string> stored;
  for (std::string& row : rows("SELECT tbl, idx, stat FROM sqlite_stat1 ORDER BY tbl, idx")) {
    if (tables.count(row.substr(0, row.find('|'))) > 0) stored.push_back(std::move(row));
  }
  EXPECT_EQ(stored, expected);
}

// Every statement of a first scan and of a rescan (unchanged, changed and
// moved files), planned under every kind of statistics a catalogue may hold:
// those run once per file must find their rows by a selective key, and none
// may search a low-selectivity index prefix once per row of another table.
// A statement counts as run per file when it ran once for each file of the
// pass (nine new files, then three files of each kind); the rest run once per
// scan or per batch. The watcher's rescans run the same scan, and like the
// scan pass leave the counters to the summary, whose plans are tested with it.
TEST_F(FolderScanTest, EveryStatementOfAScanHasALinearPlanWhateverTheStatistics) {
  constexpr int kFiles = 9;
  constexpr int kOfEachKind = 3;
  const fs::path root = roots() / "lib";
  for (int i = 0; i < kFiles; ++i) write_file(root / ("p" + std::to_string(i) + ".jpg"), std::string(i + 1, 'x'));
  const SourceFolder library = add_library("L", root);
  std::vector<std::string> per_file;
  std::vector<std::string> per_call;
  ScanContext context{catalogue().sqlite_path(), *events(), control_};
  context.read_counters = false;
  auto scan_library = [&] { EXPECT_TRUE(scan_libraries(context, {library}, "Recent projects first").ok()); };
  auto record = [&](int files_per_path, const std::function<void()>& pass) {
    qv::testing::StatementRecorder recorder;
    pass();
    qv::testing::split_by_runs(recorder, files_per_path, per_file, per_call);
  };
  record(kFiles, scan_library);
  record(kOfEachKind, [&] {
    fs::create_directories(root / "sub");
    for (int i = 0; i < kOfEachKind; ++i) {
      write_file(root / ("p" + std::to_string(i) + ".jpg"), "changed content " + std::to_string(i));
      const std::string moved = "p" + std::to_string(kOfEachKind + i) + ".jpg";
      fs::rename(root / moved, root / "sub" / moved);
    }
    scan_library();
  });
  // The look-ups, and what a changed file's rows lose, are among them.
  for (const char* part : {"l.path = ?2", "a.partial_hash = ?2", "DELETE FROM thumbnails WHERE asset_id = ?1",
                           "DELETE FROM embeddings WHERE asset_id = ?1", "DELETE FROM index_jobs",
                           "INSERT INTO asset_search "}) {
    EXPECT_TRUE(qv::testing::any_holds(per_file, part)) << part;
  }
  qv::testing::expect_linear_plans_under_every_statistics(catalogue(), per_file, per_call,
                                                          [](catalogue::Connection& planned) {
                                                            ASSERT_TRUE(ScanWriteBatch::prepare(planned).ok());
                                                          });
}

}  // namespace
}  // namespace qv::indexing
