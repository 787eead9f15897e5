// The in-memory images of the media layer: what a decoder hands back (any
// channel layout and bit depth, as the file holds it) and the 8-bit RGB form
// that thumbnails, embedding proxies and the image encoder work on. The
// decoders, the resizers and the JPEG encoder of this folder, and the
// embedding and indexing layers above, share these records.
//
// Thread safety: plain values; every function here is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/result.h"
#include "media/decode_budget.h"

namespace qv::media {

// Width and height in pixels.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::uint64_t pixel_count() const { return std::uint64_t{width} * height; }
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// Channels per pixel, in the order they are stored.
enum class ChannelLayout : std::uint8_t {
  kLuma,       // grey
  kLumaAlpha,  // grey, alpha
  kRgb,        // red, green, blue
  kRgba,       // red, green, blue, alpha (straight, not premultiplied)
};

// How one channel value is stored.
enum class SampleType : std::uint8_t {
  kU8,   // 0..255
  kU16,  // 0..65535, host byte order
  kF32,  // 0.0..1.0 nominal, host byte order; values outside are clamped on conversion
};

std::size_t channel_count(ChannelLayout layout);
std::size_t sample_bytes(SampleType type);

// The largest picture a decoder accepts. A file of a few kilobytes can
// declare 50,000 x 50,000 pixels; several workers decoding such files at once
// would each try to allocate gigabytes. 200 megapixels keeps every picture
// the rest of the program accepts (embedding proxies go up to 120
// megapixels).
inline constexpr std::uint64_t kDefaultMaxPixels = 200'000'000;

// The most memory one decode may hold: what its sink keeps and the codec's
// own buffers (row_sink.h). Thumbnails and proxies are averaged while they
// are read, so what they hold follows the output, save for the buffers a
// codec keeps for the whole picture: a progressive (multi-scan) JPEG's
// coefficients (six bytes a pixel at 4:4:4, 1.2 GB at the pixel cap),
// HEIF's planes (six bytes a pixel), a WebP's output and transform buffers
// (up to nine bytes a pixel, and the file). The limit admits every such
// fitted decode up to 120 megapixels, the most the embedding proxies take,
// and a JPEG or HEIF up to the pixel cap; the decode budget bounds what
// decodes hold together. A decode that keeps the whole picture
// (open_image_file: small pictures for the embedding worker) counts its
// raster too, and a 200-megapixel one in 16-bit RGBA (1.6 GB) is refused.
inline constexpr std::uint64_t kDefaultMaxDecodeBytes = 1'250'000'000;

// A decoded picture as the file holds it. `pixels` holds `size.height` rows
// of `size.width` pixels, top row first, each pixel `channel_count(layout)`
// samples of `sample_bytes(sample)` bytes, without padding. A picture made
// by allocate_image has room for its 8-bit RGB form behind it (capacity), so
// to_rgb8 never holds two copies of a large picture.
//
// `source_size` is the picture's size in the file. It equals `size` unless a
// decoder shrank the picture while decoding (see DecodeOptions::fit_box);
// callers that fit the picture into a box compute the target from it, so the
// result has the same size whether or not the decoder shrank.
//
// `hold` is the decode's reservation in a DecodeBudget (empty when the
// decode had none or was small): it lives as long as the pixels do, and
// to_rgb8 hands it on with them.
struct DecodedImage {
  ImageSize size;
  ImageSize source_size;
  ChannelLayout layout = ChannelLayout::kRgb;
  SampleType sample = SampleType::kU8;
  std::vector<std::uint8_t> pixels;
  DecodeHold hold;

  std::size_t bytes_per_pixel() const { return channel_count(layout) * sample_bytes(sample); }
  std::size_t row_bytes() const { return bytes_per_pixel() * size.width; }
};

// An 8-bit RGB picture: `width` x `height` pixels of three bytes (R, G, B),
// rows top first, no padding. `hold` as for DecodedImage: a picture made by
// to_rgb8 keeps the decode's reservation; the resizers' results hold none.
struct Rgb8Image {
  Rgb8Image() = default;
  Rgb8Image(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> data)
      : width(w), height(h), pixels(std::move(data)) {}

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  DecodeHold hold;

  ImageSize size() const { return {width, height}; }
};

// Makes a DecodedImage of the given layout whose pixel buffer has the right
// length (contents unspecified) and room for the picture as 8-bit RGB.
// Fails with "image too large: {W}x{H} exceeds {max} pixels" when width x
// height is above `max_pixels`, and with "image has no pixels" when a side
// is 0, so no decoder allocates for a picture it would refuse anyway.
Result<DecodedImage> allocate_image(ImageSize size, ChannelLayout layout, SampleType sample,
                                    std::uint64_t max_pixels);

// The same check on its own, for decoders that learn the size before they
// know the layout.
Status check_image_size(ImageSize size, std::uint64_t max_pixels);

// The bytes a picture of `size` takes as decoded in `layout` and `sample`,
// or as 8-bit RGB when that is more: what allocate_image sets aside.
std::uint64_t decoded_bytes(ImageSize size, ChannelLayout layout, SampleType sample);

// Converts to 8-bit RGB: grey is copied to all three channels; alpha is
// dropped without blending against any background (the colours stored under
// transparent pixels stay); 16-bit samples are scaled to 8 bits with
// rounding (v * 255 / 65535); float samples are clamped to 0..1, scaled by
// 255 and rounded. The conversion works in the image's own buffer when it
// has room for the result (an 8-bit RGB image gives it up as it is), and
// copies otherwise.
Rgb8Image to_rgb8(DecodedImage image);

// The same conversion for `count` pixels from `in` to `out`, which must not
// overlap: what a decoder's rows go through on their way into a reduced
// picture.
void convert_to_rgb8(const std::uint8_t* in, ChannelLayout layout, SampleType sample, std::size_t count,
                     std::uint8_t* out);

}  // namespace qv::media
