// Photo-like test pictures for bench_encoders (samples.h).
#include "samples.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace qv::bench {

media::Rgb8Image photo_like(std::uint32_t width, std::uint32_t height) {
  media::Rgb8Image image;
  image.width = width;
  image.height = height;
  image.pixels.resize(std::size_t{width} * height * 3);
  // One generator serves the whole picture, drawn once per channel in row order, so changing the
  // loop order or adding a draw changes every later pixel.
  std::mt19937 random(42);
  std::uniform_int_distribution<int> noise(-16, 16);
  std::uint8_t* p = image.pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Both fractions stay in [0, 1), so the same pattern stretches to any size. A zero width or
      // height never reaches these divisions.
      const double fx = static_cast<double>(x) / width;
      const double fy = static_cast<double>(y) / height;
      // The top left pixel, where both fractions are 0, starts from 0, 40, 120 before noise.
      const int base[3] = {static_cast<int>(200 * fx + 30 * std::sin(fy * 20)),
                           static_cast<int>(180 * fy + 40 * std::cos(fx * 13)),
                           static_cast<int>(120 + 60 * std::sin((fx + fy) * 9))};
      // Red can fall to about -46 and green to about -56, and without the clamp the cast would
      // wrap them: -5 would become a bright 251.
      for (int c = 0; c < 3; ++c) *p++ = static_cast<std::uint8_t>(std::clamp(base[c] + noise(random), 0, 255));
    }
  }
  return image;
}

bool write_png(const std::filesystem::path& path, const media::Rgb8Image& image) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Rows are packed without padding, so row y starts at y * width * 3.
    png_write_row(png, const_cast<png_bytep>(image.pixels.data() + std::size_t{y} * image.width * 3));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Closing flushes the last buffered bytes, so a full disk may show only here.
  return std::fclose(file) == 0;
}

}  // namespace qv::bench
