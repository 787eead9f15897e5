// What libtiff holds of its own while it decodes (tiff_data.h).
#include "media/tiff_data.h"

#include <algorithm>

namespace qv::media {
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
