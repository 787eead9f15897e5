// Pictures for the thumbnail tests, written with the media layer's own JPEG
// encoder (its decoders are tested against independent writers elsewhere).
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "media/image.h"
#include "media/jpeg_encoder.h"

namespace qv::testing {

// A w x h JPEG with a smooth gradient.
inline void write_test_jpeg(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h) {
  std::filesystem::create_directories(path.parent_path());
  media::Rgb8Image image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &image.pixels[(std::size_t{y} * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = 128;
    }
  }
  auto written = media::write_jpeg_file(path, image, {});
  ASSERT_TRUE(written.ok()) << written.error();
}

}  // namespace qv::testing
