// Counts of bytes and files that must stop at the top instead of wrapping: a
// server can claim sizes whose sum does not fit.
#pragma once

#include <cstdint>
#include <limits>

namespace qv {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace qv
