// Which decoder reads a file: the signature at the start of its content
// decides, the extension only when the content is not recognised. Also the
// HEIC/HEIF test on a path, which sends a file to the HEIF decoder instead.
// Used by image_file.cpp and by the thumbnail and embedding code above.
//
// Thread safety: all functions are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::media {

// The formats open_image_file reads. HEIC/HEIF is not among them: those files
// are chosen by extension (is_heic_path) and go to decode_heic.
enum class ImageFormat : std::uint8_t { kJpeg, kPng, kWebp, kGif, kTiff, kBmp };

// The number of leading bytes detect_format_from_signature looks at at most.
inline constexpr std::size_t kSignatureBytes = 12;

// The format whose signature starts `head`, if any.
std::optional<ImageFormat> detect_format_from_signature(std::span<const std::uint8_t> head);

// The format an extension names (ASCII letters compared without case; no
// leading dot), if any: jpg jpeg jpe jfif, png apng, webp, gif, tif tiff,
// bmp dib.
std::optional<ImageFormat> format_from_extension(std::string_view extension);

// Signature first, then the extension of `path`'s last component.
std::optional<ImageFormat> choose_format(std::span<const std::uint8_t> head,
                                         const std::filesystem::path& path);

// The text after the last "." of the path's last component; none when the
// name has no dot or begins with its only dot ("x", ".heic").
std::optional<std::string> path_extension(const std::filesystem::path& path);

// True when the extension, valid UTF-8, with its ASCII letters lower-cased,
// is exactly "heic" or "heif": photo.HEIC and x.Heif count; x.heics,
// x.heic.jpg and a file named just "heic" do not.
bool is_heic_path(const std::filesystem::path& path);

const char* format_name(ImageFormat format);

}  // namespace qv::media
