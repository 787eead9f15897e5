// The one rule by which the catalogue's lists bound a caller's page size:
// absent or negative takes the list's default, 0 becomes 1, anything larger
// than the list's ceiling becomes the ceiling. Used by the embedding and
// thumbnail work lists, the embedding queue and the error list.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace qv::catalogue {

struct ListLimitRule {
  std::int64_t when_absent;  // also used for negative values
  std::int64_t at_most;
};

// Requires: 1 <= rule.when_absent <= rule.at_most.
inline std::int64_t bound_list_limit(std::optional<std::int64_t> requested, ListLimitRule rule) {
  if (!requested || *requested < 0) return rule.when_absent;
  if (*requested == 0) return 1;
  return std::min(*requested, rule.at_most);
}

}  // namespace qv::catalogue
