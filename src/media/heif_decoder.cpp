// HEIC/HEIF decoding with libheif in this process (decoders.h): the primary
// image as 8-bit RGB, as it is stored. The file's rotation, mirroring and
// cropping are not applied, as no other format here applies its orientation
// tag: a picture gives the same thumbnail and model input whatever its
// container.
#include <libheif/heif.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "media/decoders.h"
#include "media/hevc_sizes.h"

namespace qv::media {
namespace {

// libheif wants one heif_init before use (it loads its plugins); it is
// reference-counted and the process keeps it until exit.
void ensure_heif_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

struct ContextFree {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleRelease {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct OptionsFree {
  void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};
struct ImageRelease {
  void operator()(heif_image* image) const { heif_image_release(image); }
};

// A decoder plugin that is there and fails has met coded data it cannot
// read: that file is broken, and advice to install the plugin would mislead.
bool is_missing_codec(const heif_error& error) {
  if (error.code == heif_error_Unsupported_feature && error.subcode == heif_suberror_Unsupported_codec) return true;
  return error.code == heif_error_Decoder_plugin_error && heif_have_decoder_for_format(heif_compression_HEVC) == 0;
}

HeifDecodeResult failed(HeifFailure kind, std::string cause) {
  HeifDecodeResult result;
  result.error = {kind, std::move(cause)};
  return result;
}

HeifDecodeResult failed(const heif_error& error) {
  return failed(is_missing_codec(error) ? HeifFailure::kCodecMissing : HeifFailure::kUndecodable,
                error.message != nullptr ? error.message : "HEIF decoding failed");
}

}  // namespace

bool heif_hevc_decoder_available() {
  ensure_heif_initialised();
  return heif_have_decoder_for_format(heif_compression_HEVC) != 0;
}

HeifDecodeResult decode_heif(Bytes data, const DecodeOptions& options) {
  ensure_heif_initialised();
  // No size the file states binds the decoder: the primary item's header,
  // another item's, a grid's output and the coded streams are all separate
  // fields, and the HEVC decoder works on whatever its stream says. The
  // largest of them all bounds what the decode can allocate; any one above
  // the cap refuses the file, and so does an item whose size cannot be read.
  const HeifSizes stated = heif_picture_sizes(data);
  if (stated.overlapping_items) return failed(HeifFailure::kUndecodable, "HEIF items overlap each other");
  if (stated.unreadable_items) {
    return failed(HeifFailure::kUndecodable, "HEIF image item points past its data or cannot be read");
  }
  std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
  if (!context) return failed(HeifFailure::kUndecodable, "failed to initialise the HEIF decoder");
  heif_context_set_maximum_image_size_limit(context.get(), heif_side_limit(stated));
  heif_error error = heif_context_read_from_memory_without_copy(context.get(), data.data(), data.size(), nullptr);
  if (error.code != heif_error_Ok) return failed(error);

  heif_image_handle* raw_handle = nullptr;
  error = heif_context_get_primary_image_handle(context.get(), &raw_handle);
  if (error.code != heif_error_Ok) return failed(error);
  std::unique_ptr<heif_image_handle, HandleRelease> handle(raw_handle);

  const int width = heif_image_handle_get_ispe_width(handle.get());
  const int height = heif_image_handle_get_ispe_height(handle.get());
  if (width <= 0 || height <= 0) return failed(HeifFailure::kUndecodable, "image has no pixels");
  ImageSize largest{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  for (const std::vector<ImageSize>* sizes : {&stated.declared, &stated.coded}) {
    for (const ImageSize size : *sizes) {
      if (size.pixel_count() > largest.pixel_count()) largest = size;
    }
  }
  if (Status fits = check_image_size(largest, options.max_pixels); !fits.ok()) {
    return failed(HeifFailure::kUndecodable, fits.error());
  }
  // libheif decodes into planes of its own (up to 16 bits a sample at 4:2:0:
  // 3 bytes a pixel) and converts them into an interleaved RGB image of its
  // own (3 more) before the copy into ours.
  Result<DecodeHold> hold =
      admit_decode(options, data, largest, ChannelLayout::kRgb, SampleType::kU8, largest.pixel_count() * 6);
  if (!hold.ok()) return failed(HeifFailure::kUndecodable, hold.error());

  std::unique_ptr<heif_decoding_options, OptionsFree> decoding(heif_decoding_options_alloc());
  if (!decoding) return failed(HeifFailure::kUndecodable, "failed to initialise the HEIF decoder");
  decoding->ignore_transformations = 1;
  heif_image* raw_image = nullptr;
  error = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                            decoding.get());
  if (error.code != heif_error_Ok) return failed(error);
  std::unique_ptr<heif_image, ImageRelease> decoded(raw_image);

  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
  const int plane_width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
  const int plane_height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
  if (plane == nullptr || plane_width <= 0 || plane_height <= 0 || stride < plane_width * 3) {
    return failed(HeifFailure::kUndecodable, "HEIF decoder returned no RGB plane");
  }
  const ImageSize decoded_size{static_cast<std::uint32_t>(plane_width), static_cast<std::uint32_t>(plane_height)};
  Result<DecodedImage> image = allocate_image(decoded_size, ChannelLayout::kRgb, SampleType::kU8, options.max_pixels);
  if (!image.ok()) return failed(HeifFailure::kUndecodable, image.error());
  image->hold = std::move(hold).value();
  const std::size_t row_bytes = image->row_bytes();
  for (int y = 0; y < plane_height; ++y) {
    std::memcpy(image->pixels.data() + static_cast<std::size_t>(y) * row_bytes,
                plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride), row_bytes);
  }
  HeifDecodeResult result;
  result.image = std::move(image).value();
  return result;
}

}  // namespace qv::media
