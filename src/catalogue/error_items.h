// The error list: every failure of indexing the user can see, retry, ignore
// or answer by removing the affected assets from search. It is assembled at
// read time from four sources, each with its own list-id form:
//
//   | source                                   | list id                 | errorKind         |
//   |------------------------------------------|-------------------------|-------------------|
//   | `error_items` row not `resolved`         | the row's id            | as stored         |
//   | embedding job in `error`                 | "job:" + job id         | "embedding_error" |
//   | embedding job with attempts >= 3, not    | "job:" + job id         | "retry_exhausted" |
//   |   error/ignored, no usable vector        |                         |                   |
//   | thumbnails row in `error`                | "thumbnail:" + asset id | "thumbnail_error" |
//
// The derived sources list only visible assets, once per current location in
// an active library. Prefixes are compared byte for byte ("JOB:x" and
// "thumbnail" are error-item ids). The error commands of the application core
// call these; each call opens its own plain connection, and each action runs
// its whole id list in one transaction (all or nothing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/connection.h"
#include "catalogue/list_limit.h"
#include "core/records/error_item.h"
#include "core/result.h"

namespace qv::catalogue {

// Absent or negative 100, 0 becomes 1, at most 500.
inline constexpr ListLimitRule kErrorListLimit{100, 500};

// The four sources, newest updatedAt first (timestamp text order), at most
// the bounded limit.
Result<std::vector<ErrorItem>> list_error_items(const std::filesystem::path& catalogue_path,
                                                std::optional<std::int64_t> limit);
// The same on an open connection.
Result<std::vector<ErrorItem>> list_error_items(Connection& conn, std::optional<std::int64_t> limit);

// Per id: "job:" re-queues that job with attempts 0; "thumbnail:" deletes the
// asset's thumbnails row so it is made again; any other id reopens that error
// item (attempts + 1) and re-queues the failed jobs of its asset and the
// failed scan job of its library. Returns the list afterwards (default limit).
Result<std::vector<ErrorItem>> retry_error_items(const std::filesystem::path& catalogue_path,
                                                 const std::vector<std::string>& ids);
// The same on an open connection.
Result<std::vector<ErrorItem>> retry_error_items(Connection& conn, const std::vector<std::string>& ids);

// Per id: "job:" sets that job `ignored`; "thumbnail:" sets the asset's
// thumbnail `ignored` when it is `error`; any other id resolves that error
// item. Returns the list afterwards (default limit).
Result<std::vector<ErrorItem>> resolve_error_items(const std::filesystem::path& catalogue_path,
                                                   const std::vector<std::string>& ids);
// The same on an open connection.
Result<std::vector<ErrorItem>> resolve_error_items(Connection& conn, const std::vector<std::string>& ids);

// Per id: finds its asset (the job's, the thumbnail's or the error item's)
// and marks it removed, clears its current locations, deletes its thumbnail
// row and ignores its jobs; then resolves the error item of that id, if any.
// Returns the number of asset rows marked removed (an asset named twice
// counts twice). An empty list returns 0 without opening the catalogue.
Result<std::uint64_t> remove_error_assets(const std::filesystem::path& catalogue_path,
                                          const std::vector<std::string>& ids);
// The same on an open connection.
Result<std::uint64_t> remove_error_assets(Connection& conn, const std::vector<std::string>& ids);

}  // namespace qv::catalogue
