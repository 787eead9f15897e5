// Reading max_length from a local model manifest (local_model_manifest.h).
#include "embedding/local_model_manifest.h"

#include <cstdint>
#include <optional>

#include "core/json_decode.h"
#include "core/json_reader.h"

namespace qv::embedding {
namespace {

using OptionalLength = std::optional<std::uint64_t>;

// The result stays empty when max_length is absent or null, which leaves the choice of default to
// the caller.
Result<OptionalLength> read_text_encoder(const JsonValue& value) {
  OptionalLength max_length;
  json::RecordReader reader("TextEncoderManifest");
  reader.optional("max_length", [&](const JsonValue& v) {
    return json::assign(max_length, json::as_optional(v, json::as_u64));
  });
  QV_TRY_STATUS(reader.read(value));
  return max_length;
}

}  // namespace

Result<std::size_t> read_manifest_max_length(std::string_view manifest_text) {
  QV_TRY(JsonValue manifest, parse_json(manifest_text));
  OptionalLength max_length;
  json::RecordReader reader("ModelManifest");
  reader.optional("text_encoder", [&](const JsonValue& v) -> Status {
    // A null text_encoder is accepted here and leaves max_length empty, so the default applies.
    if (v.is_null()) return {};
    return json::assign(max_length, read_text_encoder(v));
  });
  QV_TRY_STATUS(reader.read(manifest));
  if (!max_length) return kDefaultMaxLength;
  if (*max_length == 0) return std::size_t{1};
  // The limit is tested on the 64-bit value before the cast, so no large number can be cut short:
  // 77 stays 77 and 4096 becomes 512.
  if (*max_length > kLargestMaxLength) return kLargestMaxLength;
  return static_cast<std::size_t>(*max_length);
}

}  // namespace qv::embedding
