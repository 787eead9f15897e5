// The per-asset counts behind the indexing summary and the source-folder
// list, taken in one merge of sorted asset ids: each library's current
// locations, the ready thumbnails and the usable vectors, read in asset id
// order straight from the indexes that hold them (index-only, one pass
// each), with the few failed embedding jobs and hidden assets beside. A
// correlated look-up per asset costs several times a step of such a walk,
// and the summary and the folder list made seven passes of look-ups over
// every asset: a third of a second at 100,000 assets, after every commit.
//
// The counts (asset ids compared as the indexes sort them, BINARY; every
// catalogue row's references hold, as foreign keys are enforced on every
// connection):
//   libraries[id]   for each library of status "active" or "missing": the
//                   assets with a current location in it (whatever their
//                   status), and of those the ones with a usable vector
//   discovered      assets with a current location in an active library
//   thumbnails      of those, the ones with a ready thumbnail
//   indexed         of those, the listable ones with a usable vector
//   unresolvable    of those, the listable ones without a usable vector that
//                   have an embedding job in error, ignored or out of tries
//   failed_embeddings  the same for jobs in error, or out of tries and not
//                   ignored; failed_embedding_assets lists them
//   thumbnail_errors  assets with a current location in an active library
//                   whose thumbnail failed; failed_thumbnail_assets lists them
// "Usable vector" and the retry limit are embedding_sql.h's; "listable" is
// a status none of "deleted", "missing", "removed".
//
// Thread rule: runs on the caller's connection, on the caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/connection.h"
#include "catalogue/statement.h"
#include "core/result.h"

namespace qv::catalogue {

struct LibraryAssetCounts {
  std::uint64_t discovered = 0;
  std::uint64_t indexed = 0;

  bool operator==(const LibraryAssetCounts&) const = default;
};

struct AssetCounts {
  std::map<std::string, LibraryAssetCounts> libraries;  // by library id
  std::uint64_t discovered = 0;
  std::uint64_t thumbnails = 0;
  std::uint64_t indexed = 0;
  std::uint64_t unresolvable = 0;
  std::uint64_t failed_embeddings = 0;
  std::uint64_t thumbnail_errors = 0;
  // The assets failed_embeddings and thumbnail_errors count, each as
  // id_sort_key gives it.
  std::vector<std::string> failed_embedding_assets;
  std::vector<std::string> failed_thumbnail_assets;
};

enum class AssetCountScope {
  kLibraries,            // the per-library counts only
  kLibrariesAndSummary,  // every count
};

// The counts of `scope` (the others stay 0). Fails with SQLite's text for
// the first statement that fails. No transaction is begun; the statements
// of the merge run together, so they read one snapshot.
Result<AssetCounts> count_assets(Connection& conn, AssetCountScope scope);

// Column `column` of the statement's current row as the counts compare and
// keep ids: texts before blobs, each by its bytes (one leading byte tells
// them apart); absent for null.
std::optional<std::string> id_sort_key(const Statement& stmt, int column);
// The key id_sort_key gives for the text `text`.
std::string text_sort_key(std::string_view text);

}  // namespace qv::catalogue
