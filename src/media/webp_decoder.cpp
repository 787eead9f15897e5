// WebP decoding with libwebp (decoders.h): still pictures as RGB or RGBA,
// animations as their first frame on the full canvas.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "media/decoders.h"
#include "media/webp_data.h"

namespace qv::media {
namespace {

const char* status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "WebP decoder ran out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid WebP decoding parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "WebP bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED: return "WebP decoding suspended";
    case VP8_STATUS_USER_ABORT: return "WebP decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP file is truncated";
  }
  return "unknown WebP error";
}

// What libwebp holds of its own while it decodes a still picture, beyond
// the rows it writes into ours: a lossless picture is decoded whole into
// its packed pixels (4 bytes a pixel) first; a lossy one with alpha keeps
// the alpha plane (1 byte a pixel) and, when that plane is compressed, the
// plane's lossless decoder's pixels (up to 4 more). A lossy picture without
// alpha needs a few rows of macroblocks only.
constexpr std::uint64_t kMostBytesPerPixel = 5;

std::uint64_t working_bytes(const WebPBitstreamFeatures& features, ImageSize size) {
  if (features.format == 2) return size.pixel_count() * 4;
  if (features.has_alpha) return size.pixel_count() * kMostBytesPerPixel;
  return 0;
}

struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

Result<DecodedImage> decode_first_frame(Bytes data, const DecodeOptions& options) {
  WebPAnimDecoderOptions decoder_options;
  if (!WebPAnimDecoderOptionsInit(&decoder_options)) return fail("failed to initialise the WebP decoder");
  decoder_options.color_mode = MODE_RGBA;
  decoder_options.use_threads = 0;
  WebPData input{data.data(), data.size()};
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(WebPAnimDecoderNew(&input, &decoder_options));
  if (!decoder) return fail("invalid WebP animation");
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) return fail("invalid WebP animation");
  // The canvas was checked by the caller; the demuxer keeps frames within it.
  const ImageSize canvas_size{info.canvas_width, info.canvas_height};
  // The animation decoder keeps a canvas and the previous one of its own,
  // and decodes each frame with the buffers of a still picture.
  QV_TRY(DecodeHold hold, admit_decode(options, data, canvas_size, ChannelLayout::kRgba, SampleType::kU8,
                                       canvas_size.pixel_count() * (2 * 4 + kMostBytesPerPixel)));
  QV_TRY(DecodedImage image,
         allocate_image(canvas_size, ChannelLayout::kRgba, SampleType::kU8, options.max_pixels));
  image.hold = std::move(hold);
  std::uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) return fail("failed to decode WebP frame");
  std::memcpy(image.pixels.data(), canvas, image.pixels.size());
  return image;
}

}  // namespace

Result<DecodedImage> decode_webp(Bytes data, const DecodeOptions& options) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
  if (status != VP8_STATUS_OK) return fail(status_text(status));
  if (features.width <= 0 || features.height <= 0) return fail("image has no pixels");
  const ImageSize size{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
  QV_TRY_STATUS(check_image_size(size, options.max_pixels));
  // The header alone can promise any canvas; the image data must be there
  // before memory is set aside for it.
  if (auto missing = missing_webp_data(data)) return fail(*missing);
  if (features.has_animation) return decode_first_frame(data, options);

  const bool alpha = features.has_alpha != 0;
  const ChannelLayout layout = alpha ? ChannelLayout::kRgba : ChannelLayout::kRgb;
  QV_TRY(DecodeHold hold, admit_decode(options, data, size, layout, SampleType::kU8, working_bytes(features, size)));
  QV_TRY(DecodedImage image, allocate_image(size, layout, SampleType::kU8, options.max_pixels));
  image.hold = std::move(hold);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return fail("failed to initialise the WebP decoder");
  config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(image.row_bytes());
  config.output.u.RGBA.size = image.pixels.size();
  const VP8StatusCode decoded = WebPDecode(data.data(), data.size(), &config);
  WebPFreeDecBuffer(&config.output);  // frees nothing of ours (external memory)
  if (decoded != VP8_STATUS_OK) return fail(status_text(decoded));
  return image;
}

}  // namespace qv::media
