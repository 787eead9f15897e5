// Reading the image preprocessing settings (preprocess_config.h).
#include "embedding/preprocess_config.h"

#include <limits>

#include "core/json_decode.h"

namespace qv::embedding {
namespace {

// The member `key` of an object, or nullptr (also for a non-object). The file
// is read as a generic JSON value, where a key given twice is no error and
// the later value replaces the earlier one.
const JsonValue* member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const JsonValue* found = nullptr;
  for (const JsonMember& m : object.members()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// A null or non-object `size` ends up as none, so the caller need not check it first. Zero passes;
// a negative number, a fraction or a string is not kUnsigned and gives none.
std::optional<std::uint32_t> read_size_entry(const JsonValue* size, std::string_view key) {
  if (size == nullptr) return std::nullopt;
  const JsonValue* value = member(*size, key);
  if (value == nullptr || value->kind() != JsonKind::kUnsigned) return std::nullopt;
  // Tested before the cast, which keeps only the low 32 bits: 4294967296 would otherwise come out
  // as a width of 0.
  if (value->unsigned_value() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value->unsigned_value());
}

std::optional<float> read_number(const JsonValue* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  auto number = json::as_f32(*value);
  if (!number.ok()) return std::nullopt;
  return number.value();
}

std::optional<bool> read_flag(const JsonValue* value) {
  if (value == nullptr || !value->is_bool()) return std::nullopt;
  return value->bool_value();
}

}  // namespace

// All or nothing: one element that is no number, or that as_f32 refuses, drops the whole triple,
// so read channels never mix with default ones. The count is checked before the loop indexes the
// elements.
std::optional<std::array<float, 3>> read_color_triple(const JsonValue& config, std::string_view key) {
  const JsonValue* value = member(config, key);
  if (value == nullptr || !value->is_array() || value->elements().size() != 3) return std::nullopt;
  std::array<float, 3> triple{};
  for (std::size_t c = 0; c < 3; ++c) {
    auto number = read_number(&value->elements()[c]);
    if (!number) return std::nullopt;
    triple[c] = *number;
  }
  return triple;
}

PreprocessConfig preprocess_config_from_json(const JsonValue& config) {
  PreprocessConfig out;
  const JsonValue* size = member(config, "size");
  // Width and height fall back separately: a size of {"width": 384} gives 384 x 224.
  if (auto width = read_size_entry(size, "width")) out.width = *width;
  if (auto height = read_size_entry(size, "height")) out.height = *height;
  if (auto mean = read_color_triple(config, "image_mean")) out.image_mean = *mean;
  if (auto deviation = read_color_triple(config, "image_std")) out.image_std = *deviation;
  if (auto factor = read_number(member(config, "rescale_factor"))) out.rescale_factor = *factor;
  // The condition tests whether a flag was given, not its value, so an explicit false gets through
  // and overrides the default true.
  if (auto flag = read_flag(member(config, "do_rescale"))) out.do_rescale = *flag;
  if (auto flag = read_flag(member(config, "do_normalize"))) out.do_normalize = *flag;
  return out;
}

}  // namespace qv::embedding
