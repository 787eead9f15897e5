// `IndexingEvent`: the one payload of every event the back end sends to the
// page, its 13 variants, and the three channels they travel on. Background
// threads and commands build one of the structs below, hand it to an event
// sink (state/event_sink.h) with its channel, and the sink delivers the
// compact JSON text of write_json to the page.
//
// Wire form. One JSON object whose first key is "type" (the variant's word),
// followed by the variant's own keys in the order below; no wrapper object.
// Every key is always written, absent optionals as null. "status" holds a
// string in four variants and the nested ModelDownloadStatus object in
// "model_download_progress": readers tell them apart by "type".
//
//   type                            keys after "type"                                     channel
//   ------------------------------  ----------------------------------------------------  -------------------
//   "scan_progress"                 discovered, totalDiscovered, libraryId                indexing://progress
//   "scan_completed"                sourceFolders [SourceFolder], indexingSummary {..}    indexing://progress
//   "scan_status_changed"           status, isPaused                                      indexing://progress
//   "thumbnail_progress"            completed, failed                                     indexing://progress
//   "embedding_progress"            attempted, completed, failed, skipped, searchable,    indexing://progress
//                                   modelProfileId (or null)
//   "embedding_completed"           summary {EmbeddingRunSummary}                         indexing://progress
//   "embedding_status_changed"      status, isPaused                                      indexing://progress
//   "job_error"                     jobId, assetId (or null), error                       indexing://error
//   "model_download_progress"       status {ModelDownloadStatus}                          models://download
//   "library_status_changed"        libraryId, status                                     (reserved)
//   "model_route_changed"           scenario, primaryProfileId, fallbackProfileId/null    (reserved)
//   "model_provider_status_changed" providerId, status                                    (reserved)
//   "search_status"                 queryId, stage                                        (reserved)
//
// The four reserved variants belong to the vocabulary (they serialise like the
// others) but nothing sends them and the page does not read them.
//
// Counters are unsigned 64-bit and written as plain integers. Job ids of
// "job_error" are "scan", "thumbnail", "embedding" or "library-watch" for a
// failed stage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_writer.h"
#include "core/records/embedding_run_summary.h"
#include "core/records/library_state.h"
#include "core/records/model_download_status.h"

namespace qv {

// The channel names, exactly as the page subscribes to them.
inline constexpr std::string_view kIndexingProgressChannel = "indexing://progress";
inline constexpr std::string_view kIndexingErrorChannel = "indexing://error";
inline constexpr std::string_view kModelsDownloadChannel = "models://download";

// The job ids of "job_error" when a whole stage failed.
inline constexpr const char* kScanJobId = "scan";
inline constexpr const char* kThumbnailJobId = "thumbnail";
inline constexpr const char* kEmbeddingJobId = "embedding";
inline constexpr const char* kLibraryWatchJobId = "library-watch";

// The folder scan counted files of one library.
struct ScanProgressEvent {
  std::uint64_t discovered = 0;        // files counted in this library so far
  std::uint64_t total_discovered = 0;  // files counted in the whole pass so far
  std::string library_id;

  bool operator==(const ScanProgressEvent&) const = default;
};

// A new library state: after a scan pass, a thumbnail stage, or the watcher's reload.
struct ScanCompletedEvent {
  LibraryState state;  // written flat: sourceFolders, indexingSummary

  bool operator==(const ScanCompletedEvent&) const = default;
};

struct ScanStatusChangedEvent {
  std::string status;
  bool is_paused = false;

  bool operator==(const ScanStatusChangedEvent&) const = default;
};

struct ThumbnailProgressEvent {
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;

  bool operator==(const ThumbnailProgressEvent&) const = default;
};

struct EmbeddingProgressEvent {
  std::uint64_t attempted = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t searchable = 0;
  std::optional<std::string> model_profile_id;

  bool operator==(const EmbeddingProgressEvent&) const = default;
};

struct EmbeddingCompletedEvent {
  EmbeddingRunSummary summary;

  bool operator==(const EmbeddingCompletedEvent&) const = default;
};

struct EmbeddingStatusChangedEvent {
  std::string status;
  bool is_paused = false;

  bool operator==(const EmbeddingStatusChangedEvent&) const = default;
};

struct JobErrorEvent {
  std::string job_id;
  std::optional<std::string> asset_id;
  std::string error;

  bool operator==(const JobErrorEvent&) const = default;
};

struct LibraryStatusChangedEvent {
  std::string library_id;
  std::string status;

  bool operator==(const LibraryStatusChangedEvent&) const = default;
};

struct ModelRouteChangedEvent {
  std::string scenario;
  std::string primary_profile_id;
  std::optional<std::string> fallback_profile_id;

  bool operator==(const ModelRouteChangedEvent&) const = default;
};

struct ModelProviderStatusChangedEvent {
  std::string provider_id;
  std::string status;

  bool operator==(const ModelProviderStatusChangedEvent&) const = default;
};

struct ModelDownloadProgressEvent {
  ModelDownloadStatus status;  // nested whole under "status"

  bool operator==(const ModelDownloadProgressEvent&) const = default;
};

struct SearchStatusEvent {
  std::string query_id;
  std::string stage;

  bool operator==(const SearchStatusEvent&) const = default;
};

using IndexingEvent =
    std::variant<ScanProgressEvent, ScanCompletedEvent, ScanStatusChangedEvent, ThumbnailProgressEvent,
                 EmbeddingProgressEvent, EmbeddingCompletedEvent, EmbeddingStatusChangedEvent, JobErrorEvent,
                 LibraryStatusChangedEvent, ModelRouteChangedEvent, ModelProviderStatusChangedEvent,
                 ModelDownloadProgressEvent, SearchStatusEvent>;

// The variant's "type" word, e.g. "scan_progress".
std::string_view event_type(const IndexingEvent& event);

// The channel the system sends the variant on (table above); absent for the
// four reserved variants.
std::optional<std::string_view> event_channel(const IndexingEvent& event);

// Writes {"type":...,<the variant's keys>}.
void write_json(JsonWriter& out, const IndexingEvent& event);

// The compact JSON text of one event, written once into one buffer.
std::string event_json(const IndexingEvent& event);

}  // namespace qv
