// The strip and tile data bound of TIFF files (tiff_data.h).
#include "media/tiff_data.h"

#include <algorithm>

namespace qv::media {
namespace {

// How many bytes one stored byte can decode to at most, per compression,
// or 0 when the compression gives no useful bound.
//   none      1
//   PackBits  64: a two-byte packet repeats a byte at most 128 times
//   LZW       3,641: every code takes at least 9 bits and stands for at
//             most 4,096 bytes (no string outgrows the 4,096-entry table)
//   Deflate   1,032: a 258-byte match coded in two bits
// JPEG, CCITT fax (one bit can stand for a whole row), ZSTD, LZMA and the
// rest can code a flat picture in next to nothing; for them the decode is
// bounded by the cap on its memory alone.
std::uint64_t max_expansion(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_LZW: return 3641;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032;
    default: return 0;
  }
}

std::uint16_t compression_of(TIFF* tiff) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  return compression;
}

}  // namespace

std::optional<std::string> missing_tiff_data(TIFF* tiff, std::uint64_t file_size, ImageSize size) {
  const std::uint64_t expansion = max_expansion(compression_of(tiff));
  if (expansion == 0) return std::nullopt;
  const bool tiled = TIFFIsTiled(tiff) != 0;
  const std::uint32_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  std::uint32_t rows_per_strip = size.height;
  if (!tiled) TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, size.height);
  const std::uint32_t strips_per_plane = (size.height + rows_per_strip - 1) / rows_per_strip;
  // What the strips or tiles decode to: a tile always codes its whole
  // square, the last strip of a plane only the rows left.
  std::uint64_t needed = 0;
  std::uint64_t present = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (tiled) {
      needed += TIFFTileSize64(tiff);
    } else {
      const std::uint32_t first_row = i % strips_per_plane * rows_per_strip;
      needed += TIFFVStripSize64(tiff, std::min(rows_per_strip, size.height - first_row));
    }
    // Only the part of each that lies inside the file can be read.
    const std::uint64_t offset = TIFFGetStrileOffset(tiff, i);
    if (offset < file_size) present += std::min(TIFFGetStrileByteCount(tiff, i), file_size - offset);
  }
  // A byte each for the codes that close a compressed stream.
  if ((present + count) * expansion >= needed) return std::nullopt;
  return "TIFF file is truncated: " + std::to_string(present) + " bytes of " + (tiled ? "tile" : "strip") +
         " data cannot hold a " + std::to_string(size.width) + "x" + std::to_string(size.height) + " picture";
}

std::uint64_t tiff_rgba_reader_buffer_bytes(TIFF* tiff) {
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t samples = 1;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  // Separate planes: it reads red, green, blue and alpha at most.
  const std::uint64_t planes = planar == PLANARCONFIG_SEPARATE ? std::min<std::uint16_t>(samples, 4) : 1;
  return planes * (TIFFIsTiled(tiff) ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff));
}

}  // namespace qv::media
