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

namespace {

// libheif reads the file through these, a box or an item's data at a time.
using HeifInput = HeifReadState;

std::int64_t input_position(void* userdata) {
  return static_cast<std::int64_t>(static_cast<HeifInput*>(userdata)->position);
}

int input_read(void* data, std::size_t size, void* userdata) {
  auto* input = static_cast<HeifInput*>(userdata);
  const Result<std::size_t> got = input->source->read_at(input->position, static_cast<std::uint8_t*>(data), size);
  if (!got.ok() || got.value() != size) return 1;
  input->position += size;
  return 0;
}

int input_seek(std::int64_t position, void* userdata) {
  auto* input = static_cast<HeifInput*>(userdata);
  if (position < 0 || static_cast<std::uint64_t>(position) > input->source->size()) return 1;
  input->position = static_cast<std::uint64_t>(position);
  return 0;
}

heif_reader_grow_status input_wait(std::int64_t target, void* userdata) {
  auto* input = static_cast<HeifInput*>(userdata);
  return target >= 0 && static_cast<std::uint64_t>(target) <= input->source->size()
             ? heif_reader_grow_status_size_reached
             : heif_reader_grow_status_size_beyond_eof;
}

const heif_reader kSourceReader{1, input_position, input_read, input_seek, input_wait};

// Takes the admission (and the budget's reservation) for the stated size
// before libheif allocates, and begins the real sink only once the decoded
// raster's size is known: a turned picture's stored raster can be the
// stated size's transpose, with the same pixels.
class AdmittedBeforeDecode final : public RowSink {
 public:
  explicit AdmittedBeforeDecode(RowSink& sink) : sink_(sink) {}
  std::uint64_t held_bytes(const PictureShape& shape) const override { return sink_.held_bytes(shape); }
  Status begin(const PictureShape&, DecodeHold hold) override {
    hold_ = std::move(hold);
    return {};
  }
  Status begin_sink(const PictureShape& shape) { return sink_.begin(shape, std::move(hold_)); }
  std::uint8_t* rows(std::uint32_t, std::uint32_t) override { return nullptr; }
  void commit_rows(std::uint32_t, std::uint32_t) override {}
  void put_pixels(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, const std::uint8_t*) override {}

 private:
  RowSink& sink_;
  DecodeHold hold_;
};

// Every size the file states, read from its bytes: in place from memory, or
// from a copy of the file that is let go before anything is decoded.
Result<HeifSizes> stated_sizes(const ImageSource& source) {
  std::vector<std::uint8_t> copy;
  QV_TRY(const Bytes bytes, source.view(0, static_cast<std::size_t>(source.size()), copy));
  return heif_picture_sizes(bytes);
}

}  // namespace

Result<std::unique_ptr<heif_context, HeifContextFree>> open_heif_context(const ImageSource& source,
                                                                         const HeifSizes& stated,
                                                                         HeifReadState& state) {
  ensure_heif_initialised();
  std::unique_ptr<heif_context, HeifContextFree> context(heif_context_alloc());
  if (!context) return fail("failed to initialise the HEIF decoder");
  heif_context_set_maximum_image_size_limit(context.get(), heif_side_limit(stated));
  state.source = &source;
  state.position = 0;
  const heif_error error = heif_context_read_from_reader(context.get(), &kSourceReader, &state, nullptr);
  if (error.code != heif_error_Ok) {
    state.message = error.message != nullptr ? error.message : "HEIF decoding failed";
    state.error = error;
    state.error.message = state.message.c_str();
    return fail(state.message);
  }
  return context;
}

std::optional<HeifDecodeError> decode_heif_rows(const ImageSource& source, const DecodeOptions& options,
                                                RowSink& sink) {
  ensure_heif_initialised();
  // No size the file states binds the decoder: the primary item's header,
  // another item's, a grid's output and the coded streams are all separate
  // fields, and the HEVC decoder works on whatever its stream says. The
  // largest of them all bounds what the decode can allocate; any one above
  // the cap refuses the file, and so does an item whose size cannot be read.
  Result<HeifSizes> read_sizes = stated_sizes(source);
  if (!read_sizes.ok()) return HeifDecodeError{HeifFailure::kUndecodable, read_sizes.error()};
  const HeifSizes& stated = read_sizes.value();
  if (stated.overlapping_items) return failed(HeifFailure::kUndecodable, "HEIF items overlap each other").error;
  if (stated.unreadable_items) {
    return failed(HeifFailure::kUndecodable, "HEIF image item points past its data or cannot be read").error;
  }
  HeifReadState state;
  auto opened = open_heif_context(source, stated, state);
  if (!opened.ok()) {
    if (state.error.code != heif_error_Ok) return failed(state.error).error;
    return HeifDecodeError{HeifFailure::kUndecodable, opened.error()};
  }
  const std::unique_ptr<heif_context, HeifContextFree> context = std::move(opened).value();

  heif_image_handle* raw_handle = nullptr;
  heif_error error = heif_context_get_primary_image_handle(context.get(), &raw_handle);
  if (error.code != heif_error_Ok) return failed(error).error;
  std::unique_ptr<heif_image_handle, HandleRelease> handle(raw_handle);

  const int width = heif_image_handle_get_ispe_width(handle.get());
  const int height = heif_image_handle_get_ispe_height(handle.get());
  if (width <= 0 || height <= 0) return failed(HeifFailure::kUndecodable, "image has no pixels").error;
  ImageSize largest{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  for (const std::vector<ImageSize>* sizes : {&stated.declared, &stated.coded}) {
    for (const ImageSize size : *sizes) {
      if (size.pixel_count() > largest.pixel_count()) largest = size;
    }
  }
  if (Status fits = check_image_size(largest, options.max_pixels); !fits.ok()) {
    return failed(HeifFailure::kUndecodable, fits.error()).error;
  }
  // libheif decodes into planes of its own (up to 16 bits a sample at 4:2:0:
  // 3 bytes a pixel) and converts them into an interleaved RGB image of its
  // own (3 more), whose rows go to the sink; all of it is admitted before
  // libheif allocates, and the sink begins once the stored raster's size is
  // known.
  const ImageSize stated_size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  AdmittedBeforeDecode admission(sink);
  if (Status started = start_rows(options, admission,
                                  {stated_size, stated_size, ChannelLayout::kRgb, SampleType::kU8, RowOrder::kTopDown},
                                  largest.pixel_count() * 6);
      !started.ok()) {
    return failed(HeifFailure::kUndecodable, started.error()).error;
  }

  std::unique_ptr<heif_decoding_options, OptionsFree> decoding(heif_decoding_options_alloc());
  if (!decoding) return failed(HeifFailure::kUndecodable, "failed to initialise the HEIF decoder").error;
  decoding->ignore_transformations = 1;
  heif_image* raw_image = nullptr;
  error = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                            decoding.get());
  if (error.code != heif_error_Ok) return failed(error).error;
  std::unique_ptr<heif_image, ImageRelease> decoded(raw_image);

  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
  const int plane_width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
  const int plane_height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
  if (plane == nullptr || plane_width <= 0 || plane_height <= 0 || stride < plane_width * 3) {
    return failed(HeifFailure::kUndecodable, "HEIF decoder returned no RGB plane").error;
  }
  const ImageSize decoded_size{static_cast<std::uint32_t>(plane_width), static_cast<std::uint32_t>(plane_height)};
  // The stored raster of a turned picture can be the stated size's
  // transpose; anything larger than every size the file states was never
  // admitted.
  if (decoded_size.pixel_count() > largest.pixel_count()) {
    return failed(HeifFailure::kUndecodable, "HEIF decoder returned a picture larger than the file states").error;
  }
  const PictureShape shape{decoded_size, decoded_size, ChannelLayout::kRgb, SampleType::kU8, RowOrder::kTopDown};
  if (Status begun = admission.begin_sink(shape); !begun.ok()) {
    return failed(HeifFailure::kUndecodable, begun.error()).error;
  }
  const std::size_t row = row_bytes(shape);
  for (std::uint32_t y = 0; y < decoded_size.height; ++y) {
    std::memcpy(sink.rows(y, 1), plane + std::size_t{y} * static_cast<std::size_t>(stride), row);
    sink.commit_rows(y, 1);
  }
  return std::nullopt;
}

HeifDecodeResult decode_heif(Bytes data, const DecodeOptions& options) {
  ImageCollector collector(options.max_pixels);
  if (auto error = decode_heif_rows(ImageSource::over_memory(data), options, collector)) {
    HeifDecodeResult result;
    result.error = std::move(*error);
    return result;
  }
  HeifDecodeResult result;
  result.image = collector.take();
  return result;
}

}  // namespace qv::media
