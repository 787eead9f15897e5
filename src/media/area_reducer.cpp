// Averaging a picture into its fitted size while it is decoded
// (area_reducer.h).
#include "media/area_reducer.h"

#include <algorithm>
#include <cstring>

namespace qv::media {
namespace {

// Turns the rows or scattered pixels a decoder delivers into one fitted 8-bit RGB picture. begin
// derives the target size and the block spans, then picks one of three modes that decides where
// later pixels go. Batches of rows go through rows and commit_rows, where add_row sums them into
// open target rows; scattered pixels go through put_pixels into sums for the whole target.
// Pictures with an empty span are gathered whole instead. begin comes first, each rows call is
// followed by its commit_rows, and take comes last.
bool all_non_empty(const std::vector<AreaSpan>& spans) {
  return std::all_of(spans.begin(), spans.end(), [](const AreaSpan& s) { return s.begin != s.end; });
}

// Shrinking or keeping the size on both axes: every target pixel is a block
// mean. Enlarging on an axis happens only to pictures smaller than the box.
bool averages_blocks(ImageSize in, ImageSize target) {
  return all_non_empty(area_spans(in.width, target.width)) && all_non_empty(area_spans(in.height, target.height));
}

// The rows a decoder hands over at once, for the admission's estimate: a
// JPEG batch, a TIFF strip of ordinary height.
constexpr std::uint64_t kTypicalRowsAtOnce = 16;

// Rounds to the nearest value, halves up: a sum of 10 over 4 pixels gives (10 + 2) / 4 = 3. The
// count must not be zero. A sum of at most 255 per pixel keeps the result within a byte.
std::uint8_t block_mean(std::uint64_t sum, std::uint64_t count) {
  return static_cast<std::uint8_t>((sum + count / 2) / count);
}

}  // namespace

AreaReducer::AreaReducer(ImageSize box) : box_(box) {}

// Chooses between the same three cases as begin, so the estimate matches the buffers that the
// chosen mode fills.
std::uint64_t AreaReducer::held_bytes(const PictureShape& shape) const {
  const ImageSize target = fit_within(shape.source_size, box_);
  const std::uint64_t out = target.pixel_count() * 3;
  if (!averages_blocks(shape.size, target)) return out + shape.size.pixel_count() * 3;
  if (shape.order == RowOrder::kAny) return out + target.pixel_count() * 3 * sizeof(std::uint64_t);
  const std::uint64_t row = row_bytes(shape);
  // Per target column and channel this counts one 32-bit row sum and two 64-bit sums, because two
  // target rows can be open when their spans share a source row. A target 320 wide needs 320 * 3 *
  // (4 + 16) = 19200 bytes for them.
  return out + kTypicalRowsAtOnce * row + std::uint64_t{shape.size.width} * 3 +
         std::uint64_t{target.width} * 3 * (sizeof(std::uint32_t) + 2 * sizeof(std::uint64_t));
}

Status AreaReducer::begin(const PictureShape& shape, DecodeHold hold) {
  shape_ = shape;
  hold_ = std::move(hold);
  // The target follows source_size while the spans divide size, so a decoder that delivers fewer
  // pixels than the file holds still fills the same fitted dimensions.
  target_ = fit_within(shape.source_size, box_);
  columns_ = area_spans(shape.size.width, target_.width);
  rows_ = area_spans(shape.size.height, target_.height);
  // An empty span would give block_mean a count of zero, so one on either axis sends the picture
  // to the whole-image path.
  if (!all_non_empty(columns_) || !all_non_empty(rows_)) {
    mode_ = Mode::kWhole;
    whole_ = Rgb8Image(shape.size.width, shape.size.height, std::vector<std::uint8_t>(shape.size.pixel_count() * 3));
    return {};
  }
  out_ = Rgb8Image(target_.width, target_.height, std::vector<std::uint8_t>(target_.pixel_count() * 3));
  if (shape.order == RowOrder::kAny) {
    mode_ = Mode::kScattered;
    all_sums_.assign(target_.pixel_count() * 3, 0);
  } else {
    mode_ = Mode::kRowsInOrder;
    row_sums_.assign(std::size_t{target_.width} * 3, 0);
  }
  return {};
}

// Lends the same scratch buffer for each batch, whatever the row number. The next call may move or
// overwrite it, so a batch must be committed before another is asked for.
std::uint8_t* AreaReducer::rows(std::uint32_t, std::uint32_t count) {
  scratch_.resize(std::size_t{count} * row_bytes(shape_));
  return scratch_.data();
}

void AreaReducer::commit_rows(std::uint32_t y, std::uint32_t count) {
  const std::size_t in_row = row_bytes(shape_);
  const bool already_rgb = shape_.layout == ChannelLayout::kRgb && shape_.sample == SampleType::kU8;
  const std::size_t width = shape_.size.width;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* src = scratch_.data() + i * in_row;
    const std::uint8_t* rgb = src;
    // When the picture is kept whole, conversion writes straight into its final row; otherwise the
    // row passes through rgb_row_. Widening y first keeps the offset from overflowing 32 bits.
    std::uint8_t* whole_row = mode_ == Mode::kWhole ? whole_.pixels.data() + (std::size_t{y} + i) * width * 3 : nullptr;
    if (!already_rgb) {
      std::uint8_t* dst = whole_row;
      if (dst == nullptr) {
        rgb_row_.resize(width * 3);
        dst = rgb_row_.data();
      }
      convert_to_rgb8(src, shape_.layout, shape_.sample, width, dst);
      rgb = dst;
    } else if (whole_row != nullptr) {
      std::memcpy(whole_row, src, width * 3);
    }
    if (mode_ == Mode::kRowsInOrder) add_row(y + i, rgb);
  }
}

// Reduces the row to one sum per target column first, so a source row shared by several target
// rows is scanned only once. Rows must come in ascending order, since next_target_row_ never moves
// back.
void AreaReducer::add_row(std::uint32_t y, const std::uint8_t* rgb) {
  // One row of one block: at most 2^32 / 255 pixels, as resize_area_average
  // assumes.
  for (std::size_t ox = 0; ox < columns_.size(); ++ox) {
    std::uint32_t r = 0, g = 0, b = 0;
    const std::uint8_t* end = rgb + std::size_t{columns_[ox].end} * 3;
    for (const std::uint8_t* p = rgb + std::size_t{columns_[ox].begin} * 3; p < end; p += 3) {
      r += p[0];
      g += p[1];
      b += p[2];
    }
    row_sums_[ox * 3] = r;
    row_sums_[ox * 3 + 1] = g;
    row_sums_[ox * 3 + 2] = b;
  }
  // With spans [0, 3) and [2, 5), row 2 opens the second target row, is added to both, and then
  // completes the first because 3 <= 2 + 1.
  while (next_target_row_ < rows_.size() && rows_[next_target_row_].begin <= y) {
    open_.push_back(OpenRow{next_target_row_, std::vector<std::uint64_t>(row_sums_.size(), 0)});
    ++next_target_row_;
  }
  for (OpenRow& open : open_) {
    const AreaSpan& span = rows_[open.target_row];
    if (y < span.begin || y >= span.end) continue;
    for (std::size_t i = 0; i < row_sums_.size(); ++i) open.sums[i] += row_sums_[i];
  }
  // Spans end in order, so the first open row is the first to be complete.
  while (!open_.empty() && rows_[open_.front().target_row].end <= y + 1) {
    emit_row(open_.front());
    open_.pop_front();
  }
}

void AreaReducer::emit_row(const OpenRow& row) {
  const AreaSpan& span = rows_[row.target_row];
  std::uint8_t* dst = out_.pixels.data() + std::size_t{row.target_row} * target_.width * 3;
  for (std::size_t ox = 0; ox < columns_.size(); ++ox, dst += 3) {
    // The divisor is the full block area, so a block 3 wide and 4 high divides by 12.
    const std::uint64_t n = std::uint64_t{columns_[ox].end - columns_[ox].begin} * (span.end - span.begin);
    for (int c = 0; c < 3; ++c) dst[c] = block_mean(row.sums[ox * 3 + c], n);
  }
}

// Takes pixels of row y at x_first, x_first + x_step and so on. Outside whole mode it needs the
// sums that begin sets up for RowOrder::kAny, and each source pixel must come once, because a
// repeat would be added again while the divisor stays the same.
void AreaReducer::put_pixels(std::uint32_t y, std::uint32_t x_first, std::uint32_t x_step, std::uint32_t count,
                             const std::uint8_t* pixels) {
  rgb_row_.resize(std::size_t{count} * 3);
  convert_to_rgb8(pixels, shape_.layout, shape_.sample, count, rgb_row_.data());
  if (mode_ == Mode::kWhole) {
    std::uint8_t* row = whole_.pixels.data() + std::size_t{y} * shape_.size.width * 3;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::memcpy(row + (std::size_t{x_first} + std::size_t{i} * x_step) * 3, rgb_row_.data() + std::size_t{i} * 3, 3);
    }
    return;
  }
  // The target rows whose span holds y: ends never decrease, so they start
  // at the first span ending after y.
  const auto first_row = std::partition_point(rows_.begin(), rows_.end(), [y](const AreaSpan& s) { return s.end <= y; });
  std::size_t row_end = static_cast<std::size_t>(first_row - rows_.begin());
  const std::size_t row_begin = row_end;
  while (row_end < rows_.size() && rows_[row_end].begin <= y) ++row_end;
  if (row_begin == row_end) return;

  const std::size_t width = columns_.size();
  // This cursor only moves forward, which works because x rises with i. The inner scan uses its
  // own index, as the next pixel may still belong to the same column.
  std::size_t column = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t x = x_first + i * x_step;
    while (column < width && columns_[column].end <= x) ++column;
    const std::uint8_t* rgb = rgb_row_.data() + std::size_t{i} * 3;
    for (std::size_t k = column; k < width && columns_[k].begin <= x; ++k) {
      for (std::size_t ty = row_begin; ty < row_end; ++ty) {
        std::uint64_t* sums = all_sums_.data() + (ty * width + k) * 3;
        sums[0] += rgb[0];
        sums[1] += rgb[1];
        sums[2] += rgb[2];
      }
    }
  }
}

Rgb8Image AreaReducer::take() {
  hold_ = DecodeHold{};
  scratch_ = {};
  switch (mode_) {
    case Mode::kWhole: return resize_area_average(std::move(whole_), target_);
    case Mode::kScattered: {
      std::uint8_t* dst = out_.pixels.data();
      for (std::size_t ty = 0; ty < rows_.size(); ++ty) {
        for (std::size_t ox = 0; ox < columns_.size(); ++ox, dst += 3) {
          const std::uint64_t n = std::uint64_t{columns_[ox].end - columns_[ox].begin} * (rows_[ty].end - rows_[ty].begin);
          const std::uint64_t* sums = all_sums_.data() + (ty * columns_.size() + ox) * 3;
          for (int c = 0; c < 3; ++c) dst[c] = block_mean(sums[c], n);
        }
      }
      all_sums_ = {};
      break;
    }
    // Normally add_row has already emitted every target row. Any still open is divided by its full
    // block area, so source rows that never came count as black.
    case Mode::kRowsInOrder:
      while (!open_.empty()) {
        emit_row(open_.front());
        open_.pop_front();
      }
      break;
  }
  // Moves the pixels out, so the result can be taken only once.
  return std::move(out_);
}

}  // namespace qv::media
