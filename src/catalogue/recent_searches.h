// The search history: one row per distinct search (type, trimmed query text,
// trimmed reference image path) in `recent_searches`, refreshed when run
// again, the 50 most recently used kept. The application core records a
// search after the front end has shown its results and lists the history.
//
// Thread rule: each call uses its own connection; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/connection.h"
#include "core/records/recent_history.h"
#include "core/result.h"

namespace qv::catalogue {

inline constexpr std::int64_t kRecentSearchesKept = 50;
inline constexpr std::int64_t kDefaultRecentSearchesLimit = 20;
inline constexpr std::int64_t kMaxRecentSearchesLimit = 100;

// What one search was, as the front end reports it.
struct RecentSearchInput {
  std::optional<std::string> query_text;            // trimmed; empty counts as absent
  std::string search_type;                          // used unchanged ("text", "image")
  std::optional<std::string> reference_image_path;  // trimmed; empty counts as absent
  std::uint64_t result_count = 0;                   // stored at most as i64's maximum
};

// Inserts the search's row (id "recent-search-" + FNV-1a of
// type ":" query ":" path) or, when it exists, replaces its texts and count
// and refreshes `last_used_at`; then keeps the 50 most recently used rows
// (among rows used in the same second the one just recorded is kept) and
// returns the stored row. Three statements, no transaction: a failure after
// the first leaves the row written. Opens a plain connection; fails with
// SQLite's text ("query returned no rows" when the row is gone at read-back).
Result<RecentSearch> record_recent_search(const std::filesystem::path& catalogue_path,
                                          const RecentSearchInput& search);
// The same on an open connection.
Result<RecentSearch> record_recent_search(Connection& conn, const RecentSearchInput& search);

// The history, most recently used first: 20 rows when `limit` is absent or
// negative, 1 when 0, at most 100. A stored negative result count reads as 0.
// Opens a plain connection; fails with SQLite's text.
Result<std::vector<RecentSearch>> list_recent_searches(const std::filesystem::path& catalogue_path,
                                                       std::optional<std::int64_t> limit);
// The same on an open connection.
Result<std::vector<RecentSearch>> list_recent_searches(Connection& conn, std::optional<std::int64_t> limit);

}  // namespace qv::catalogue
