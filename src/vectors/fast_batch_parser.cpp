// The compact-form fast path of the vector file readers (see fast_batch_parser.h).
#include "vectors/fast_batch_parser.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/json_number.h"
#include "core/unicode.h"

namespace qv::vectors {
namespace {

// The nearest float to mantissa * 10^exponent when that can be had cheaply
// and provably: mantissa and 10^|exponent| are exact doubles, so one double
// operation gives the decimal rounded once; rounding that double to float is
// then exact unless it lies within the double's error of a float midpoint,
// which is checked. Anything else is left to the full conversion (false).
bool quick_decimal_to_float(bool negative, std::uint64_t mantissa, int exponent, float& out) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (mantissa == 0) {
    out = negative ? -0.0f : 0.0f;
    return true;
  }
  if (mantissa > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
  const double m = static_cast<double>(mantissa);
  const double d = exponent < 0 ? m / kPowers[-exponent] : m * kPowers[exponent];
  const float f = static_cast<float>(d);
  if (!(f > 0.0f) || !std::isfinite(f) || f == std::numeric_limits<float>::max()) return false;
  if (!std::isnormal(f)) return false;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  const double below = std::bit_cast<float>(bits - 1);
  const double above = std::bit_cast<float>(bits + 1);
  const double midpoint_below = (static_cast<double>(f) + below) / 2;
  const double midpoint_above = (static_cast<double>(f) + above) / 2;
  // |decimal - d| <= d * 2^-53; demand a clear margin on both sides.
  const double margin = d * 0x1p-50;
  if (d - midpoint_below <= margin || midpoint_above - d <= margin) return false;
  out = negative ? -f : f;
  return true;
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return p_ == end_; }

  bool literal(std::string_view expected) {
    if (static_cast<std::size_t>(end_ - p_) < expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (p_[i] != expected[i]) return false;
    }
    p_ += expected.size();
    return true;
  }

  bool next_is(char c) const { return p_ != end_ && *p_ == c; }
  void skip() { ++p_; }

  void skip_json_white_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // A string without escapes or control characters, valid UTF-8.
  bool string(std::string_view& out) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    bool non_ascii = false;
    while (p_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      non_ascii |= c >= 0x80;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return !non_ascii || is_valid_utf8(out);
  }

  // A non-negative integer that fits u64 (at most 19 digits keeps it simple).
  bool unsigned_integer(std::uint64_t& out) {
    const char* start = p_;
    std::uint64_t value = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(*p_ - '0');
      ++p_;
    }
    const std::size_t digits = static_cast<std::size_t>(p_ - start);
    if (digits == 0 || digits > 19 || (digits > 1 && *start == '0')) return false;
    out = value;
    return true;
  }

  // A JSON number with a fraction or exponent, converted as the strict reader
  // converts it.
  bool float_number(float& out) {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    // All digits, leading zeros included, go into one integer; it is exact
    // while there are at most 19 of them, which the quick path checks.
    std::uint64_t mantissa = 0;
    const char* int_start = p_;
    while (p_ != end_ && static_cast<unsigned char>(*p_ - '0') <= 9) mantissa = mantissa * 10 + static_cast<unsigned>(*p_++ - '0');
    const std::size_t int_digits = static_cast<std::size_t>(p_ - int_start);
    if (int_digits == 0 || (int_digits > 1 && *int_start == '0')) return false;
    std::size_t frac_digits = 0;
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      const char* frac_start = p_;
      while (p_ != end_ && static_cast<unsigned char>(*p_ - '0') <= 9) mantissa = mantissa * 10 + static_cast<unsigned>(*p_++ - '0');
      frac_digits = static_cast<std::size_t>(p_ - frac_start);
      if (frac_digits == 0) return false;
      is_float = true;
    }
    int exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool exponent_negative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) exponent_negative = *p_++ == '-';
      const char* exp_start = p_;
      while (p_ != end_ && static_cast<unsigned char>(*p_ - '0') <= 9) {
        if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      if (p_ == exp_start) return false;
      if (exponent_negative) exponent = -exponent;
      is_float = true;
    }
    if (!is_float) return false;
    const bool exact_mantissa = int_digits + frac_digits <= 19;
    if (!exact_mantissa ||
        !quick_decimal_to_float(negative, mantissa, exponent - static_cast<int>(frac_digits), out)) {
      out = json_number_to_float(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    }
    // Beyond the f32 range the strict reader decides: it keeps an infinity
    // but refuses a number beyond the f64 range.
    return std::isfinite(out);
  }

 private:
  const char* p_;
  const char* end_;
};

bool parse_record(Cursor& in, VectorBlockBuilder& builder) {
  std::string_view vector_store_id, asset_id, profile, version, modality;
  std::uint64_t dimension = 0;
  if (!in.literal("{\"vectorStoreId\":") || !in.string(vector_store_id)) return false;
  if (!in.literal(",\"assetId\":") || !in.string(asset_id)) return false;
  if (!in.literal(",\"modelProfileId\":") || !in.string(profile)) return false;
  if (!in.literal(",\"modelVersion\":") || !in.string(version)) return false;
  if (!in.literal(",\"modality\":") || !in.string(modality)) return false;
  if (!in.literal(",\"embeddingDim\":") || !in.unsigned_integer(dimension)) return false;
  if (!in.literal(",\"vector\":[")) return false;
  builder.begin_record(vector_store_id, asset_id, profile, version, modality, dimension);
  if (in.next_is(']')) {
    in.skip();
  } else {
    for (;;) {
      float component;
      if (!in.float_number(component)) return false;
      builder.push_component(component);
      if (in.next_is(',')) {
        in.skip();
        continue;
      }
      if (in.next_is(']')) {
        in.skip();
        break;
      }
      return false;
    }
  }
  builder.end_record();
  return in.literal("}");
}

}  // namespace

bool parse_compact_records(std::string_view text, VectorBlockBuilder& builder) {
  const VectorBlockBuilder::Mark mark = builder.mark();
  Cursor in(text);
  auto fail = [&] {
    builder.rollback(mark);
    return false;
  };
  in.skip_json_white_space();
  if (!in.literal("{\"records\":[")) return fail();
  if (in.next_is(']')) {
    in.skip();
  } else {
    for (;;) {
      if (!parse_record(in, builder)) return fail();
      if (in.next_is(',')) {
        in.skip();
        continue;
      }
      if (in.next_is(']')) {
        in.skip();
        break;
      }
      return fail();
    }
  }
  if (!in.literal("}")) return fail();
  in.skip_json_white_space();
  if (!in.at_end()) return fail();
  return true;
}

}  // namespace qv::vectors
