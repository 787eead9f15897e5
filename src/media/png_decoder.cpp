// PNG decoding with libpng (decoders.h): palette pictures become RGB (RGBA
// with a transparency chunk), low bit depths become 8 bits, 16-bit pictures
// stay 16-bit, interlaced pictures are handed over pass by pass. The file
// is read in pieces through libpng's read callback. Gamma and colour chunks are
// ignored: the samples are taken as stored.
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/decoders.h"
#include "media/row_sink.h"

namespace qv::media {
namespace {

// The input libpng pulls, read in pieces, and what the jump target needs.
struct PngSource {
  explicit PngSource(const ImageSource& source) : reader(source) {}
  SequentialReader reader;
  Bytes piece;  // what is left of the last piece read
  char message[256] = {};
};

void read_from_source(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  while (count > 0) {
    if (source->piece.empty()) {
      source->piece = source->reader.next();
      if (source->piece.empty()) {
        png_error(png, source->reader.error().empty() ? "PNG file is truncated" : source->reader.error().c_str());
      }
    }
    const std::size_t take = std::min(count, source->piece.size());
    std::memcpy(out, source->piece.data(), take);
    source->piece = source->piece.subspan(take);
    out += take;
    count -= take;
  }
}

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(source->message, sizeof source->message, "%s", message);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Owns the read and info structs. Each method that calls libpng sets the
// jump point itself and returns false when libpng failed.
class PngReader {
 public:
  PngReader(const ImageSource& file, std::uint64_t max_pixels)
      : side_limit_(static_cast<png_uint_32>(std::min<std::uint64_t>(max_pixels, 0x7fffffff))), source_(file) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source_, on_error, on_warning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  ~PngReader() {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  bool created() const { return png_ != nullptr && info_ != nullptr; }
  const char* message() const { return source_.message; }

  // Reads the header, sets the transformations and reports the result's
  // shape. Interlaced pictures are read pass by pass as the file holds
  // them, each pass's rows holding every pixel of the pass, not assembled.
  bool read_header(ImageSize* size, int* channels, int* bit_depth, bool* interlaced, std::size_t* row_bytes) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_set_read_fn(png_, &source_, read_from_source);
    // The caller checked the header's size against its cap before libpng
    // saw the file; libpng's own limit stays there too, so no later header
    // can make it allocate rows for a wider picture.
    png_set_user_limits(png_, side_limit_, side_limit_);
    png_read_info(png_, info_);
    size->width = png_get_image_width(png_, info_);
    size->height = png_get_image_height(png_, info_);
    const int colour = png_get_color_type(png_, info_);
    const int depth = png_get_bit_depth(png_, info_);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png_);
    if (png_get_valid(png_, info_, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png_);
    if (png_get_bit_depth(png_, info_) == 16) png_set_swap(png_);  // host order (little-endian here)
    *interlaced = png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE;
    png_read_update_info(png_, info_);
    *channels = png_get_channels(png_, info_);
    *bit_depth = png_get_bit_depth(png_, info_);
    *row_bytes = png_get_rowbytes(png_, info_);
    return true;
  }

  // The next row of the picture, or of the current pass of an interlaced
  // one, into `row`.
  bool read_row(png_bytep row) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_row(png_, row, nullptr);
    return true;
  }

 private:
  png_uint_32 side_limit_;
  PngSource source_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// The bytes the IHDR chunk ends at: the 8-byte signature, the chunk's
// length and type, its 13 bytes of data.
constexpr std::size_t kHeaderBytes = 8 + 8 + 13;

std::uint32_t big_endian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// The size in the IHDR chunk, which a PNG file must start with (after the
// 8-byte signature), or none when the file is too short to hold it.
std::optional<ImageSize> header_size(Bytes head) {
  if (head.size() < 24 || std::memcmp(head.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  return ImageSize{big_endian32(head.data() + 16), big_endian32(head.data() + 20)};
}

// Deflate turns at most 1032 bytes out of each compressed byte (a 258-byte
// match in two bits), so the image data chunks bound how many bytes of
// pixels a file can hold.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// Why the IDAT chunks cannot hold the declared picture, or nothing when they
// can: a file of a few dozen bytes must not make the decoder set aside
// memory for hundreds of megapixels before it finds the data missing. The
// texts are libpng's own for the two cases. Filter bytes and interlacing
// only add to what is needed, so they are left out. The chunks' headers are
// read a window at a time, skipping over their data; the walk stops as soon
// as the data seen can hold the picture.
Result<std::optional<std::string>> missing_image_data(const ImageSource& source, Bytes head, ImageSize size) {
  if (head.size() < 26) return std::optional<std::string>{};  // libpng reports the short header itself
  static constexpr int kChannels[] = {1, 0, 3, 1, 2, 0, 4};
  const std::uint8_t depth = head[24];
  const std::uint8_t colour = head[25];
  if (colour >= std::size(kChannels) || kChannels[colour] == 0) return std::optional<std::string>{};  // libpng refuses it
  const std::uint64_t row_bytes = (std::uint64_t{size.width} * kChannels[colour] * depth + 7) / 8;
  const std::uint64_t needed = row_bytes * size.height;
  const std::uint64_t file_size = source.size();
  constexpr std::size_t kWindow = 64 * 1024;
  std::vector<std::uint8_t> scratch;
  Bytes window;
  std::uint64_t window_at = 0;
  std::uint64_t compressed = 0;
  bool whole = false;  // the chunks run to IEND without being cut
  std::uint64_t at = 8;
  while (file_size - at >= 8) {
    if (at < window_at || at + 8 > window_at + window.size()) {
      QV_TRY(window, source.view(at, kWindow, scratch));
      window_at = at;
      if (window.size() < 8) break;  // the file shrank since it was opened
    }
    const std::uint8_t* chunk = window.data() + (at - window_at);
    const std::uint64_t length = big_endian32(chunk);
    const std::string_view type(reinterpret_cast<const char*>(chunk + 4), 4);
    const std::uint64_t present = std::min<std::uint64_t>(length, file_size - at - 8);
    if (type == "IDAT") compressed += present;
    if (needed <= (compressed + 1) * kMaxDeflateRatio) return std::optional<std::string>{};
    if (type == "IEND" && present == length) whole = true;
    if (type == "IEND" || present < length) break;
    at += 8 + length;
    if (file_size - at < 4) break;
    at += 4;  // the CRC
  }
  if (needed <= (compressed + 1) * kMaxDeflateRatio) return std::optional<std::string>{};
  return std::optional<std::string>(whole ? "Not enough image data" : "PNG file is truncated");
}

// What libpng holds while it reads: the current and previous rows as the
// file stores them (at most the transformed row), the row being transformed,
// the inflate state with its 32 KiB window, and the piece of input at hand.
std::uint64_t working_bytes(std::size_t row_bytes, bool interlaced) {
  constexpr std::uint64_t kInflateState = 48 * 1024;
  constexpr std::uint64_t kInputPiece = 64 * 1024;
  // An interlaced picture's pass rows go through a row of the decoder's own.
  return std::uint64_t{row_bytes} * (interlaced ? 4 : 3) + kInflateState + kInputPiece;
}

}  // namespace

Status decode_png_rows(const ImageSource& source, const DecodeOptions& options, RowSink& sink) {
  std::array<std::uint8_t, kHeaderBytes> head_bytes{};
  QV_TRY(std::size_t head_size, source.read_at(0, head_bytes.data(), head_bytes.size()));
  const Bytes head(head_bytes.data(), head_size);
  // libpng allocates row buffers for the declared width as soon as the
  // header is read, so a 66-byte file could make it take gigabytes: refuse
  // the size first.
  if (const auto declared = header_size(head); declared && declared->width != 0 && declared->height != 0) {
    QV_TRY_STATUS(check_image_size(*declared, options.max_pixels));
    QV_TRY(std::optional<std::string> missing, missing_image_data(source, head, *declared));
    if (missing) return fail(*missing);
  }
  PngReader reader(source, options.max_pixels);
  if (!reader.created()) return fail("failed to initialise the PNG decoder");
  ImageSize size;
  int channels = 0, bit_depth = 0;
  bool interlaced = false;
  std::size_t png_row_bytes = 0;
  if (!reader.read_header(&size, &channels, &bit_depth, &interlaced, &png_row_bytes)) return fail(reader.message());
  QV_TRY_STATUS(check_image_size(size, options.max_pixels));

  ChannelLayout layout;
  switch (channels) {
    case 1: layout = ChannelLayout::kLuma; break;
    case 2: layout = ChannelLayout::kLumaAlpha; break;
    case 3: layout = ChannelLayout::kRgb; break;
    case 4: layout = ChannelLayout::kRgba; break;
    default: return fail("unsupported PNG channel count " + std::to_string(channels));
  }
  if (bit_depth != 8 && bit_depth != 16) return fail("unsupported PNG bit depth " + std::to_string(bit_depth));
  const SampleType sample = bit_depth == 16 ? SampleType::kU16 : SampleType::kU8;
  const PictureShape shape{size, size, layout, sample, interlaced ? RowOrder::kAny : RowOrder::kTopDown};
  QV_TRY_STATUS(start_rows(options, sink, shape, working_bytes(png_row_bytes, interlaced)));

  if (!interlaced) {
    constexpr std::uint32_t kBatch = 16;
    const std::size_t row = row_bytes(shape);
    for (std::uint32_t y = 0; y < size.height;) {
      const std::uint32_t count = std::min(kBatch, size.height - y);
      std::uint8_t* rows = sink.rows(y, count);
      for (std::uint32_t i = 0; i < count; ++i) {
        if (!reader.read_row(rows + std::size_t{i} * row)) return fail(reader.message());
      }
      sink.commit_rows(y, count);
      y += count;
    }
    // The end chunks are not needed; a file cut after the pixels is whole.
    return {};
  }
  // Adam7: seven passes over ever finer grids; libpng skips empty ones.
  std::vector<std::uint8_t> pass_row(png_row_bytes);
  for (int pass = 0; pass < 7; ++pass) {
    const std::uint32_t columns = PNG_PASS_COLS(size.width, pass);
    const std::uint32_t rows = PNG_PASS_ROWS(size.height, pass);
    if (columns == 0 || rows == 0) continue;
    const std::uint32_t x_first = PNG_PASS_START_COL(pass);
    const std::uint32_t x_step = 1u << PNG_PASS_COL_SHIFT(pass);
    for (std::uint32_t r = 0; r < rows; ++r) {
      if (!reader.read_row(pass_row.data())) return fail(reader.message());
      const std::uint32_t y = PNG_PASS_START_ROW(pass) + (r << PNG_PASS_ROW_SHIFT(pass));
      sink.put_pixels(y, x_first, x_step, columns, pass_row.data());
    }
  }
  return {};
}

Result<DecodedImage> decode_png(Bytes data, const DecodeOptions& options) {
  return collect_rows(data, options, decode_png_rows);
}

}  // namespace qv::media
