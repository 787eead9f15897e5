// Image files to planar encoder input (image_preprocess.h). Compiled with
// -ffp-contract=off (top CMakeLists.txt) so that v * s - mean is rounded
// after the multiply, as the encoders were trained to expect.
#include "embedding/image_preprocess.h"

#include <array>
#include <filesystem>
#include <new>

#include "media/image_file.h"
#include "media/resize.h"

namespace qv::embedding {
namespace {

// The value of every 8-bit level of one channel. Each entry is computed with
// the same operations in the same order as a per-pixel computation would, so
// the table changes nothing but the speed.
std::array<float, 256> channel_table(const PreprocessConfig& config, int channel) {
  std::array<float, 256> table{};
  const float scale = config.do_rescale ? config.rescale_factor : 1.0F;
  for (int level = 0; level < 256; ++level) {
    const float v = static_cast<float>(level);
    float value = v * scale;
    if (config.do_normalize) {
      value = value - config.image_mean[channel];
      value = value / config.image_std[channel];
    }
    table[level] = value;
  }
  return table;
}

}  // namespace

void append_preprocessed_pixels(media::Rgb8Image image, const PreprocessConfig& config, std::vector<float>& out) {
  if (config.width == 0 || config.height == 0) return;
  image = media::resize_triangle(std::move(image), media::ImageSize{config.width, config.height});
  const std::size_t plane = std::size_t{config.width} * config.height;
  const std::size_t start = out.size();
  out.resize(start + 3 * plane);
  for (int c = 0; c < 3; ++c) {
    const std::array<float, 256> table = channel_table(config, c);
    float* dst = out.data() + start + static_cast<std::size_t>(c) * plane;
    const std::uint8_t* src = image.pixels.data() + c;
    for (std::size_t i = 0; i < plane; ++i, src += 3) dst[i] = table[*src];
  }
}

Result<std::vector<float>> preprocess_image(const std::string& path, const PreprocessConfig& config,
                                            media::DecodeBudget* budget) {
  media::DecodeOptions options;
  options.budget = budget;
  QV_TRY(media::DecodedImage decoded, media::decode_source_image(std::filesystem::path(path), options));
  std::vector<float> values;
  try {
    append_preprocessed_pixels(media::to_rgb8(std::move(decoded)), config, values);
  } catch (const std::bad_alloc&) {
    return fail("failed to preprocess image " + path + ": out of memory");
  }
  return values;
}

}  // namespace qv::embedding
