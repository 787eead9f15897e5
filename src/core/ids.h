// Identifiers: the 64-bit FNV-1a hash and the prefixed ids made from it, plus
// the two rules that make identifiers safe for file names.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv {

// 64-bit FNV-1a over the bytes of `text` exactly as given.
constexpr std::uint64_t fnv1a_64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// prefix + "-" + fnv1a_64(parts joined with ":") as 16 lower-case hex digits.
std::string make_prefixed_id(std::string_view prefix, std::initializer_list<std::string_view> parts);

}  // namespace qv
