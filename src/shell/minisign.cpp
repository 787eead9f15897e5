// See minisign.h.
#include "shell/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace qv::shell {
namespace {

// Parses minisign public keys and checks signature files against them with libsodium. The key from
// parse_minisign_public_key is what verify_minisign takes, and both split their text into lines
// and decode it with decode_base64. Verification goes from the file's form to the key id, the
// data's signature and finally the signature over the comment, which is returned only when all of
// these pass.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of `text`, without their "\n" or "\r\n" endings.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final newline adds no empty line: "a\nb\n" and "a\nb" both give two. A further blank line
  // does count, and so breaks the exact line counts the callers require.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// sodium_init returns 1 when the library was already initialised, so only a negative result is a
// failure. The static makes the call happen once, even with several threads.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  // Four characters carry three bytes, and the extra 3 makes up for the rounded-down division: 56
  // characters get room for 45 bytes and decode to 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // With an end pointer given, the decoder can report success after stopping early, so the end is
  // compared too; otherwise trailing junk would pass.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("invalid base64");
  }
  out.resize(length);
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
  } else {
    return fail("invalid public key: expected a comment line and a key line");
  }
  auto bytes = decode_base64(key_line);
  if (!bytes.ok()) return fail("invalid public key: " + bytes.error());
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42. The fixed offsets 2 and 10 below rely
  // on this check.
  if (bytes->size() != 42) return fail("invalid public key: wrong length");
  if (bytes->compare(0, 2, "Ed") != 0) return fail("invalid public key: unknown algorithm");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                                    std::string_view data) {
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  std::vector<std::string_view> lines = split_lines(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("invalid signature: expected four lines");
  }
  auto signature = decode_base64(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (!signature.ok() || signature->size() != 74) return fail("invalid signature: malformed signature line");
  auto global = decode_base64(lines[3]);
  if (!global.ok() || global->size() != crypto_sign_BYTES) return fail("invalid signature: malformed global signature");

  const std::string algorithm = signature->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("invalid signature: unknown algorithm");
  // The id only tells a wrong key apart from altered data in the error text; the proof is the
  // signature check below.
  if (std::memcmp(signature->data() + 2, key.key_id.data(), 8) != 0) {
    return fail("signature was made with another key");
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(signature->data() + 10);

  int verified = -1;
  if (algorithm == "ED") {
    // The full 64-byte length is part of the format: BLAKE2b with a shorter output gives a
    // different hash, not a prefix of this one.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    verified = crypto_sign_verify_detached(sig, hash, sizeof hash, key.key.data());
  } else {
    verified = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                           key.key.data());
  }
  if (verified != 0) return fail("signature verification failed");

  // The global signature covers the signature and the trusted comment, so the
  // comment cannot be swapped.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The signed text is the 64 signature bytes from offset 10, followed by the comment without its
  // prefix; the algorithm and key id are not part of it.
  std::string covered(signature->data() + 10, crypto_sign_BYTES);
  covered.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                  key.key.data()) != 0) {
    return fail("trusted comment verification failed");
  }
  // The comment is a view into signature_file, so the caller gets a copy of its own.
  return std::string(comment);
}

}  // namespace qv::shell
