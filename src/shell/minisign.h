// Verification of minisign-format signatures with libsodium: the update
// package is installed only when its signature verifies against the
// configured public key. Both signature algorithms are accepted: "Ed" (the
// legacy form, Ed25519 over the file) and "ED" (the pre-hashed form, Ed25519
// over the file's BLAKE2b-512 hash). The trusted comment is checked too, with
// the global signature. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qv::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public-key file's text (an "untrusted comment:" line and the base64
// key line) or the bare base64 key line. Failure: "invalid public key: ...".
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Decodes standard base64 (with padding); failure "invalid base64".
Result<std::string> decode_base64(std::string_view text);

// Verifies `data` against the text of a .minisig file. Returns the trusted
// comment on success. Failures: "invalid signature: ..." for a malformed
// file, "signature was made with another key" when the key ids differ, and
// "signature verification failed" / "trusted comment verification failed"
// when the bytes do not verify.
Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                                    std::string_view data);

}  // namespace qv::shell
