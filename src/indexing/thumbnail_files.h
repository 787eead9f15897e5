// Thumbnail files: making one from a source picture, and deleting one named
// by the catalogue. Thumbnails live directly in the application's
// thumbnails folder, one "<asset id>.jpg" each, 8-bit RGB JPEG at quality 75,
// at most 320 pixels a side.
//
// Thread safety: every function may run on many threads at once. Two stages
// may make the same thumbnail at the same moment: each writes a temporary
// file of its own in the thumbnails folder and renames it over the final
// name, so a reader never sees a half-written file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "media/decode_budget.h"
#include "media/image.h"

namespace qv::indexing {

inline constexpr std::uint32_t kThumbnailBox = 320;
inline constexpr int kThumbnailQuality = 75;
inline constexpr std::uint64_t kThumbnailSourceMaxBytes = 104'857'600;  // 100 MiB
inline constexpr const char* kUnsupportedThumbnailFormat = "unsupported thumbnail format";
inline constexpr const char* kThumbnailSourceTooLarge = "source image is too large for thumbnail generation";

// The thumbnails folder joined with `asset_id` + ".jpg".
std::filesystem::path thumbnail_path_for(const std::filesystem::path& thumbnails_dir, std::string_view asset_id);

// Makes the thumbnail of `source` at `thumbnail` and returns its size:
//   - the extension (ASCII-lower-cased, valid UTF-8) must be one of jpg, jpeg,
//     png, gif, bmp, tif, tiff, webp, heic, heif, else
//     "unsupported thumbnail format";
//   - the source's metadata must be readable (links followed), else the
//     system's text; a file above 100 MiB fails with
//     "source image is too large for thumbnail generation";
//   - decoding (media/image_file.h) keeps the decoders' pixel cap and passes
//     their texts on; it reserves its memory in `budget` when one is given;
//     a JPEG is decoded at the smallest DCT scale (1/8 to 8/8) that still
//     covers the thumbnail, so a large photograph never needs its full
//     raster here (the thumbnail differs from one made from the full decode
//     by less than its own JPEG encoding changes it);
//   - the picture is fitted into 320 x 320 (enlarged when smaller) by area
//     averaging as it is decoded (media::decode_fitted), so the decode holds
//     the thumbnail and a few rows, converted to 8-bit RGB with alpha
//     dropped, and written as a JPEG of quality 75, replacing any earlier
//     file.
Result<media::ImageSize> generate_thumbnail(const std::filesystem::path& source,
                                            const std::filesystem::path& thumbnail,
                                            media::DecodeBudget* budget = nullptr);


}  // namespace qv::indexing
