// Locale-free, correctly rounded number conversions (see json_number.h).
#include "core/json_number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace qv {
namespace {

// std::from_chars reports both overflow and underflow as out of range and
// leaves its output untouched, so the caller must tell the two apart. A
// number at least 1 in magnitude can only overflow; one below 1 only
// underflow. Decides that from the digits and exponent of the text.
bool magnitude_at_least_one(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  // Exponent (decimal) of the first non-zero digit, before the 'e' part.
  std::int64_t lead = 0;
  bool found = false;
  std::int64_t integer_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (!found && text[i] != '0') {
      found = true;
      lead = -integer_digits;  // fixed up below once the count is known
    }
    ++integer_digits;
  }
  if (found) lead += integer_digits - 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::int64_t place = -1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, --place) {
      if (!found && text[i] != '0') {
        found = true;
        lead = place;
      }
    }
  }
  if (!found) return false;  // zero never leaves the range
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    constexpr std::int64_t kCap = std::int64_t{1} << 40;  // far beyond any float range
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (exponent < kCap) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent >= 0;
}

template <typename T>
std::optional<T> convert(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  if (ec == std::errc()) return value;
  bool negative = !text.empty() && text.front() == '-';
  if (ec == std::errc::result_out_of_range && !magnitude_at_least_one(text)) {
    return negative ? -T(0) : T(0);
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> json_number_to_double(std::string_view text) { return convert<double>(text); }

float json_number_to_float(std::string_view text) {
  if (auto value = convert<float>(text)) return *value;
  bool negative = !text.empty() && text.front() == '-';
  return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
}

}  // namespace qv
