// Format detection by signature and by extension (image_format.h).
#include "media/image_format.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/unicode.h"

namespace qv::media {
namespace {

// Picks a picture's decoder from its leading bytes and falls back on the file name when they match
// nothing. choose_format joins the two tests: detect_format_from_signature compares fixed byte
// patterns, and a miss sends the text from path_extension on to format_from_extension.
// is_heic_path takes the same route through the extension but does not look at content. No state
// is kept between calls.
bool starts_with(std::span<const std::uint8_t> head, const char* signature, std::size_t length) {
  // The length is passed in because some signatures hold NUL bytes: strlen would stop at 3 in
  // "II*\0" and leave the fourth byte unchecked.
  return head.size() >= length && std::memcmp(head.data(), signature, length) == 0;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<ImageFormat> detect_format_from_signature(std::span<const std::uint8_t> head) {
  if (starts_with(head, "\xFF\xD8\xFF", 3)) return ImageFormat::kJpeg;
  if (starts_with(head, "\x89PNG\r\n\x1A\n", 8)) return ImageFormat::kPng;
  if (starts_with(head, "GIF87a", 6) || starts_with(head, "GIF89a", 6)) return ImageFormat::kGif;
  // RIFF also wraps other content such as WAV audio, so the form type at byte 8, past the 4-byte
  // size, must match too. The test for 12 bytes keeps that memcmp inside head.
  if (head.size() >= 12 && starts_with(head, "RIFF", 4) && std::memcmp(head.data() + 8, "WEBP", 4) == 0) {
    return ImageFormat::kWebp;
  }
  // Classic and BigTIFF, both byte orders.
  if (starts_with(head, "II*\0", 4) || starts_with(head, "MM\0*", 4) || starts_with(head, "II+\0", 4) ||
      starts_with(head, "MM\0+", 4)) {
    return ImageFormat::kTiff;
  }
  if (starts_with(head, "BM", 2)) return ImageFormat::kBmp;
  return std::nullopt;
}

std::optional<ImageFormat> format_from_extension(std::string_view extension) {
  const std::string ext = ascii_lower(extension);
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif") return ImageFormat::kJpeg;
  if (ext == "png" || ext == "apng") return ImageFormat::kPng;
  if (ext == "webp") return ImageFormat::kWebp;
  if (ext == "gif") return ImageFormat::kGif;
  if (ext == "tif" || ext == "tiff") return ImageFormat::kTiff;
  if (ext == "bmp" || ext == "dib") return ImageFormat::kBmp;
  return std::nullopt;
}

std::optional<std::string> path_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // "photo." gives an empty string, not nullopt; it matches no format and is not HEIC.
  return name.substr(dot + 1);
}

std::optional<ImageFormat> choose_format(std::span<const std::uint8_t> head,
                                         const std::filesystem::path& path) {
  // A PNG named x.jpg is therefore decoded as PNG.
  if (auto by_content = detect_format_from_signature(head)) return by_content;
  const auto extension = path_extension(path);
  if (!extension || !is_valid_utf8(*extension)) return std::nullopt;
  return format_from_extension(*extension);
}

bool is_heic_path(const std::filesystem::path& path) {
  const auto extension = path_extension(path);
  if (!extension || !is_valid_utf8(*extension)) return false;
  const std::string lower = ascii_lower(*extension);
  return lower == "heic" || lower == "heif";
}

const char* format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::kJpeg: return "JPEG";
    case ImageFormat::kPng: return "PNG";
    case ImageFormat::kWebp: return "WebP";
    case ImageFormat::kGif: return "GIF";
    case ImageFormat::kTiff: return "TIFF";
    case ImageFormat::kBmp: return "BMP";
  }
  // Reached only by a value outside the enum.
  return "unknown";
}

}  // namespace qv::media
