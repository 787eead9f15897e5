// JSON writers of the library records; see library_state.h.
#include "core/records/library_state.h"

#include "core/records/json_text.h"

namespace qv {

// Supplies the starting counters and writes the library records as JSON. The library state writer
// is built from the other two: the folder writer runs once per list element, and the summary
// becomes a nested object.
IndexingSummary default_indexing_summary() { return IndexingSummary{}; }

void write_json(JsonWriter& out, const SourceFolder& folder) {
  out.begin_object()
      .field("id", folder.id)
      .field("name", folder.name)
      .field("path", folder.path)
      .field("sizeLabel", folder.size_label)
      .field("selected", folder.selected)
      .field("status", folder.status)
      .field("discovered", folder.discovered)
      .field("indexed", folder.indexed)
      .end_object();
}

void write_json(JsonWriter& out, const IndexingSummary& summary) {
  out.begin_object()
      .field("discovered", summary.discovered)
      .field("thumbnails", summary.thumbnails)
      .field("indexed", summary.indexed)
      .field("pending", summary.pending)
      .field("errors", summary.errors)
      .field("priorityStrategy", summary.priority_strategy)
      .field("isPaused", summary.is_paused)
      .field("errorAssets", summary.error_assets)
      .end_object();
}

// ScanCompletedEvent writes these same two keys without the enclosing object, so a key changed
// here needs the same change there.
void write_json(JsonWriter& out, const LibraryState& state) {
  out.begin_object().key("sourceFolders");
  // With no folders this writes [], so the key still gets a value.
  write_json_array(out, state.source_folders);
  out.key("indexingSummary");
  write_json(out, state.indexing_summary);
  out.end_object();
}

}  // namespace qv
