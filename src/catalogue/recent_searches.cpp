// The search history; see recent_searches.h.
#include "catalogue/recent_searches.h"

#include <algorithm>
#include <limits>

#include "catalogue/connection.h"
#include "catalogue/query.h"
#include "core/ids.h"
#include "core/unicode.h"

namespace qv::catalogue {
namespace {

// map_recent_search_row reads these columns by position, so the two change together. The text ends
// after the table name because each caller appends its own WHERE or ORDER BY.
constexpr std::string_view kSearchColumns =
    "SELECT id, query_text, search_type, reference_image_path, result_count, last_used_at FROM recent_searches";

// " cat " becomes "cat", and a text of white space alone becomes absent, so such variants of a
// search end up with the same id.
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A failed read is kept in the row, and the query helpers check it after this returns, so a partly
// filled record never reaches the caller.
RecentSearch map_recent_search_row(Row& row) {
  RecentSearch search;
  search.id = row.get<std::string>(0);
  search.query_text = row.get<std::optional<std::string>>(1);
  search.search_type = row.get<std::string>(2);
  search.reference_image_path = row.get<std::optional<std::string>>(3);
  // Raised to 0 before the cast, since -1 would otherwise turn into the largest unsigned count.
  search.result_count = static_cast<std::uint64_t>(std::max<std::int64_t>(row.get<std::int64_t>(4), 0));
  search.last_used_at = row.get<std::string>(5);
  return search;
}

}  // namespace

Result<RecentSearch> record_recent_search(Connection& conn, const RecentSearchInput& search) {
  const std::optional<std::string> query_text = trimmed_or_absent(search.query_text);
  const std::optional<std::string> image_path = trimmed_or_absent(search.reference_image_path);
  // Built from the trimmed texts, not the raw input: the id is what makes a repeated search meet
  // its old row in the insert below.
  const std::string id = make_recent_search_id(search.search_type, query_text, image_path);
  // Capped before the cast: a count above the signed maximum would turn negative, and the listing
  // would then show it as 0.
  const auto count = static_cast<std::int64_t>(
      std::min<std::uint64_t>(search.result_count, std::numeric_limits<std::int64_t>::max()));

  // The update leaves created_at out, so a repeated search keeps the time it was first recorded.
  QV_TRY_STATUS(execute(conn,
                        "INSERT INTO recent_searches (id, query_text, search_type, reference_image_path,"
                        " result_count, created_at, last_used_at)"
                        " VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'), datetime('now'))"
                        " ON CONFLICT(id) DO UPDATE SET query_text = excluded.query_text,"
                        " search_type = excluded.search_type,"
                        " reference_image_path = excluded.reference_image_path,"
                        " result_count = excluded.result_count, last_used_at = excluded.last_used_at",
                        {id, query_text, search.search_type, image_path, count}));
  // Searches share a timestamp within one second; preferring the row just
  // written at the cut keeps the read-back below from losing it.
  QV_TRY_STATUS(execute(conn,
                        "DELETE FROM recent_searches WHERE id NOT IN ("
                        "SELECT id FROM recent_searches ORDER BY last_used_at DESC, id = ?1 DESC LIMIT ?2)",
                        {id, kRecentSearchesKept}));
  // Read back because SQLite sets last_used_at itself, so the stored value is not known here.
  return query_row(conn, std::string(kSearchColumns) + " WHERE id = ?1", {id}, map_recent_search_row);
}

Result<RecentSearch> record_recent_search(const std::filesystem::path& catalogue_path,
                                          const RecentSearchInput& search) {
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return record_recent_search(conn, search);
}

Result<std::vector<RecentSearch>> list_recent_searches(Connection& conn, std::optional<std::int64_t> limit) {
  // Negative limits are replaced before the clamp, which would turn -5 into 1 instead of the
  // default 20. A limit of 0 does reach the clamp and becomes 1, and 500 becomes 100.
  std::int64_t bounded = (!limit || *limit < 0) ? kDefaultRecentSearchesLimit : *limit;
  bounded = std::clamp<std::int64_t>(bounded, 1, kMaxRecentSearchesLimit);
  // Rows used within the same second come in no fixed order. Since recording cuts the table to
  // kRecentSearchesKept rows, a larger limit normally returns no more than that.
  return query_rows(conn, std::string(kSearchColumns) + " ORDER BY last_used_at DESC LIMIT ?1", {bounded},
                    map_recent_search_row);
}

Result<std::vector<RecentSearch>> list_recent_searches(const std::filesystem::path& catalogue_path,
                                                       std::optional<std::int64_t> limit) {
  // Opened for this one call and closed on return, after the rows have been mapped into records.
  QV_TRY(Connection conn, open_plain_connection(catalogue_path));
  return list_recent_searches(conn, limit);
}

}  // namespace qv::catalogue
