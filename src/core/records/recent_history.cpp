// JSON writers of the history records; see recent_history.h.
#include "core/records/recent_history.h"

namespace qv {

// Writes each history record as one object, with its keys in call order.
void write_json(JsonWriter& out, const RecentSearch& search) {
  out.begin_object()
      .field("id", search.id)
      .field("queryText", search.query_text)
      .field("searchType", search.search_type)
      .field("referenceImagePath", search.reference_image_path)
      .field("resultCount", search.result_count)
      .field("lastUsedAt", search.last_used_at)
      .end_object();
}

// The chain stops after the key so that the asset's own write_json can supply the value; the outer
// object stays open for the remaining fields.
void write_json(JsonWriter& out, const RecentAssetView& view) {
  out.begin_object().key("asset");
  write_json(out, view.asset);
  out.field("source", view.source).field("viewedAt", view.viewed_at).end_object();
}

}  // namespace qv
