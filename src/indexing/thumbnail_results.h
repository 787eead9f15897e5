// The thumbnail stage's catalogue writes: one transaction per batch of
// outcomes into the `thumbnails` table (one row per asset).
//
//   ready outcome: insert (path, width, height, 'ready', now, NULL error), or
//                  on an existing row replace those columns
//   error outcome: insert ('' path, NULL sizes, 'error', NULL time, text), or
//                  on an existing row change only status and error
//
// Thread rule: opens its own connection per call; called by the stage's
// collector thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace qv::indexing {

struct ReadyThumbnail {
  std::string asset_id;
  std::string thumb_path;  // the file's full path as text
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const ReadyThumbnail&) const = default;
};

struct FailedThumbnail {
  std::string asset_id;
  std::string error;

  bool operator==(const FailedThumbnail&) const = default;
};

// Writes all ready outcomes, then all error outcomes, in order, in one
// deferred transaction, and empties both lists. Both empty: succeeds without
// opening the catalogue. On failure nothing is written, the lists stay as they
// were, and the database's text is returned.
Status store_thumbnail_results(const std::filesystem::path& catalogue_path, std::vector<ReadyThumbnail>& ready,
                               std::vector<FailedThumbnail>& failed);

}  // namespace qv::indexing
