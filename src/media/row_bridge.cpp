// Streaming forms for the decoders that still decode a whole file held in
// memory: the file is read whole and the decoded picture handed to the sink.
// Each format leaves this file once its decoder reads in pieces itself.
#include <cstring>
#include <utility>
#include <vector>

#include "media/decoders.h"

namespace qv::media {
namespace {

// An empty source gives an empty vector, and a failed read returns its error with nothing decoded.
Result<std::vector<std::uint8_t>> read_whole(const ImageSource& source) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(source.size()));
  QV_TRY(std::size_t got, source.read_at(0, bytes.data(), bytes.size()));
  // The buffer is sized from the source, but the read reports how much it delivered. Cutting to
  // that count keeps the zero-filled tail from reaching the decoder as file data.
  bytes.resize(got);
  return bytes;
}

// The decoder reserves nothing itself: the sink's admission does.
DecodeOptions without_budget(const DecodeOptions& options) {
  // Works on a copy because the caller's options are still needed with their budget when
  // feed_whole calls start_rows. The pixel and byte limits stay in the copy, so the decoder still
  // gets them.
  DecodeOptions plain = options;
  plain.budget = nullptr;
  plain.admission = nullptr;
  return plain;
}

// Takes the image by value and keeps it alive until the last row is copied, so its buffer exists
// alongside whatever the sink allocates. That is why its capacity, the room really allocated
// rather than the bytes in use, is passed as working bytes.
Status feed_whole(DecodedImage image, const DecodeOptions& options, RowSink& sink) {
  const PictureShape shape{image.size, image.source_size, image.layout, image.sample, RowOrder::kTopDown};
  QV_TRY_STATUS(start_rows(options, sink, shape, image.pixels.capacity()));
  const std::size_t row = image.row_bytes();
  for (std::uint32_t y = 0; y < image.size.height; ++y) {
    // The pointer is asked for again on each pass because it is valid only until the commit. Rows
    // are tightly packed: with 4 RGB pixels of 8 bits a row is 12 bytes, so row 2 starts at byte
    // 24.
    std::memcpy(sink.rows(y, 1), image.pixels.data() + std::size_t{y} * row, row);
    sink.commit_rows(y, 1);
  }
  return {};
}

// The decoder is a template argument, so one body serves each format with this signature. A failed
// read or decode returns before the sink has begun.
template <Result<DecodedImage> (*kDecode)(Bytes, const DecodeOptions&)>
Status bridge(const ImageSource& source, const DecodeOptions& options, RowSink& sink) {
  QV_TRY(std::vector<std::uint8_t> bytes, read_whole(source));
  QV_TRY(DecodedImage image, kDecode(bytes, without_budget(options)));
  return feed_whole(std::move(image), options, sink);
}

}  // namespace

Status decode_jpeg_rows(const ImageSource& source, const DecodeOptions& options, RowSink& sink) {
  return bridge<decode_jpeg>(source, options, sink);
}
Status decode_png_rows(const ImageSource& source, const DecodeOptions& options, RowSink& sink) {
  return bridge<decode_png>(source, options, sink);
}
Status decode_webp_rows(const ImageSource& source, const DecodeOptions& options, RowSink& sink) {
  return bridge<decode_webp>(source, options, sink);
}
Status decode_gif_rows(const ImageSource& source, const DecodeOptions& options, RowSink& sink) {
  return bridge<decode_gif>(source, options, sink);
}
Status decode_tiff_rows(const ImageSource& source, const DecodeOptions& options, RowSink& sink) {
  return bridge<decode_tiff>(source, options, sink);
}
Status decode_bmp_rows(const ImageSource& source, const DecodeOptions& options, RowSink& sink) {
  return bridge<decode_bmp>(source, options, sink);
}

// Cannot use bridge, since decode_heif reports failures in its own error type. An empty optional
// means success; read and sink failures are both wrapped as kUndecodable, while the decoder's own
// error passes through unchanged.
std::optional<HeifDecodeError> decode_heif_rows(const ImageSource& source, const DecodeOptions& options,
                                                RowSink& sink) {
  Result<std::vector<std::uint8_t>> bytes = read_whole(source);
  if (!bytes.ok()) return HeifDecodeError{HeifFailure::kUndecodable, bytes.error()};
  HeifDecodeResult decoded = decode_heif(bytes.value(), without_budget(options));
  if (!decoded.image) return decoded.error;
  if (Status fed = feed_whole(std::move(*decoded.image), options, sink); !fed.ok()) {
    return HeifDecodeError{HeifFailure::kUndecodable, fed.error()};
  }
  return std::nullopt;
}

}  // namespace qv::media
