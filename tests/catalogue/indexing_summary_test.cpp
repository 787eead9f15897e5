// load_indexing_summary: the eight counts and the pending/errors arithmetic.
#include "catalogue/indexing_summary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/embedding_records.h"
#include "catalogue/error_items.h"
#include "catalogue_test_support.h"

namespace qv::catalogue {
namespace {

using qv::testing::exec_ok;
using qv::testing::FreshCatalogue;
using qv::testing::insert_asset;
using qv::testing::insert_embedding;
using qv::testing::insert_job;
using qv::testing::insert_library;
using qv::testing::insert_location;
using qv::testing::insert_thumbnail;

// The counters as one line, for compact expectations.
std::string counters(const IndexingSummary& s) {
  return "discovered=" + std::to_string(s.discovered) + " thumbnails=" + std::to_string(s.thumbnails) +
         " indexed=" + std::to_string(s.indexed) + " pending=" + std::to_string(s.pending) +
         " errors=" + std::to_string(s.errors);
}

class IndexingSummaryTest : public qv::testing::LibrariesTest {
 protected:
  std::string summary() {
    auto loaded = load_indexing_summary(conn_, "Balanced");
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    return loaded.ok() ? counters(*loaded) : loaded.error();
  }
};

TEST_F(IndexingSummaryTest, AnEmptyCatalogueCountsNothing) {
  auto loaded = load_indexing_summary(conn_, "Materials first");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  IndexingSummary expected;
  expected.priority_strategy = "Materials first";
  EXPECT_EQ(*loaded, expected);
  EXPECT_EQ(counters(*loaded), "discovered=0 thumbnails=0 indexed=0 pending=0 errors=0");
  EXPECT_FALSE(loaded->is_paused);
}

TEST_F(IndexingSummaryTest, PendingSubtractsIndexedAndUnresolvableWithoutGoingNegative) {
  struct Case {
    int discovered, indexed, unresolvable;
    std::string expected;
  };
  const Case cases[] = {
      {10, 4, 3, "discovered=10 thumbnails=0 indexed=4 pending=3 errors=3"},
      {10, 8, 2, "discovered=10 thumbnails=0 indexed=8 pending=0 errors=2"},
      {10, 0, 0, "discovered=10 thumbnails=0 indexed=0 pending=10 errors=0"},
  };
  for (const Case& c : cases) {
    FreshCatalogue catalogue;
    Connection conn = catalogue.connect();
    insert_library(conn, {.id = "lib"});
    for (int i = 0; i < c.discovered; ++i) {
      const std::string id = "asset-" + std::to_string(i);
      insert_asset(conn, {.id = id, .file_name = id + ".jpg", .file_size = 1});
      insert_location(conn, id, "lib", "/lib/" + id);
      if (i < c.indexed) insert_embedding(conn, {.asset_id = id});
      if (i >= c.indexed && i < c.indexed + c.unresolvable) {
        insert_job(conn, {.id = "job-" + id, .asset_id = id, .status = "error", .attempts = 1});
      }
    }
    auto loaded = load_indexing_summary(conn, "Balanced");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(counters(*loaded), c.expected);
  }
}

TEST_F(IndexingSummaryTest, JobStatesCountAsUnresolvableAndAsErrorsByTheirOwnRules) {
  struct Case {
    std::string status;
    std::int64_t attempts;
    bool other_profile_ready;
    std::string expected;
  };
  const Case cases[] = {
      // ignored: not pending, not an error
      {"ignored", 0, false, "discovered=1 thumbnails=0 indexed=0 pending=0 errors=0"},
      // queued with its tries used up: both
      {"queued", 3, false, "discovered=1 thumbnails=0 indexed=0 pending=0 errors=1"},
      {"error", 1, false, "discovered=1 thumbnails=0 indexed=0 pending=0 errors=1"},
      {"ignored", 3, false, "discovered=1 thumbnails=0 indexed=0 pending=0 errors=0"},
      {"queued", 2, false, "discovered=1 thumbnails=0 indexed=0 pending=1 errors=0"},
      {"completed", 1, false, "discovered=1 thumbnails=0 indexed=0 pending=1 errors=0"},
      // a ready embedding of any profile makes the asset indexed
      {"error", 3, true, "discovered=1 thumbnails=0 indexed=1 pending=0 errors=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + std::to_string(c.attempts));
    FreshCatalogue catalogue;
    Connection conn = catalogue.connect();
    insert_library(conn, {.id = "lib"});
    insert_asset(conn, {.id = "a", .file_name = "a.jpg", .file_size = 1});
    insert_location(conn, "a", "lib", "/lib/a.jpg");
    insert_job(conn, {.id = "job-a", .asset_id = "a", .status = c.status, .attempts = c.attempts});
    if (c.other_profile_ready) insert_embedding(conn, {.asset_id = "a", .profile_id = "nomic_v15"});
    auto loaded = load_indexing_summary(conn, "Balanced");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(counters(*loaded), c.expected);
  }
}

TEST_F(IndexingSummaryTest, DiscoveryThumbnailsAndOtherFailuresFollowLocations) {
  add_asset_in("plain");
  add_asset_in("removed-asset", "lib", "removed");  // discovered looks at locations only
  add_asset_in("twin");
  insert_location(conn_, "twin", "lib2", "/lib2/twin.jpg");
  add_asset_in("hidden", "paused");
  insert_thumbnail(conn_, "twin", "/t/twin.jpg");
  insert_thumbnail(conn_, "hidden", "/t/hidden.jpg");
  insert_thumbnail(conn_, "plain", "", "error");
  insert_thumbnail(conn_, "removed-asset", "", "error");
  // Failed jobs of other types: a scan job always counts; a job of an asset
  // counts once per current active location.
  insert_job(conn_, {.id = "scan-paused", .job_type = "scan_library", .profile_id = std::nullopt, .status = "error"});
  insert_job(conn_, {.id = "other-twin", .asset_id = "twin", .job_type = "thumbnail", .profile_id = std::nullopt,
                     .status = "error"});
  insert_job(conn_, {.id = "other-hidden", .asset_id = "hidden", .job_type = "thumbnail",
                     .profile_id = std::nullopt, .status = "error"});
  exec_ok(conn_,
          "INSERT INTO error_items (id, stage, error_kind, message, status, created_at, updated_at) VALUES"
          " ('e1', 'scan', 'io', 'm', 'open', '2024-01-01', '2024-01-01'),"
          " ('e2', 'scan', 'io', 'm', 'resolved', '2024-01-01', '2024-01-01')");
  // errors = 0 embeddings + (1 scan + 2 twin rows) + 2 thumbnails + 1 item
  EXPECT_EQ(summary(), "discovered=3 thumbnails=1 indexed=0 pending=3 errors=6");
}

// Each asset counts once however many locations, thumbnails or vectors it
// has; only current locations in active libraries count, and indexed and the
// job counts also need a listable status.
TEST_F(IndexingSummaryTest, EachCountTakesAnAssetOnceByItsLocationsAndStatus) {
  add_asset_in("twin");
  insert_location(conn_, "twin", "lib2", "/lib2/twin.jpg");
  insert_location(conn_, "twin", "lib", "/lib/old/twin.jpg", false);
  insert_thumbnail(conn_, "twin", "/t/twin.jpg");
  insert_embedding(conn_, {.asset_id = "twin"});
  insert_embedding(conn_, {.asset_id = "twin", .profile_id = "nomic_v15"});
  // Listed by discovered, hidden from indexed and from the job counts.
  for (const std::string status : {"removed", "missing", "deleted"}) {
    add_asset_in(status, "lib", status);
    insert_embedding(conn_, {.asset_id = status});
    insert_job(conn_, {.id = "job-" + status, .asset_id = status, .status = "error", .attempts = 3});
  }
  // A current location in a paused library and one in an active library.
  add_asset_in("straddling", "paused");
  insert_location(conn_, "straddling", "lib", "/lib/straddling.jpg");
  insert_thumbnail(conn_, "straddling", "/t/straddling.jpg");
  insert_embedding(conn_, {.asset_id = "straddling"});
  // No current location in an active library: counted nowhere.
  add_asset_in("paused-only", "paused");
  insert_asset(conn_, {.id = "gone-from-disk", .file_name = "gone.jpg", .file_size = 1});
  insert_location(conn_, "gone-from-disk", "lib", "/lib/gone.jpg", false);
  for (const std::string id : {"paused-only", "gone-from-disk"}) {
    insert_thumbnail(conn_, id, "/t/" + id + ".jpg");
    insert_embedding(conn_, {.asset_id = id});
    insert_job(conn_, {.id = "job-" + id, .asset_id = id, .status = "error", .attempts = 3});
  }
  // A thumbnail error and a failed job of a visible asset with two locations.
  add_asset_in("broken");
  insert_location(conn_, "broken", "lib2", "/lib2/broken.jpg");
  insert_thumbnail(conn_, "broken", "", "error");
  insert_job(conn_, {.id = "job-broken", .asset_id = "broken", .status = "error", .attempts = 1});
  insert_job(conn_, {.id = "job-broken-2", .asset_id = "broken", .profile_id = "nomic_v15", .status = "error"});
  // discovered: twin, straddling, removed, missing, deleted, broken;
  // pending 6 - 2 - 1; errors: broken's embedding jobs once + its thumbnail.
  EXPECT_EQ(summary(), "discovered=6 thumbnails=2 indexed=2 pending=3 errors=2");
}

// The error list is cut at 100 rows, so the number of assets needing
// attention comes with the counters: 240 failures of 180 assets read 180.
TEST_F(IndexingSummaryTest, ErrorAssetsCountEachFailedAssetOnceAndEachFailureWithoutAnAsset) {
  for (int i = 0; i < 180; ++i) {
    const std::string id = "a" + std::to_string(i);
    add_asset_in(id);
    // 60 fail at both stages, 60 at the thumbnail only, 60 at the embedding only.
    if (i < 120) insert_thumbnail(conn_, id, "", "error");
    if (i < 60 || i >= 120) insert_job(conn_, {.id = "job-" + id, .asset_id = id, .status = "error"});
  }
  auto loaded = load_indexing_summary(conn_, "Balanced");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->errors, 240u);
  EXPECT_EQ(loaded->error_assets, 180u);

  // A failed job of another type on an asset with two locations (two rows of
  // errors), an error item about an asset already counted, an unreadable
  // folder and a failed scan job (about no asset: one each), and failures
  // nobody sees (resolved, or of an asset only in a paused library).
  add_asset_in("twin");
  insert_location(conn_, "twin", "lib2", "/lib2/twin.jpg");
  insert_job(conn_, {.id = "other-twin", .asset_id = "twin", .job_type = "thumbnail", .profile_id = std::nullopt,
                     .status = "error"});
  insert_job(conn_, {.id = "scan-lib", .job_type = "scan_library", .profile_id = std::nullopt, .status = "error"});
  add_asset_in("hidden", "paused");
  insert_thumbnail(conn_, "hidden", "", "error");
  exec_ok(conn_,
          "INSERT INTO error_items (id, asset_id, stage, error_kind, message, status, created_at, updated_at) VALUES"
          " ('on-a0', 'a0', 'embedding', 'io', 'm', 'open', '2024-01-01', '2024-01-01'),"
          " ('folder', NULL, 'scan', 'folder_unreadable', 'm', 'open', '2024-01-01', '2024-01-01'),"
          " ('done', 'a1', 'scan', 'io', 'm', 'resolved', '2024-01-01', '2024-01-01')");
  loaded = load_indexing_summary(conn_, "Balanced");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->errors, 240u + 2 + 1 + 1 + 1);
  EXPECT_EQ(loaded->error_assets, 180u + 1 + 1 + 1);
}

TEST_F(IndexingSummaryTest, AFailingErrorItemCountReadsAsZeroButOtherFailuresEndTheCall) {
  add_asset_in("plain");
  insert_thumbnail(conn_, "plain", "", "error");
  exec_ok(conn_, "DROP TABLE error_items");
  EXPECT_EQ(summary(), "discovered=1 thumbnails=0 indexed=0 pending=1 errors=1");
  // The failures by asset need the same table: each failure counts alone.
  auto without_items = load_indexing_summary(conn_, "Balanced");
  ASSERT_TRUE(without_items.ok()) << without_items.error();
  EXPECT_EQ(without_items->error_assets, 1u);

  exec_ok(conn_, "DROP TABLE thumbnails");
  auto loaded = load_indexing_summary(conn_, "Balanced");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "no such table: thumbnails");
}

TEST_F(IndexingSummaryTest, AFailedReembedKeepsTheAssetIndexed) {
  add_asset_in("a");
  insert_embedding(conn_, {.asset_id = "a", .model_version = "v1"});
  insert_job(conn_, {.id = "embedding:a:siglip2_base:v1:image", .asset_id = "a", .status = "error", .attempts = 3,
                     .error = "Embedding timed out after 30 seconds."});
  EXPECT_EQ(summary(), "discovered=1 thumbnails=0 indexed=1 pending=0 errors=0");

  // The re-embed fails over the ready row: the row reads `error` but keeps its
  // vector, which search still finds.
  ASSERT_TRUE(record_embedding_error(catalogue_.sqlite_path(),
                                     {.key = {"a", "siglip2_base", "v1", "image"},
                                      .provider_id = "local_onnx",
                                      .model_name = "model",
                                      .message = "Embedding timed out after 30 seconds."})
                  .ok());
  EXPECT_EQ(summary(), "discovered=1 thumbnails=0 indexed=1 pending=0 errors=0");

  // A row first written as a failure carries no vector and does not count.
  add_asset_in("b");
  insert_embedding(conn_, {.asset_id = "b", .status = "error", .vector_store_id = ""});
  insert_job(conn_, {.id = "embedding:b:siglip2_base:v1:image", .asset_id = "b", .status = "error", .attempts = 1});
  EXPECT_EQ(summary(), "discovered=2 thumbnails=0 indexed=1 pending=0 errors=1");
}

}  // namespace
}  // namespace qv::catalogue
