// RowSink: where a decoder puts the picture it decodes, row by row.
//
// Every caller wants a small 8-bit RGB picture or the picture as the file
// holds it, never both. A decoder therefore does not allocate the picture
// itself: it tells the sink the shape of the rows it will deliver, is
// admitted (pixel cap, decode limit, decode budget) for what the sink will
// hold plus the codec's own buffers, and then hands over its rows:
//
//   ImageCollector  keeps the whole picture as the file holds it (decode_*,
//                   open_image_file: the embedding worker, tests)
//   AreaReducer     averages the rows into the fitted thumbnail or proxy as
//                   they arrive (area_reducer.h), so memory follows the
//                   output, not the picture
//
// The protocol, for a decoder:
//   1. once the shape is known and before anything is allocated for the
//      picture: start_rows(options, sink, shape, working_bytes)
//   2. rows in order (RowOrder::kTopDown): p = sink.rows(y, n), fill n rows of
//      shape.size.width pixels at p (row_bytes(shape) apart), then
//      sink.commit_rows(y, n); y starts at 0 and goes on from the last commit
//   3. or, for pictures whose rows come out of order (interlaced PNG or GIF,
//      a frame on a larger canvas), declared RowOrder::kAny:
//      sink.put_pixels(y, x_first, x_step, n, pixels) for any pixels, each
//      pixel of the picture exactly once
// A decode that fails part way simply stops; the sink's result is then not
// used.
//
// Thread safety: a sink serves one decode on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "media/decode_budget.h"
#include "media/image.h"

namespace qv::media {

struct DecodeOptions;  // decoders.h

enum class RowOrder : std::uint8_t {
  kTopDown,  // whole rows, top first, through rows()/commit_rows()
  kAny,      // any pixels in any order, through put_pixels()
};

// The rows a decoder is about to deliver.
struct PictureShape {
  ImageSize size;         // of the rows delivered (smaller than the file's when a JPEG is scaled in the DCT)
  ImageSize source_size;  // the picture's size in the file
  ChannelLayout layout = ChannelLayout::kRgb;
  SampleType sample = SampleType::kU8;
  RowOrder order = RowOrder::kTopDown;
};

std::size_t row_bytes(const PictureShape& shape);

class RowSink {
 public:
  virtual ~RowSink() = default;

  // What the sink will hold for a picture of `shape`, for admission.
  virtual std::uint64_t held_bytes(const PictureShape& shape) const = 0;
  // Called once by start_rows after admission; allocates. `hold` is the
  // admission's reservation, which the sink hands on with its result.
  virtual Status begin(const PictureShape& shape, DecodeHold hold) = 0;
  // Room for `count` whole rows from row `y` on, row_bytes(shape) apart;
  // valid until commit_rows. kTopDown only.
  virtual std::uint8_t* rows(std::uint32_t y, std::uint32_t count) = 0;
  virtual void commit_rows(std::uint32_t y, std::uint32_t count) = 0;
  // `count` pixels of row `y`, at x_first, x_first + x_step, ..., packed in
  // `pixels` in the shape's layout and sample. kAny only.
  virtual void put_pixels(std::uint32_t y, std::uint32_t x_first, std::uint32_t x_step, std::uint32_t count,
                          const std::uint8_t* pixels) = 0;
};

// Refuses a picture above options.max_pixels (check_image_size, on the
// file's size) and a decode that would hold more than options.max_decode_bytes
// (working_bytes + sink.held_bytes(shape)), reserves that much in
// options.budget (waiting for it), then begins the sink. `working_bytes` is
// what the codec itself holds for the picture (a progressive JPEG's
// coefficients, a compressed strip, libheif's planes).
Status start_rows(const DecodeOptions& options, RowSink& sink, const PictureShape& shape,
                  std::uint64_t working_bytes = 0);

// Keeps the whole picture as the file holds it, in a DecodedImage with room
// for its 8-bit RGB form (allocate_image).
class ImageCollector final : public RowSink {
 public:
  explicit ImageCollector(std::uint64_t max_pixels);

  std::uint64_t held_bytes(const PictureShape& shape) const override;
  Status begin(const PictureShape& shape, DecodeHold hold) override;
  std::uint8_t* rows(std::uint32_t y, std::uint32_t count) override;
  void commit_rows(std::uint32_t y, std::uint32_t count) override;
  void put_pixels(std::uint32_t y, std::uint32_t x_first, std::uint32_t x_step, std::uint32_t count,
                  const std::uint8_t* pixels) override;

  // The picture, once the decoder has delivered every row.
  DecodedImage take() { return std::move(image_); }

 private:
  std::uint64_t max_pixels_;
  DecodedImage image_;
};

}  // namespace qv::media
