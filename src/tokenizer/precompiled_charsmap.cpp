// Reading and querying a SentencePiece character map; see precompiled_charsmap.h.
#include "tokenizer/precompiled_charsmap.h"

#include <array>

#include "core/unicode.h"

namespace qv::tokenizer {
namespace {

// Decodes a base64 character map into an array of 32-bit trie units plus a blob of strings, then
// answers lookups against the two. Loading runs decode_base64 and then from_bytes, which splits
// the bytes at the trie size and refuses an empty trie, so a lookup may read the first unit
// without a check. A lookup walks the trie in first_prefix_value to get a byte offset, and
// transform cuts the NUL-terminated string at that offset out of normalized_.
constexpr std::array<std::int8_t, 256> base64_values() {
  std::array<std::int8_t, 256> values{};
  for (auto& v : values) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}

// The caller must make sure four bytes exist at `offset`. The cast through unsigned char keeps
// bytes from 0x80 up from being sign-extended over the higher ones.
std::uint32_t read_le32(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

// The fields of one double-array unit, as SentencePiece lays them out.
bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1U) == 1U; }
std::uint32_t value_of(std::uint32_t unit) { return unit & ((1U << 31) - 1); }
// Bit 31 stays in the label, so a unit that has it set can never equal a key byte.
std::uint32_t label_of(std::uint32_t unit) { return unit & ((1U << 31) | 0xFFU); }
// Bit 9 turns the shift from 0 into 8: unit 0x600 has 1 above bit 10 and bit 9 set, giving 1 << 8
// = 256.
std::uint32_t offset_of(std::uint32_t unit) { return (unit >> 10) << ((unit & (1U << 9)) >> 6); }

}  // namespace

// Each four characters become 24 bits, cut into up to three bytes: "QUI=" gives "AB". Empty input
// gives an empty string, not a failure.
std::optional<std::string> decode_base64(std::string_view encoded) {
  static constexpr auto values = base64_values();
  if (encoded.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(encoded.size() / 4 * 3);
  for (std::size_t i = 0; i < encoded.size(); i += 4) {
    const bool last = i + 4 == encoded.size();
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = encoded[i + j];
      if (c == '=' && last && j >= 2) {
        ++padding;
        group <<= 6;
        continue;
      }
      const std::int8_t v = values[static_cast<unsigned char>(c)];
      // A misplaced '=' has the table value -1 and fails here; the padding test refuses data after
      // padding, as in "QQ=A".
      if (v < 0 || padding > 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

Result<PrecompiledCharsmap> PrecompiledCharsmap::from_base64(std::string_view encoded) {
  std::optional<std::string> bytes = decode_base64(encoded);
  if (!bytes) return fail("precompiled_charsmap is not valid base64");
  return from_bytes(*bytes);
}

Result<PrecompiledCharsmap> PrecompiledCharsmap::from_bytes(std::string_view bytes) {
  if (bytes.size() < 4) return fail("precompiled_charsmap is shorter than its header");
  const std::uint32_t trie_size = read_le32(bytes, 0);
  const std::size_t unit_count = trie_size / 4;
  // Dividing the data size instead of multiplying the count keeps a huge header value from
  // overflowing.
  if (unit_count > (bytes.size() - 4) / 4) return fail("precompiled_charsmap trie size exceeds the data");
  if (unit_count == 0) return fail("precompiled_charsmap has an empty trie");
  PrecompiledCharsmap map;
  map.units_.reserve(unit_count);
  for (std::size_t i = 0; i < unit_count; ++i) map.units_.push_back(read_le32(bytes, 4 + 4 * i));
  // A trie size that is not a multiple of four leaves its last bytes to the
  // strings, as the reference reads it.
  map.normalized_ = std::string(bytes.substr(4 + 4 * unit_count));
  if (!qv::is_valid_utf8(map.normalized_)) return fail("precompiled_charsmap strings are not valid UTF-8");
  return map;
}

std::optional<std::uint32_t> PrecompiledCharsmap::first_prefix_value(std::string_view key) const {
  // Positions come from the file: each one is checked, so a damaged trie ends
  // the search instead of reading out of bounds.
  std::size_t position = offset_of(units_[0]);
  for (char byte : key) {
    const auto c = static_cast<unsigned char>(byte);
    if (c == 0) break;
    position ^= c;
    if (position >= units_.size()) return std::nullopt;
    const std::uint32_t unit = units_[position];
    if (label_of(unit) != c) return std::nullopt;
    // The label is compared before this step because a mismatch means the unit belongs to another
    // node.
    position ^= offset_of(unit);
    if (has_leaf(unit)) {
      if (position >= units_.size()) return std::nullopt;
      return value_of(units_[position]);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> PrecompiledCharsmap::transform(std::string_view chunk) const {
  const std::optional<std::uint32_t> index = first_prefix_value(chunk);
  // An index equal to the size gives an empty replacement; a larger one would make substr throw.
  if (!index || *index > normalized_.size()) return std::nullopt;
  std::string_view rest = std::string_view(normalized_).substr(*index);
  std::string_view replacement = rest.substr(0, rest.find('\0'));
  // A value pointing into the middle of a character would cut it.
  if (!qv::is_valid_utf8(replacement)) return std::nullopt;
  return replacement;
}

}  // namespace qv::tokenizer
