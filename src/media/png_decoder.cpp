// PNG decoding with libpng (decoders.h): palette pictures become RGB (RGBA
// with a transparency chunk), low bit depths become 8 bits, 16-bit pictures
// stay 16-bit, interlaced pictures are assembled. Gamma and colour chunks are
// ignored: the samples are taken as stored.
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/decoders.h"

namespace qv::media {
namespace {

// What the libpng callbacks and the jump target share.
struct PngSource {
  Bytes data;
  std::size_t offset = 0;
  char message[256] = {};
};

void read_from_memory(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (source->data.size() - source->offset < count) png_error(png, "PNG file is truncated");
  std::memcpy(out, source->data.data() + source->offset, count);
  source->offset += count;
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
  PngReader(Bytes data, std::uint64_t max_pixels)
      : side_limit_(static_cast<png_uint_32>(std::min<std::uint64_t>(max_pixels, 0x7fffffff))) {
    source_.data = data;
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
  // shape.
  bool read_header(ImageSize* size, int* channels, int* bit_depth, int* passes) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_set_read_fn(png_, &source_, read_from_memory);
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
    *passes = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    *channels = png_get_channels(png_, info_);
    *bit_depth = png_get_bit_depth(png_, info_);
    return true;
  }

  bool read_rows(png_bytep* rows, std::uint32_t height, int passes) {
    if (setjmp(png_jmpbuf(png_))) return false;
    for (int pass = 0; pass < passes; ++pass) png_read_rows(png_, rows, nullptr, height);
    // The end chunks are not needed; a file cut after the pixels is whole.
    return true;
  }

 private:
  png_uint_32 side_limit_;
  PngSource source_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// The size in the IHDR chunk, which a PNG file must start with (after the
// 8-byte signature), or none when the file is too short to hold it.
std::optional<ImageSize> header_size(Bytes data) {
  if (data.size() < 24 || std::memcmp(data.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  auto u32 = [&](std::size_t at) {
    return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 | std::uint32_t{data[at + 2]} << 8 |
           std::uint32_t{data[at + 3]};
  };
  return ImageSize{u32(16), u32(20)};
}

// Deflate turns at most 1032 bytes out of each compressed byte (a 258-byte
// match in two bits), so the image data chunks bound how many bytes of
// pixels a file can hold.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// Why the IDAT chunks cannot hold the declared picture, or nothing when they
// can: a file of a few dozen bytes must not make the decoder set aside
// memory for hundreds of megapixels before it finds the data missing. The
// texts are libpng's own for the two cases. Filter bytes and interlacing
// only add to what is needed, so they are left out.
std::optional<std::string> missing_image_data(Bytes data, ImageSize size) {
  if (data.size() < 26) return std::nullopt;  // libpng reports the short header itself
  static constexpr int kChannels[] = {1, 0, 3, 1, 2, 0, 4};
  const std::uint8_t depth = data[24];
  const std::uint8_t colour = data[25];
  if (colour >= std::size(kChannels) || kChannels[colour] == 0) return std::nullopt;  // libpng refuses it
  const std::uint64_t row_bytes = (std::uint64_t{size.width} * kChannels[colour] * depth + 7) / 8;
  const std::uint64_t needed = row_bytes * size.height;
  std::uint64_t compressed = 0;
  bool whole = false;  // the chunks run to IEND without being cut
  std::size_t at = 8;
  while (data.size() - at >= 8) {
    const std::uint64_t length = std::uint64_t{data[at]} << 24 | std::uint64_t{data[at + 1]} << 16 |
                                 std::uint64_t{data[at + 2]} << 8 | data[at + 3];
    const std::string_view type(reinterpret_cast<const char*>(data.data() + at + 4), 4);
    const std::uint64_t present = std::min<std::uint64_t>(length, data.size() - at - 8);
    if (type == "IDAT") compressed += present;
    if (type == "IEND" && present == length) whole = true;
    if (type == "IEND" || present < length) break;
    at += 8 + static_cast<std::size_t>(length);
    if (data.size() - at < 4) break;
    at += 4;  // the CRC
  }
  if (needed <= (compressed + 1) * kMaxDeflateRatio) return std::nullopt;
  return std::string(whole ? "Not enough image data" : "PNG file is truncated");
}

}  // namespace

Result<DecodedImage> decode_png(Bytes data, const DecodeOptions& options) {
  // libpng allocates row buffers for the declared width as soon as the
  // header is read, so a 66-byte file could make it take gigabytes: refuse
  // the size first.
  if (const auto declared = header_size(data); declared && declared->width != 0 && declared->height != 0) {
    QV_TRY_STATUS(check_image_size(*declared, options.max_pixels));
    if (auto missing = missing_image_data(data, *declared)) return fail(*missing);
  }
  PngReader reader(data, options.max_pixels);
  if (!reader.created()) return fail("failed to initialise the PNG decoder");
  ImageSize size;
  int channels = 0, bit_depth = 0, passes = 1;
  if (!reader.read_header(&size, &channels, &bit_depth, &passes)) return fail(reader.message());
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
  QV_TRY(DecodeHold hold, admit_decode(options, data, size, layout, sample));
  QV_TRY(DecodedImage image, allocate_image(size, layout, sample, options.max_pixels));
  image.hold = std::move(hold);
  std::vector<png_bytep> rows(size.height);
  const std::size_t row_bytes = image.row_bytes();
  for (std::uint32_t y = 0; y < size.height; ++y) rows[y] = image.pixels.data() + y * row_bytes;
  if (!reader.read_rows(rows.data(), size.height, passes)) return fail(reader.message());
  return image;
}

}  // namespace qv::media
