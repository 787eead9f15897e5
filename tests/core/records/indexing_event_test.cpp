// The JSON text, type word and channel of every IndexingEvent variant.
#include "core/records/indexing_event.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv {
namespace {

// 2^64 - 1, written as 18446744073709551615. It shows that counters keep full unsigned 64-bit
// precision in the text.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Leaves reason, total_bytes and current_file unset, so a test that uses it unchanged expects null
// for all three. The byte and file counts are plain numbers, and files_completed stays 0 in the
// text and is not treated as absent.
ModelDownloadStatus downloading_status() {
  ModelDownloadStatus status;
  status.profile_id = "siglip2_base";
  status.status = "downloading";
  status.manifest_url = "https://h/m.json";
  status.model_assets_dir = "/m/siglip2_base";
  status.downloaded_bytes = 10;
  status.files_completed = 0;
  status.files_total = 5;
  return status;
}

TEST(IndexingEventJson, EveryVariantWritesTypeFirstThenItsKeysInOrder) {
  LibraryState state;
  // One folder with the differing counters 3 and 1, so a swap of discovered and indexed would show
  // in the text.
  state.source_folders = {{"lib-1", "Photos", "/p", "Saved", true, "indexing", 3, 1}};
  // Seven values for a record that writes eight keys. The last one, errorAssets, keeps its
  // default, which is why the expected text ends with "errorAssets":0.
  state.indexing_summary = {1, 2, 3, 4, 5, "Balanced", true};
  EmbeddingRunSummary summary{4, 2, 1, 1, "siglip2_base", "completed_with_errors", std::nullopt};

  struct Case {
    IndexingEvent event;
    // An empty view here stands for "no channel". The loop turns it into an expected nullopt.
    std::string_view channel;  // empty for the reserved variants
    const char* written;
  };
  // Some variants appear twice to cover both forms of a field: a default ScanCompletedEvent shows
  // the empty folder list and the default priority strategy, a default EmbeddingProgressEvent
  // shows a null profile, and the job error and route rows show an optional both absent and
  // present. The last five rows have no channel.
  const Case cases[] = {
      {ScanProgressEvent{12, kMax, "lib-1"}, kIndexingProgressChannel,
       R"({"type":"scan_progress","discovered":12,"totalDiscovered":18446744073709551615,"libraryId":"lib-1"})"},
      {ScanCompletedEvent{state}, kIndexingProgressChannel,
       R"({"type":"scan_completed","sourceFolders":[{"id":"lib-1","name":"Photos","path":"/p","sizeLabel":"Saved",)"
       R"("selected":true,"status":"indexing","discovered":3,"indexed":1}],"indexingSummary":{"discovered":1,)"
       R"("thumbnails":2,"indexed":3,"pending":4,"errors":5,"priorityStrategy":"Balanced","isPaused":true,)"
       R"("errorAssets":0}})"},
      {ScanCompletedEvent{}, kIndexingProgressChannel,
       R"({"type":"scan_completed","sourceFolders":[],"indexingSummary":{"discovered":0,"thumbnails":0,"indexed":0,)"
       R"("pending":0,"errors":0,"priorityStrategy":"Recent projects first","isPaused":false,"errorAssets":0}})"},
      {ScanStatusChangedEvent{"paused", true}, kIndexingProgressChannel,
       R"({"type":"scan_status_changed","status":"paused","isPaused":true})"},
      {ThumbnailProgressEvent{7, 0}, kIndexingProgressChannel,
       R"({"type":"thumbnail_progress","completed":7,"failed":0})"},
      {EmbeddingProgressEvent{5, 3, 1, 1, 40, "siglip2_base"}, kIndexingProgressChannel,
       R"({"type":"embedding_progress","attempted":5,"completed":3,"failed":1,"skipped":1,"searchable":40,)"
       R"("modelProfileId":"siglip2_base"})"},
      {EmbeddingProgressEvent{}, kIndexingProgressChannel,
       R"({"type":"embedding_progress","attempted":0,"completed":0,"failed":0,"skipped":0,"searchable":0,)"
       R"("modelProfileId":null})"},
      {EmbeddingCompletedEvent{summary}, kIndexingProgressChannel,
       R"({"type":"embedding_completed","summary":{"attempted":4,"completed":2,"failed":1,"skipped":1,)"
       R"("modelProfileId":"siglip2_base","status":"completed_with_errors","reason":null}})"},
      {EmbeddingStatusChangedEvent{"idle", false}, kIndexingProgressChannel,
       R"({"type":"embedding_status_changed","status":"idle","isPaused":false})"},
      {JobErrorEvent{"library-watch", std::nullopt, "watch failed: \"x\"\n"}, kIndexingErrorChannel,
       R"({"type":"job_error","jobId":"library-watch","assetId":null,"error":"watch failed: \"x\"\n"})"},
      {JobErrorEvent{"embedding:a:p:1:image", "a", "e"}, kIndexingErrorChannel,
       R"({"type":"job_error","jobId":"embedding:a:p:1:image","assetId":"a","error":"e"})"},
      {ModelDownloadProgressEvent{downloading_status()}, kModelsDownloadChannel,
       R"({"type":"model_download_progress","status":{"profileId":"siglip2_base","status":"downloading",)"
       R"("reason":null,"manifestUrl":"https://h/m.json","modelAssetsDir":"/m/siglip2_base","downloadedBytes":10,)"
       R"("totalBytes":null,"filesCompleted":0,"filesTotal":5,"currentFile":null}})"},
      {LibraryStatusChangedEvent{"lib-1", "missing"}, {},
       R"({"type":"library_status_changed","libraryId":"lib-1","status":"missing"})"},
      {ModelRouteChangedEvent{"default_text_search", "siglip2_base", std::nullopt}, {},
       R"({"type":"model_route_changed","scenario":"default_text_search","primaryProfileId":"siglip2_base",)"
       R"("fallbackProfileId":null})"},
      {ModelRouteChangedEvent{"s", "a", "b"}, {},
       R"({"type":"model_route_changed","scenario":"s","primaryProfileId":"a","fallbackProfileId":"b"})"},
      {ModelProviderStatusChangedEvent{"cuda", "unavailable"}, {},
       R"({"type":"model_provider_status_changed","providerId":"cuda","status":"unavailable"})"},
      {SearchStatusEvent{"q-1", "semantic"}, {}, R"({"type":"search_status","queryId":"q-1","stage":"semantic"})"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its expected text, since all rows share the same assertions.
    SCOPED_TRACE(c.written);
    EXPECT_EQ(event_json(c.event), c.written);
    if (c.channel.empty()) {
      // A variant without a channel must answer nullopt. An empty channel name would be a
      // different answer, and a caller that tests for a value would take it for a real channel.
      EXPECT_EQ(event_channel(c.event), std::nullopt);
    } else {
      EXPECT_EQ(event_channel(c.event), c.channel);
    }
    // The type word is the "type" value of the text.
    EXPECT_EQ(std::string(c.written).rfind(R"({"type":")" + std::string(event_type(c.event)) + "\"", 0), 0u);
  }
}

// The names are spelled out here because the table above compares against the constants themselves
// and would still pass if one of them were changed. The page matches on the literal text, so a
// rename has to be made on both sides.
TEST(IndexingEventJson, ChannelNamesAreTheOnesThePageSubscribesTo) {
  EXPECT_EQ(kIndexingProgressChannel, "indexing://progress");
  EXPECT_EQ(kIndexingErrorChannel, "indexing://error");
  EXPECT_EQ(kModelsDownloadChannel, "models://download");
}

// The helper takes a bare status while event_json takes the wrapped event. Comparing the two
// outputs with each other, and not with a literal, keeps them equal when a key is added to the
// record.
TEST(IndexingEventJson, DownloadProgressHelperWritesTheSameTextAsTheEvent) {
  auto status = downloading_status();
  // The total and the file name are filled in here, so the comparison covers those two optionals
  // with values; the table row for this event has them as null.
  status.total_bytes = 100;
  status.current_file = "image_encoder.onnx";
  EXPECT_EQ(model_download_progress_event_json(status), event_json(ModelDownloadProgressEvent{status}));
}

}  // namespace
}  // namespace qv
