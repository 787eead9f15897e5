// AreaReducer: a RowSink that averages a picture into its thumbnail or proxy
// while the decoder reads it, so a 120-megapixel photograph costs what its
// 320-pixel thumbnail and one row of the picture cost, not 360 MB.
//
// The result is exactly fit_image_within(the whole picture, box): each row
// is brought to 8-bit RGB as to_rgb8 would (16-bit samples rounded, alpha
// dropped, grey copied to all three channels) and summed into the target's
// blocks (resize_area_average's spans), and a target row is rounded out as
// soon as its last source row has come. Rows that come out of order
// (RowOrder::kAny) are summed into the whole target instead. A picture that
// is enlarged on either axis is small; it is collected whole and resized at
// the end, as before.
//
// Thread safety: one decode on one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "media/resize.h"
#include "media/row_sink.h"

namespace qv::media {

class AreaReducer final : public RowSink {
 public:
  // Fits the picture within `box` (fit_within of the file's own size).
  // Requires: box sides at least 1.
  explicit AreaReducer(ImageSize box);

  std::uint64_t held_bytes(const PictureShape& shape) const override;
  Status begin(const PictureShape& shape, DecodeHold hold) override;
  std::uint8_t* rows(std::uint32_t y, std::uint32_t count) override;
  void commit_rows(std::uint32_t y, std::uint32_t count) override;
  void put_pixels(std::uint32_t y, std::uint32_t x_first, std::uint32_t x_step, std::uint32_t count,
                  const std::uint8_t* pixels) override;

  // The fitted picture, once the decoder has delivered every row. The
  // decode's reservation is given back here: what remains is small.
  Rgb8Image take();

 private:
  enum class Mode : std::uint8_t { kRowsInOrder, kScattered, kWhole };

  // Sums of the target rows that rows still to come may add to.
  struct OpenRow {
    std::uint32_t target_row = 0;
    std::vector<std::uint64_t> sums;  // target width x 3
  };

  void add_row(std::uint32_t y, const std::uint8_t* rgb);
  void emit_row(const OpenRow& row);

  ImageSize box_;
  PictureShape shape_;
  ImageSize target_;
  Mode mode_ = Mode::kRowsInOrder;
  std::vector<AreaSpan> columns_;
  std::vector<AreaSpan> rows_;
  std::vector<std::uint8_t> scratch_;  // the decoder's rows, as delivered
  std::vector<std::uint8_t> rgb_row_;  // one of them as 8-bit RGB
  std::vector<std::uint32_t> row_sums_;  // one row's block sums, target width x 3
  std::deque<OpenRow> open_;
  std::uint32_t next_target_row_ = 0;  // the first target row not yet opened
  std::vector<std::uint64_t> all_sums_;  // kScattered: the whole target
  Rgb8Image whole_;                      // kWhole: the picture as 8-bit RGB
  Rgb8Image out_;
  DecodeHold hold_;
};

}  // namespace qv::media
