// JSON form, type words and channels of IndexingEvent; see indexing_event.h.
#include "core/records/indexing_event.h"

#include "core/records/json_text.h"

namespace qv {
namespace {

// One overload per variant: its type word, its channel and its keys.
struct EventForm {
  // Not owned. The form lives only for one visit, and the pointer lets the const overloads write
  // to the caller's writer.
  JsonWriter* out;

  void operator()(const ScanProgressEvent& e) const {
    out->field("discovered", e.discovered).field("totalDiscovered", e.total_discovered).field("libraryId", e.library_id);
  }
  void operator()(const ScanCompletedEvent& e) const {
    // Written key by key because the LibraryState writer would open an object of its own, and
    // these two keys have to sit beside "type".
    out->key("sourceFolders");
    write_json_array(*out, e.state.source_folders);
    out->key("indexingSummary");
    write_json(*out, e.state.indexing_summary);
  }
  void operator()(const ScanStatusChangedEvent& e) const {
    out->field("status", e.status).field("isPaused", e.is_paused);
  }
  void operator()(const ThumbnailProgressEvent& e) const {
    out->field("completed", e.completed).field("failed", e.failed);
  }
  void operator()(const EmbeddingProgressEvent& e) const {
    out->field("attempted", e.attempted)
        .field("completed", e.completed)
        .field("failed", e.failed)
        .field("skipped", e.skipped)
        .field("searchable", e.searchable)
        .field("modelProfileId", e.model_profile_id);
  }
  void operator()(const EmbeddingCompletedEvent& e) const {
    out->key("summary");
    write_json(*out, e.summary);
  }
  void operator()(const EmbeddingStatusChangedEvent& e) const {
    out->field("status", e.status).field("isPaused", e.is_paused);
  }
  void operator()(const JobErrorEvent& e) const {
    out->field("jobId", e.job_id).field("assetId", e.asset_id).field("error", e.error);
  }
  void operator()(const LibraryStatusChangedEvent& e) const {
    out->field("libraryId", e.library_id).field("status", e.status);
  }
  void operator()(const ModelRouteChangedEvent& e) const {
    out->field("scenario", e.scenario)
        .field("primaryProfileId", e.primary_profile_id)
        .field("fallbackProfileId", e.fallback_profile_id);
  }
  void operator()(const ModelProviderStatusChangedEvent& e) const {
    out->field("providerId", e.provider_id).field("status", e.status);
  }
  void operator()(const ModelDownloadProgressEvent& e) const {
    // The nested writer supplies the whole object, so the key must come directly before it.
    out->key("status");
    write_json(*out, e.status);
  }
  void operator()(const SearchStatusEvent& e) const {
    out->field("queryId", e.query_id).field("stage", e.stage);
  }
};

// Indexed like the variant's alternatives.
constexpr std::string_view kTypeWords[] = {
    "scan_progress",          "scan_completed",       "scan_status_changed",           "thumbnail_progress",
    "embedding_progress",     "embedding_completed",  "embedding_status_changed",      "job_error",
    "library_status_changed", "model_route_changed",  "model_provider_status_changed", "model_download_progress",
    "search_status",
};
// Stops the build when a variant is added without its word. It compares counts only: two swapped
// words would still compile, so the order has to be kept by hand.
static_assert(std::size(kTypeWords) == std::variant_size_v<IndexingEvent>);

}  // namespace

// JobErrorEvent, for example, is the eighth alternative, so index 7 picks "job_error". The view
// points at static text and stays valid after the event is gone.
std::string_view event_type(const IndexingEvent& event) { return kTypeWords[event.index()]; }

std::optional<std::string_view> event_channel(const IndexingEvent& event) {
  if (std::holds_alternative<JobErrorEvent>(event)) return kIndexingErrorChannel;
  if (std::holds_alternative<ModelDownloadProgressEvent>(event)) return kModelsDownloadChannel;
  if (std::holds_alternative<LibraryStatusChangedEvent>(event) || std::holds_alternative<ModelRouteChangedEvent>(event) ||
      std::holds_alternative<ModelProviderStatusChangedEvent>(event) || std::holds_alternative<SearchStatusEvent>(event)) {
    return std::nullopt;
  }
  // Reached by the seven scan, thumbnail and embedding variants. A newly added variant lands here
  // too unless it gets a case above.
  return kIndexingProgressChannel;
}

void write_json(JsonWriter& out, const IndexingEvent& event) {
  out.begin_object().field("type", event_type(event));
  // The overloads write bare keys into the object opened above, which keeps "type" first. An
  // alternative without a matching overload does not compile.
  std::visit(EventForm{&out}, event);
  out.end_object();
}

std::string event_json(const IndexingEvent& event) {
  JsonWriter out;
  write_json(out, event);
  return out.take();
}

}  // namespace qv
