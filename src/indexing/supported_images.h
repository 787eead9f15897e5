// The picture files the scan catalogues and the MIME type stored for each.
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::indexing {

// The ASCII-lower-cased extension of a file name (the text after its last
// "."; a name starting with "." and holding no other "." has none) when it is
// one of jpg, jpeg, png, webp, gif, bmp, tif, tiff, heic, heif, avif; nullopt
// otherwise, also for an extension that is not valid UTF-8. `file_name` is
// the raw bytes of the last path component.
std::optional<std::string> supported_image_extension(std::string_view file_name);

// "image/jpeg" for jpg and jpeg, "image/tiff" for tif and tiff, "image/<ext>"
// for png, webp, gif, bmp, heic, heif and avif; "application/octet-stream"
// for anything else. `extension` is lower case, without the dot.
std::string mime_type_for_extension(std::string_view extension);

}  // namespace qv::indexing
