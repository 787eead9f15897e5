// Shared set-up of the runner, encoding, cache and proxy tests: profiles whose
// folder is one of the tiny committed colour models (tests/fixtures/models),
// installed into a temporary models folder, and small pictures written with
// libpng so their pixels are exact.
#pragma once

#include <png.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/records/model_profile.h"
#include "support/temp_dir.h"

namespace qv::testing {

using Rgb = std::array<std::uint8_t, 3>;

inline ModelProfile encoder_profile(const std::string& id, std::optional<std::uint32_t> dim,
                                    std::vector<std::string> modalities = {"image", "text"}) {
  ModelProfile profile;
  profile.id = id;
  profile.provider_type = "local_onnx";
  profile.model_name = "tiny colour model";
  profile.model_version = "1";
  profile.display_name = id;
  profile.modalities = std::move(modalities);
  profile.embedding_dim = dim;
  profile.status = "active";
  return profile;
}

// Copies the fixture folder (e.g. "tiny-768", "variants/two-outputs") as the
// model directory of `profile_id` under `models_dir`; returns that directory.
inline std::filesystem::path install_tiny_model(const std::filesystem::path& models_dir,
                                                const std::string& fixture_folder, const std::string& profile_id) {
  const std::filesystem::path target = models_dir / sanitize_storage_id(profile_id);
  std::filesystem::create_directories(target);
  std::filesystem::copy(fixture_path("models/" + fixture_folder), target,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  return target;
}

// An 8-bit RGB PNG of `pixels` (w x h x 3 bytes, rows top first).
inline void write_rgb_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h,
                          const std::vector<std::uint8_t>& pixels) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot create " + path.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < h; ++y) {
    png_write_row(png, const_cast<png_bytep>(pixels.data() + std::size_t{y} * w * 3));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

inline std::vector<std::uint8_t> flat_pixels(std::uint32_t w, std::uint32_t h, Rgb colour) {
  std::vector<std::uint8_t> pixels;
  pixels.reserve(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) pixels.insert(pixels.end(), colour.begin(), colour.end());
  return pixels;
}

inline void write_flat_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, Rgb colour) {
  write_rgb_png(path, w, h, flat_pixels(w, h, colour));
}

inline double vector_norm(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

inline double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) sum += static_cast<double>(a[i]) * b[i];
  return sum;
}

}  // namespace qv::testing
