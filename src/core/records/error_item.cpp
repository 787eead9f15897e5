// JSON writer of ErrorItem; see error_item.h.
#include "core/records/error_item.h"

namespace qv {

// Turns one listed failure into a flat JSON object. The keys are spelled out apart from the member
// names, so renaming a member leaves the wire form as it was.
void write_json(JsonWriter& out, const ErrorItem& item) {
  out.begin_object()
      .field("id", item.id)
      .field("libraryId", item.library_id)
      .field("assetId", item.asset_id)
      .field("path", item.path)
      .field("stage", item.stage)
      .field("errorKind", item.error_kind)
      .field("message", item.message)
      .field("status", item.status)
      .field("attempts", item.attempts)
      .field("updatedAt", item.updated_at)
      .end_object();
}

}  // namespace qv
