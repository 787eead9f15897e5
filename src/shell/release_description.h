// The updater's side of the release description ("latest.json"): one
// document that both the updater and the page read. The updater reads
// `version`, `notes`, `pub_date` and `platforms`, a map from a platform key
// to {`url`, `signature`}: the update package's address and its minisign
// signature file (the file's text, or that text in base64). On Linux the
// keys "linux-x86_64" and then "linux" are looked up. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qv::shell {

struct ReleaseOffer {
  std::string current_version;
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // the .minisig text, decoded
  std::string raw_json;
};

// 1, 0 or -1: dot-separated parts read as decimal numbers from their leading
// digits, a missing or non-numeric part counting as 0 (so "1.0" == "1.0.0").
int compare_versions(std::string_view a, std::string_view b);

// The offer in `description` when its version is newer than
// `current_version`, none when it is not. Failures ("invalid release
// description: ...") for text that is not a JSON object, missing or mistyped
// fields, and no entry for any of `platform_keys`.
Result<std::optional<ReleaseOffer>> read_release_description(std::string_view description,
                                                             std::string_view current_version,
                                                             std::span<const std::string> platform_keys);

// The offer as the page receives it from "shell:update_check": {"rid" (the
// handle that install and close name), "currentVersion", "version", "date"
// and "body" (null when the description has none), "rawJson" (the whole
// description)}.
std::string offer_json(const ReleaseOffer& offer, std::uint64_t handle);

}  // namespace qv::shell
