// The byte-to-character table of byte-level tokenizers: every byte value is
// shown as one printable code point (printable Latin-1 bytes as themselves,
// the others from U+0100 on), so a vocabulary of printable strings covers all
// bytes. Used by the ByteLevel pre-tokenizer and normalizer.
#pragma once

#include <array>
#include <string>

namespace qv::tokenizer {

// UTF-8 form of the character that stands for each byte value.
const std::array<std::string, 256>& byte_level_chars();

}  // namespace qv::tokenizer
