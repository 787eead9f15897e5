// BMP decoding (decoders.h), written here because the format is small:
// Windows and OS/2 core headers; 1, 4 and 8-bit palettes (uncompressed or
// RLE), 16 and 32-bit pixels with or without bit fields, 24-bit pixels;
// bottom-up and top-down rows. Pixels that RLE data skips stay black. The
// rows are read from the file a band at a time (bottom-up files from their
// end), run-length data a piece at a time, and handed to the sink as they
// are done.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "media/decoders.h"

namespace qv::media {
namespace {

constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kRle8 = 1;
constexpr std::uint32_t kRle4 = 2;
constexpr std::uint32_t kBitFields = 3;
constexpr std::uint32_t kAlphaBitFields = 6;

std::uint16_t u16_at(Bytes data, std::size_t at) { return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8)); }
std::uint32_t u32_at(Bytes data, std::size_t at) {
  return std::uint32_t{data[at]} | (std::uint32_t{data[at + 1]} << 8) | (std::uint32_t{data[at + 2]} << 16) |
         (std::uint32_t{data[at + 3]} << 24);
}

// One channel described by a bit mask.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint64_t max = 0;  // largest value after shifting; 0 when the mask is empty

  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (mask == 0) return;
    while (((mask >> shift) & 1u) == 0) ++shift;
    max = mask >> shift;
  }
  std::uint8_t read(std::uint32_t pixel, std::uint8_t if_absent) const {
    if (max == 0) return if_absent;
    const std::uint64_t v = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

struct Header {
  std::uint32_t pixel_offset = 0;
  std::uint32_t header_size = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;  // negative: rows top-down
  std::uint16_t bit_count = 0;
  std::uint32_t compression = kRgb;
  std::uint32_t colours_used = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  std::size_t palette_offset = 0;
  std::size_t palette_entry_bytes = 4;
};

Result<Header> read_header(Bytes data) {
  if (data.size() < 26) return fail("BMP header is truncated");
  if (data[0] != 'B' || data[1] != 'M') return fail("not a BMP file");
  Header h;
  h.pixel_offset = u32_at(data, 10);
  h.header_size = u32_at(data, 14);
  if (h.header_size == 12) {
    h.width = u16_at(data, 18);
    h.height = static_cast<std::int16_t>(u16_at(data, 20));
    h.bit_count = u16_at(data, 24);
    h.palette_entry_bytes = 3;
    h.palette_offset = 14 + 12;
    return h;
  }
  if (h.header_size != 40 && h.header_size != 52 && h.header_size != 56 && h.header_size != 108 &&
      h.header_size != 124) {
    return fail("unsupported BMP header size " + std::to_string(h.header_size));
  }
  if (data.size() < 14 + std::size_t{h.header_size}) return fail("BMP header is truncated");
  h.width = static_cast<std::int32_t>(u32_at(data, 18));
  h.height = static_cast<std::int32_t>(u32_at(data, 22));
  h.bit_count = u16_at(data, 28);
  h.compression = u32_at(data, 30);
  h.colours_used = u32_at(data, 46);
  h.palette_offset = 14 + std::size_t{h.header_size};
  if (h.compression == kBitFields || h.compression == kAlphaBitFields) {
    const std::size_t mask_count = h.compression == kAlphaBitFields ? 4 : 3;
    if (h.header_size >= 52) {
      const std::size_t in_header = h.header_size >= 56 ? 4 : 3;
      for (std::size_t i = 0; i < in_header; ++i) h.masks[i] = u32_at(data, 54 + 4 * i);
    } else {
      // A plain 40-byte header: the masks follow it.
      if (data.size() < h.palette_offset + 4 * mask_count) return fail("BMP header is truncated");
      for (std::size_t i = 0; i < mask_count; ++i) h.masks[i] = u32_at(data, h.palette_offset + 4 * i);
      h.palette_offset += 4 * mask_count;
    }
  }
  return h;
}

Result<std::vector<std::uint8_t>> read_palette(Bytes data, const Header& h) {
  const std::size_t limit = std::size_t{1} << h.bit_count;
  std::size_t count = h.colours_used == 0 ? limit : std::min<std::size_t>(h.colours_used, limit);
  if (h.palette_offset + count * h.palette_entry_bytes > data.size()) return fail("BMP palette is truncated");
  std::vector<std::uint8_t> palette(limit * 3, 0);  // indices beyond the table are black
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = h.palette_offset + i * h.palette_entry_bytes;
    palette[i * 3] = data[at + 2];
    palette[i * 3 + 1] = data[at + 1];
    palette[i * 3 + 2] = data[at];
  }
  return palette;
}

// Pulls the run-length data from the file a piece at a time.
class ByteStream {
 public:
  ByteStream(const ImageSource& source, std::uint64_t offset) : reader_(source) { reader_.skip(offset); }

  // The next `count` bytes (count <= 255), or none at the end of the data.
  const std::uint8_t* take(std::size_t count) {
    if (piece_.size() - at_ < count) {
      std::copy(piece_.begin() + static_cast<long>(at_), piece_.end(), carry_);
      std::size_t have = piece_.size() - at_;
      while (have < count) {
        const Bytes more = reader_.next();
        if (more.empty()) return nullptr;
        const std::size_t used = std::min(count - have, more.size());
        std::memcpy(carry_ + have, more.data(), used);
        have += used;
        if (have == count) {
          piece_ = more;
          at_ = used;
          return carry_;
        }
      }
    }
    const std::uint8_t* out = piece_.data() + at_;
    at_ += count;
    return out;
  }
  const std::string& error() const { return reader_.error(); }

 private:
  SequentialReader reader_;
  Bytes piece_;
  std::size_t at_ = 0;
  std::uint8_t carry_[256] = {};
};

// RLE8 and RLE4, stored bottom-up: each row goes to the sink once it is
// done, and the rows and pixels the data skips go as black.
Status decode_rle(const ImageSource& source, const Header& h, const std::vector<std::uint8_t>& palette,
                  ImageSize size, RowSink& sink) {
  const bool four_bit = h.compression == kRle4;
  const std::uint32_t width = size.width;
  const std::uint32_t height = size.height;
  ByteStream data(source, h.pixel_offset);
  std::vector<std::uint8_t> row(std::size_t{width} * 3, 0);
  std::uint32_t x = 0, y = 0;  // y counts rows from the bottom
  const auto truncated = [&]() { return fail(data.error().empty() ? "BMP pixel data is truncated" : data.error()); };
  const auto put = [&](std::uint8_t index) {
    if (x < width) std::memcpy(&row[std::size_t{x} * 3], &palette[std::size_t{index} * 3], 3);
    ++x;
  };
  // Hands on the row being built and blank ones up to row `until`.
  const auto finish_rows = [&](std::uint64_t until) {
    until = std::min<std::uint64_t>(until, height);
    for (; y < until; ++y) {
      sink.put_pixels(height - 1 - y, 0, 1, width, row.data());
      std::fill(row.begin(), row.end(), std::uint8_t{0});
    }
  };
  while (y < height) {
    const std::uint8_t* op = data.take(2);
    if (op == nullptr) return truncated();
    const std::uint8_t count = op[0];
    const std::uint8_t value = op[1];
    if (count > 0) {
      for (std::uint32_t i = 0; i < count; ++i) {
        put(four_bit ? static_cast<std::uint8_t>(i % 2 == 0 ? value >> 4 : value & 0x0f) : value);
      }
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      finish_rows(std::uint64_t{y} + 1);
    } else if (value == 1) {  // end of bitmap
      finish_rows(height);
      return {};
    } else if (value == 2) {  // move right and up
      const std::uint8_t* move = data.take(2);
      if (move == nullptr) return truncated();
      x += move[0];
      finish_rows(std::uint64_t{y} + move[1]);
    } else {  // `value` literal pixels, padded to a 16-bit boundary
      const std::size_t bytes = four_bit ? (value + 1u) / 2 : value;
      const std::uint8_t* literal = data.take(bytes + (bytes % 2));
      if (literal == nullptr) return truncated();
      for (std::uint32_t i = 0; i < value; ++i) {
        const std::uint8_t b = literal[four_bit ? i / 2 : i];
        put(four_bit ? static_cast<std::uint8_t>(i % 2 == 0 ? b >> 4 : b & 0x0f) : b);
      }
    }
  }
  return {};
}

// Run-length data codes at most 255 pixels in two bytes, so data that
// codes every pixel needs two bytes for each 255 pixels of each row.
// Encoders code every pixel; data shorter than that leaves most of the
// picture to the background (a skip, or a row or bitmap ended early), and a
// few kilobytes of it would have the decoder set aside and fill hundreds of
// megabytes, so it is refused.
Status check_rle_length(std::uint64_t file_size, const Header& h, ImageSize size) {
  const std::uint64_t present = h.pixel_offset < file_size ? file_size - h.pixel_offset : 0;
  const std::uint64_t needed = 2 * ((std::uint64_t{size.width} + 254) / 255) * size.height;
  if (present >= needed) return {};
  return fail("BMP file is truncated: " + std::to_string(present) + " bytes of run-length data cannot code a " +
              std::to_string(size.width) + "x" + std::to_string(size.height) + " picture");
}

}  // namespace

Status decode_bmp_rows(const ImageSource& source, const DecodeOptions& options, RowSink& sink) {
  // Every header, the bit fields and the largest palette lie in the file's
  // first kilobytes.
  std::vector<std::uint8_t> head_bytes;
  QV_TRY(const Bytes head, source.view(0, 4096, head_bytes));
  QV_TRY(const Header h, read_header(head));
  if (h.width <= 0 || h.height == 0) return fail("image has no pixels");
  const bool top_down = h.height < 0;
  const std::int64_t rows = top_down ? -h.height : h.height;
  if (h.width > 0xffffffffLL || rows > 0xffffffffLL) return fail("BMP dimensions are invalid");
  const ImageSize size{static_cast<std::uint32_t>(h.width), static_cast<std::uint32_t>(rows)};
  QV_TRY_STATUS(check_image_size(size, options.max_pixels));

  const std::uint16_t bits = h.bit_count;
  const bool rle = h.compression == kRle8 || h.compression == kRle4;
  const bool fields = h.compression == kBitFields || h.compression == kAlphaBitFields;
  if (rle && (top_down || (h.compression == kRle8 && bits != 8) || (h.compression == kRle4 && bits != 4))) {
    return fail("invalid BMP run-length encoding");
  }
  if (!rle && h.compression != kRgb && !fields) {
    return fail("unsupported BMP compression " + std::to_string(h.compression));
  }
  if (fields && bits != 16 && bits != 32) return fail("invalid BMP bit fields");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return fail("unsupported BMP bit count " + std::to_string(bits));
  }

  // Masks for the direct-colour depths; without bit fields 16-bit is 5-5-5
  // and 32-bit is B, G, R and an unused byte.
  Channel red, green, blue, alpha;
  if (fields) {
    red = Channel(h.masks[0]);
    green = Channel(h.masks[1]);
    blue = Channel(h.masks[2]);
    alpha = Channel(h.masks[3]);
  } else if (bits == 16) {
    red = Channel(0x7c00);
    green = Channel(0x03e0);
    blue = Channel(0x001f);
  } else if (bits == 32) {
    red = Channel(0x00ff0000);
    green = Channel(0x0000ff00);
    blue = Channel(0x000000ff);
  }
  const bool has_alpha = alpha.max != 0;
  // Uncompressed rows have a fixed size, so the file's length says whether
  // the pixels are there before any memory is set aside for them.
  const std::uint64_t stride = (std::uint64_t{bits} * size.width + 31) / 32 * 4;
  if (!rle && std::uint64_t{h.pixel_offset} + stride * size.height > source.size()) {
    return fail("BMP pixel data is truncated");
  }
  if (rle) QV_TRY_STATUS(check_rle_length(source.size(), h, size));
  const ChannelLayout layout = has_alpha ? ChannelLayout::kRgba : ChannelLayout::kRgb;
  // Stored rows are read a band at a time, in the order the picture's rows
  // go to the sink: from the end of the data up for bottom-up files.
  const std::uint32_t band =
      static_cast<std::uint32_t>(std::clamp<std::uint64_t>(256 * 1024 / std::max<std::uint64_t>(stride, 1), 1, size.height));
  const PictureShape shape{size, size, layout, SampleType::kU8, rle ? RowOrder::kAny : RowOrder::kTopDown};
  // Run-length data: a row of pixels and a piece of the file; stored rows:
  // a band of them.
  QV_TRY_STATUS(start_rows(options, sink, shape, rle ? std::uint64_t{size.width} * 3 + 64 * 1024 : stride * band));

  std::vector<std::uint8_t> palette;
  if (bits <= 8) {
    QV_TRY(std::vector<std::uint8_t> table, read_palette(head, h));
    palette = std::move(table);
  }
  if (h.pixel_offset > source.size()) return fail("BMP pixel data is truncated");
  if (rle) return decode_rle(source, h, palette, size, sink);

  const std::size_t channels = has_alpha ? 4 : 3;
  std::vector<std::uint8_t> stored(static_cast<std::size_t>(stride * band));
  for (std::uint32_t y0 = 0; y0 < size.height; y0 += band) {
    const std::uint32_t count = std::min(band, size.height - y0);
    // The stored rows of picture rows [y0, y0 + count), first to last in the file.
    const std::uint64_t first_stored = top_down ? y0 : size.height - y0 - count;
    QV_TRY(const std::size_t got, source.read_at(h.pixel_offset + stride * first_stored, stored.data(),
                                                 static_cast<std::size_t>(stride * count)));
    if (got != stride * count) return fail("BMP pixel data is truncated");
    std::uint8_t* const band_out = sink.rows(y0, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t in_band = top_down ? i : count - 1 - i;
      const Bytes in(stored.data() + stride * in_band, static_cast<std::size_t>(stride));
      std::uint8_t* out = band_out + std::size_t{i} * size.width * channels;
      for (std::uint32_t x = 0; x < size.width; ++x, out += channels) {
        if (bits <= 8) {
          const std::uint32_t bit = x * bits;
          const std::uint8_t byte = in[bit / 8];
          const std::uint8_t index =
              static_cast<std::uint8_t>((byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1));
          std::memcpy(out, &palette[std::size_t{index} * 3], 3);
        } else if (bits == 24) {
          const std::uint8_t* p = in.data() + std::size_t{x} * 3;
          out[0] = p[2];
          out[1] = p[1];
          out[2] = p[0];
        } else {
          const std::uint32_t pixel = bits == 16 ? std::uint32_t{u16_at(in, std::size_t{x} * 2)}
                                                 : u32_at(in, std::size_t{x} * 4);
          out[0] = red.read(pixel, 0);
          out[1] = green.read(pixel, 0);
          out[2] = blue.read(pixel, 0);
          if (has_alpha) out[3] = alpha.read(pixel, 255);
        }
      }
    }
    sink.commit_rows(y0, count);
  }
  return {};
}

Result<DecodedImage> decode_bmp(Bytes data, const DecodeOptions& options) {
  return collect_rows(data, options, decode_bmp_rows);
}

}  // namespace qv::media
