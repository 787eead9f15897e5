// JSON writer of the asset records; see asset_result.h.
#include "core/records/asset_result.h"

#include "core/records/json_text.h"

namespace qv {

void write_json(JsonWriter& out, const AssetResult& asset) {
  out.begin_object()
      .field("id", asset.id)
      .field("fileName", asset.file_name)
      .field("kind", asset.kind)
      .key("tags");
  // The chain stops after key("tags") because the array is written by a free function. It must
  // come directly after the key, as the writer takes whatever follows as that key's value.
  write_json_array(out, asset.tags);
  out.field("matchScore", asset.match_score)
      .field("path", asset.path)
      .field("modelProfileId", asset.model_profile_id)
      .field("thumbnailPath", asset.thumbnail_path)
      .end_object();
}

}  // namespace qv
