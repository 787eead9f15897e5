// The character map that SentencePiece-style definitions carry in the
// "precompiled_charsmap" field of a Precompiled normalizer: base64 of a
// little-endian u32 trie size, a double-array trie over UTF-8 keys, and a
// blob of NUL-terminated replacement strings the trie's values point into.
// The Precompiled normalizer (normalizers.cpp) asks it for the replacement of
// each grapheme or character.
//
// Thread safety: immutable after loading; lookups may run on many threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qv::tokenizer {

class PrecompiledCharsmap {
 public:
  // Decodes and checks the map. Fails on bad base64, a map shorter than its
  // header, a trie size beyond the data, an empty trie or replacement
  // strings that are not UTF-8.
  static Result<PrecompiledCharsmap> from_base64(std::string_view encoded);
  static Result<PrecompiledCharsmap> from_bytes(std::string_view bytes);

  // The replacement for `chunk`, or nothing when no key is a prefix of it.
  // Like the format's reference, the shortest matching key wins and the
  // whole chunk is replaced, even the part of it the key does not cover.
  std::optional<std::string_view> transform(std::string_view chunk) const;

 private:
  std::optional<std::uint32_t> first_prefix_value(std::string_view key) const;

  std::vector<std::uint32_t> units_;
  std::string normalized_;
};

// Standard base64 with padding; nothing when `encoded` is not such text.
std::optional<std::string> decode_base64(std::string_view encoded);

}  // namespace qv::tokenizer
