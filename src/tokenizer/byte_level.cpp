// The byte-level character table; see byte_level.h.
#include "tokenizer/byte_level.h"

#include "tokenizer/normalized_string.h"

namespace qv::tokenizer {

// Built on the first call; C++ runs the initializer of a local static once, even with concurrent
// callers.
const std::array<std::string, 256>& byte_level_chars() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> chars;
    auto printable = [](int b) { return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF); };
    int next = 0;
    for (int b = 0; b < 256; ++b) {
      // `next` counts only the unprintable bytes: 0x00 gives U+0100, space (0x20) U+0120 and 0x7F
      // U+0121. Printable bytes stay below 256, so no two bytes share a character.
      const char32_t c = printable(b) ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + next++);
      append_code_point(chars[static_cast<std::size_t>(b)], c);
    }
    return chars;
  }();
  return table;
}

}  // namespace qv::tokenizer
