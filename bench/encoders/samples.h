// The generated pictures bench_encoders measures on: photo-like (smooth
// gradients plus fine noise), so a JPEG of them has a realistic size and
// decodes like a photograph rather than a flat picture.
#pragma once

#include <cstdint>
#include <filesystem>

#include "media/image.h"

namespace qv::bench {

// The same picture for the same size on every run (fixed seed).
media::Rgb8Image photo_like(std::uint32_t width, std::uint32_t height);

// Writes an 8-bit RGB PNG; false when the file could not be written.
bool write_png(const std::filesystem::path& path, const media::Rgb8Image& image);

}  // namespace qv::bench
