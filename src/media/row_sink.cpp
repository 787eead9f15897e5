// Admission of a decode and the whole-picture sink (row_sink.h).
#include "media/row_sink.h"

#include <cstring>
#include <string>

#include "media/decoders.h"

namespace qv::media {

// Widening the width first makes the whole product std::size_t arithmetic. There is no padding
// between rows.
std::size_t row_bytes(const PictureShape& shape) {
  return std::size_t{shape.size.width} * channel_count(shape.layout) * sample_bytes(shape.sample);
}

Status start_rows(const DecodeOptions& options, RowSink& sink, const PictureShape& shape,
                  std::uint64_t working_bytes) {
  // Both sizes are checked: a picture shrunk on load is still refused for its size in the file,
  // and the delivered size must pass too.
  QV_TRY_STATUS(check_image_size(shape.source_size, options.max_pixels));
  QV_TRY_STATUS(check_image_size(shape.size, options.max_pixels));
  const std::uint64_t held = working_bytes + sink.held_bytes(shape);
  // A total equal to the limit is accepted: 10 MB of working bytes plus 20 MB in the sink passes a
  // 30 MB limit.
  if (held > options.max_decode_bytes) {
    return fail("image too large: " + std::to_string(shape.source_size.width) + "x" +
                std::to_string(shape.source_size.height) + " takes " + std::to_string(held) +
                " bytes to decode, above the limit of " + std::to_string(options.max_decode_bytes) + " bytes");
  }
  // Reserving comes after the refusals, so a refused picture takes nothing from the budget, and
  // before begin, which allocates. Without a budget the sink receives a default hold.
  DecodeHold hold;
  if (options.budget != nullptr) hold = options.budget->reserve(held);
  return sink.begin(shape, std::move(hold));
}

ImageCollector::ImageCollector(std::uint64_t max_pixels) : max_pixels_(max_pixels) {}

std::uint64_t ImageCollector::held_bytes(const PictureShape& shape) const {
  return decoded_bytes(shape.size, shape.layout, shape.sample);
}

// The image is built locally and moved into the member at the end, so a failed allocation leaves
// image_ untouched. The hold is stored in the image and therefore leaves with it through take().
Status ImageCollector::begin(const PictureShape& shape, DecodeHold hold) {
  QV_TRY(DecodedImage image, allocate_image(shape.size, shape.layout, shape.sample, max_pixels_));
  image.source_size = shape.source_size;
  image.hold = std::move(hold);
  image_ = std::move(image);
  return {};
}

// Points straight into the final picture, so the count is not needed and commit_rows has nothing
// to do. No bounds are checked: begin must have succeeded and the rows must lie within the
// picture.
std::uint8_t* ImageCollector::rows(std::uint32_t y, std::uint32_t) {
  return image_.pixels.data() + std::size_t{y} * image_.row_bytes();
}

void ImageCollector::commit_rows(std::uint32_t, std::uint32_t) {}

void ImageCollector::put_pixels(std::uint32_t y, std::uint32_t x_first, std::uint32_t x_step, std::uint32_t count,
                                const std::uint8_t* pixels) {
  const std::size_t pixel = image_.bytes_per_pixel();
  std::uint8_t* row = image_.pixels.data() + std::size_t{y} * image_.row_bytes();
  for (std::uint32_t i = 0; i < count; ++i) {
    // Source pixels are packed while targets are spread: x_first 4, x_step 8 and count 3 fill
    // columns 4, 12 and 20.
    std::memcpy(row + (std::size_t{x_first} + std::size_t{i} * x_step) * pixel, pixels + std::size_t{i} * pixel,
                pixel);
  }
}

// The picture is moved out only after the decode succeeds; on failure the partly filled collector
// is dropped.
Result<DecodedImage> collect_rows(Bytes data, const DecodeOptions& options, RowDecoder decode) {
  ImageCollector collector(options.max_pixels);
  QV_TRY_STATUS(decode(ImageSource::over_memory(data), options, collector));
  return collector.take();
}

}  // namespace qv::media
