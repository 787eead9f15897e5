// See release_description.h.
#include "shell/release_description.h"

#include <cstdint>

#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "shell/minisign.h"

namespace qv::shell {
namespace {

// Turns a release description into an offer for this machine, or into none when its version is not
// newer, and writes an offer out as JSON for the page. read_release_description parses the text,
// compares versions, then picks the platform entry and its signature. The raw_json it stores is
// what offer_json later embeds, so an offer built by other means must fill that field with
// complete JSON too.
std::vector<std::uint64_t> version_parts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  while (true) {
    const std::size_t dot = version.find('.');
    const std::string_view part = version.substr(0, dot);
    std::uint64_t number = 0;
    for (char c : part) {
      // Stops at the first non-digit, so "2-beta" counts as 2 and "v1" as 0.
      if (c < '0' || c > '9') break;
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    parts.push_back(number);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

// JSON null counts as missing. An optional field that is missing comes back as an empty string,
// while a required one fails; a required field that is present but empty still passes.
Result<std::string> string_field(const JsonValue& object, std::string_view key, bool required) {
  const JsonValue* value = object.find(key);
  if (value == nullptr || value->is_null()) {
    if (required) return fail("invalid release description: missing `" + std::string(key) + "`");
    return std::string();
  }
  if (!value->is_string()) return fail("invalid release description: `" + std::string(key) + "` is not a string");
  return value->string_value();
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  const auto left = version_parts(a);
  const auto right = version_parts(b);
  // Numbers are compared part by part, not as text: "1.10" beats "1.9.3" because 10 > 9 decides at
  // the second part.
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::uint64_t l = i < left.size() ? left[i] : 0;
    const std::uint64_t r = i < right.size() ? right[i] : 0;
    if (l != r) return l > r ? 1 : -1;
  }
  return 0;
}

Result<std::optional<ReleaseOffer>> read_release_description(std::string_view description,
                                                             std::string_view current_version,
                                                             std::span<const std::string> platform_keys) {
  JsonReadOptions options;
  options.positions = JsonPositions::kOmit;
  auto parsed = parse_json(description, options);
  if (!parsed.ok()) return fail("invalid release description: " + parsed.error());
  if (!parsed->is_object()) return fail("invalid release description: not an object");
  ReleaseOffer offer;
  offer.current_version = std::string(current_version);
  QV_TRY(offer.version, string_field(*parsed, "version", true));
  QV_TRY(offer.notes, string_field(*parsed, "notes", false));
  QV_TRY(offer.pub_date, string_field(*parsed, "pub_date", false));
  // Decided before `platforms` is read, so a description of the same or an older version yields no
  // offer even if it has no package for this machine.
  if (compare_versions(offer.version, current_version) <= 0) return std::optional<ReleaseOffer>();

  const JsonValue* platforms = parsed->find("platforms");
  if (platforms == nullptr || !platforms->is_object()) {
    return fail("invalid release description: missing `platforms`");
  }
  const JsonValue* entry = nullptr;
  for (const std::string& key : platform_keys) {
    entry = platforms->find(key);
    // The order of platform_keys is the preference: the first key present wins, and later ones are
    // not tried even if its value turns out not to be an object.
    if (entry != nullptr) break;
  }
  if (entry == nullptr || !entry->is_object()) {
    return fail("invalid release description: no package for this platform");
  }
  QV_TRY(offer.url, string_field(*entry, "url", true));
  QV_TRY(std::string signature, string_field(*entry, "signature", true));
  // Signature text starts with this line, and its space and colon cannot occur in base64, so the
  // two forms can't be confused.
  if (signature.starts_with("untrusted comment:")) {
    offer.signature = std::move(signature);
  } else {
    auto decoded = decode_base64(signature);
    if (!decoded.ok()) return fail("invalid release description: `signature` is not base64");
    offer.signature = std::move(decoded).value();
  }
  // Written from the parsed value rather than copied from the input, so the text is known to be
  // valid JSON.
  offer.raw_json = to_json_text(*parsed);
  return std::optional<ReleaseOffer>(std::move(offer));
}

std::string offer_json(const ReleaseOffer& offer, std::uint64_t handle) {
  // An empty string stands for an absent field here, so a description with "notes": "" also
  // reaches the page as null.
  auto text_or_null = [](const std::string& text) {
    return text.empty() ? std::optional<std::string>() : std::optional<std::string>(text);
  };
  JsonWriter writer;
  writer.begin_object()
      .field("rid", handle)
      .field("currentVersion", offer.current_version)
      .field("version", offer.version)
      .field("date", text_or_null(offer.pub_date))
      .field("body", text_or_null(offer.notes))
      .key("rawJson")
      .raw(offer.raw_json)
      .end_object();
  return writer.take();
}

}  // namespace qv::shell
