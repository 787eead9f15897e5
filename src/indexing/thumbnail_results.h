// The thumbnail stage's catalogue writes: one transaction per batch of
// outcomes into the `thumbnails` table (one row per asset).
//
//   ready outcome: insert (path, width, height, 'ready', now, NULL error), or
//                  on an existing row replace those columns
//   error outcome: insert ('' path, NULL sizes, 'error', NULL time, text), or
//                  on an existing row change only status and error
//   either, made from content a rescan has replaced since: not written
//
// Thread rule: opens its own connection per call; called by the stage's
// collector thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/embedding_records.h"
#include "core/result.h"

namespace qv::indexing {

struct ReadyThumbnail {
  std::string asset_id;
  std::string thumb_path;  // the file's full path as text
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The asset's signature as it stood before its file was read; none: not
  // checked.
  std::optional<catalogue::ReadSignature> read_signature;

  bool operator==(const ReadyThumbnail&) const = default;
};

struct FailedThumbnail {
  std::string asset_id;
  std::string error;
  std::optional<catalogue::ReadSignature> read_signature;  // as on ReadyThumbnail

  bool operator==(const FailedThumbnail&) const = default;
};

// The outcomes a store left out because their asset's signature was no
// longer the one read with the file: a rescan found the file rewritten (and
// deleted the asset's thumbnail row), so the outcome shows content that is
// gone and the asset is a candidate again.
struct DroppedThumbnails {
  std::size_t ready = 0;
  std::size_t failed = 0;
  std::vector<std::string> failed_ids;  // the asset ids of the failures left out, in order

  bool operator==(const DroppedThumbnails&) const = default;
};

// Writes all ready outcomes, then all error outcomes, in order, in one
// deferred transaction, and empties both lists. An outcome whose asset's
// signature differs from its read_signature (checked inside that
// transaction) is not written and is counted as dropped. Both empty: succeeds
// without opening the catalogue. On failure nothing is written, the lists
// stay as they were, and the database's text is returned.
Result<DroppedThumbnails> store_thumbnail_results(const std::filesystem::path& catalogue_path, std::vector<ReadyThumbnail>& ready,
                               std::vector<FailedThumbnail>& failed);

}  // namespace qv::indexing
