// Supported extensions and MIME types; see supported_images.h.
#include "indexing/supported_images.h"

#include <array>

#include "core/unicode.h"

namespace qv::indexing {
namespace {

// Recognises picture files by the end of their name and gives the MIME type for an extension, both
// from one fixed table. Table comparisons are exact, so the file name's extension is folded to
// lower case first and can then be passed on to the MIME look-up as it is.
struct KnownType {
  std::string_view extension;
  std::string_view mime_type;
};

// The size must match the rows: a spare entry would have an empty extension, which an empty
// argument to the MIME look-up would match.
constexpr std::array<KnownType, 11> kKnownTypes{{
    {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"png", "image/png"},   {"webp", "image/webp"},
    {"gif", "image/gif"},   {"bmp", "image/bmp"},   {"tif", "image/tiff"},  {"tiff", "image/tiff"},
    {"heic", "image/heic"}, {"heif", "image/heif"}, {"avif", "image/avif"},
}};

}  // namespace

std::optional<std::string> supported_image_extension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // No dot, or only the leading dot of a dot-name: no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // For "a.b.JPG" dot is 3 and raw is "JPG"; for "photo." raw is empty.
  const std::string_view raw = file_name.substr(dot + 1);
  if (raw.empty() || !is_valid_utf8(raw)) return std::nullopt;
  std::string lower(raw);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const KnownType& known : kKnownTypes) {
    if (known.extension == lower) return lower;
  }
  return std::nullopt;
}

std::string mime_type_for_extension(std::string_view extension) {
  for (const KnownType& known : kKnownTypes) {
    if (known.extension == extension) return std::string(known.mime_type);
  }
  return "application/octet-stream";
}

}  // namespace qv::indexing
