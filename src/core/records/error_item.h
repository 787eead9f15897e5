// `ErrorItem`: one failure of indexing as the user sees it in the error list.
// The catalogue fills it (catalogue/error_items.h) from four sources; the
// error commands answer lists of it with the writer below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_writer.h"

namespace qv {

struct ErrorItem {
  std::string id;  // the list id; its prefix ("job:", "thumbnail:") names the source
  std::optional<std::string> library_id;
  std::optional<std::string> asset_id;
  std::optional<std::string> path;
  std::string stage;
  std::string error_kind;  // lower_snake_case
  std::string message;
  std::string status;
  std::uint64_t attempts = 0;
  std::string updated_at;  // catalogue timestamp text

  bool operator==(const ErrorItem&) const = default;
};

// {"id","libraryId","assetId","path","stage","errorKind","message","status",
//  "attempts","updatedAt"}; absent optionals as null.
void write_json(JsonWriter& out, const ErrorItem& item);

}  // namespace qv
