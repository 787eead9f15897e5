// Reading a picture's size from its header (image_header.h).
#include "media/image_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/os_error.h"
#include "core/unique_fd.h"
#include "media/hevc_sizes.h"
#include "media/image_format.h"

namespace qv::media {
namespace header_reading {
namespace {

// Reads bytes at given offsets through one small window, so that stepping
// from field to field costs one system call per window, not one per field.
class HeaderFile {
 public:
  HeaderFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::uint64_t size() const { return size_; }
  // errno of a failed read, 0 when reads only ran out of file.
  int error() const { return error_; }

  // `count` bytes at `offset` into `out`; false when the file ends first or
  // a read fails.
  bool read(std::uint64_t offset, std::size_t count, std::uint8_t* out) {
    if (offset > size_ || count > size_ - offset) return false;
    if (count == 0) return true;
    if (offset >= window_start_ && offset + count <= window_start_ + window_.size()) {
      std::memcpy(out, window_.data() + (offset - window_start_), count);
      return true;
    }
    if (count > kWindowBytes) return read_direct(offset, count, out);
    window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, size_ - offset)));
    window_start_ = offset;
    if (!read_direct(offset, window_.size(), window_.data())) {
      window_.clear();
      return false;
    }
    std::memcpy(out, window_.data(), count);
    return true;
  }

  std::optional<std::uint8_t> byte(std::uint64_t offset) {
    std::uint8_t value = 0;
    if (!read(offset, 1, &value)) return std::nullopt;
    return value;
  }

 private:
  static constexpr std::size_t kWindowBytes = 16 * 1024;

  bool read_direct(std::uint64_t offset, std::size_t count, std::uint8_t* out) {
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = errno;
      if (n <= 0) return false;  // an error, or a file that shrank
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
  std::uint64_t size_;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;
  int error_ = 0;
};

std::uint32_t big_endian(const std::uint8_t* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
  return value;
}

std::uint32_t little_endian(const std::uint8_t* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

class SizeReader {
 public:
  SizeReader(HeaderFile& file, const char* format) : file_(file), format_(format) {}

  Error cut_short() const {
    if (file_.error() != 0) return fail(os_error_text(file_.error()));
    return fail(std::string(format_) + " header is cut short");
  }
  Error invalid() const { return fail(std::string(format_) + " header is invalid"); }
  Error no_size() const { return fail(std::string(format_) + " header states no size"); }

  Result<ImageSize> sized(std::uint64_t width, std::uint64_t height) const {
    if (width == 0 || height == 0) return no_size();
    if (width > UINT32_MAX || height > UINT32_MAX) return invalid();
    return ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  }

 protected:
  HeaderFile& file_;
  const char* format_;
};

// Frame headers: every SOFn but DHT (C4), JPG (C8) and DAC (CC).
bool is_frame_marker(std::uint8_t marker) {
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// Markers that stand alone, without a length: TEM and the restart markers.
bool is_standalone_marker(std::uint8_t marker) { return marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7); }

Result<ImageSize> jpeg_size(HeaderFile& file) {
  SizeReader reader(file, "JPEG");
  // The decoder skips stray bytes before a marker as well; a file that is
  // nothing but such bytes is not worth stepping through to its end.
  constexpr std::uint64_t kMostStrayBytes = 1 << 20;
  constexpr int kMostSegments = 1 << 16;
  std::uint64_t at = 2;  // past SOI
  std::uint64_t stray = 0;
  for (int segment = 0; segment < kMostSegments; ++segment) {
    auto byte = file.byte(at);
    while (byte && *byte != 0xff) {
      if (++stray > kMostStrayBytes) return reader.invalid();
      byte = file.byte(++at);
    }
    while (byte && *byte == 0xff) byte = file.byte(++at);  // fill bytes
    if (!byte) return reader.cut_short();
    const std::uint8_t marker = *byte;
    ++at;
    if (is_standalone_marker(marker)) continue;
    if (marker == 0xd8 || marker == 0xd9 || marker == 0xda || marker == 0x00) return reader.invalid();
    std::uint8_t field[7];
    if (is_frame_marker(marker)) {
      // Length, precision, height, width.
      if (!file.read(at, 7, field)) return reader.cut_short();
      return reader.sized(big_endian(field + 5, 2), big_endian(field + 3, 2));
    }
    if (!file.read(at, 2, field)) return reader.cut_short();
    const std::uint32_t length = big_endian(field, 2);
    if (length < 2) return reader.invalid();
    at += length;
  }
  return reader.invalid();
}

Result<ImageSize> png_size(HeaderFile& file) {
  SizeReader reader(file, "PNG");
  std::uint8_t head[24];
  if (!file.read(0, sizeof head, head)) return reader.cut_short();
  if (std::memcmp(head + 12, "IHDR", 4) != 0) return reader.invalid();
  return reader.sized(big_endian(head + 16, 4), big_endian(head + 20, 4));
}

Result<ImageSize> gif_size(HeaderFile& file) {
  SizeReader reader(file, "GIF");
  std::uint8_t head[13];
  if (!file.read(0, sizeof head, head)) return reader.cut_short();
  const std::uint32_t screen_width = little_endian(head + 6, 2);
  const std::uint32_t screen_height = little_endian(head + 8, 2);
  if (screen_width != 0 && screen_height != 0) return ImageSize{screen_width, screen_height};
  // A screen of no size: the decoder draws on the first frame's extent.
  std::uint64_t at = sizeof head;
  if ((head[10] & 0x80) != 0) at += 3u << ((head[10] & 7) + 1);  // global colour table
  constexpr int kMostBlocks = 1 << 16;
  for (int block = 0; block < kMostBlocks; ++block) {
    const auto introducer = file.byte(at);
    if (!introducer) return reader.cut_short();
    if (*introducer == 0x2c) {
      std::uint8_t descriptor[8];  // left, top, width, height
      if (!file.read(at + 1, sizeof descriptor, descriptor)) return reader.cut_short();
      const std::uint32_t width = little_endian(descriptor + 4, 2);
      const std::uint32_t height = little_endian(descriptor + 6, 2);
      if (width == 0 || height == 0) return reader.no_size();
      return reader.sized(little_endian(descriptor, 2) + width, little_endian(descriptor + 2, 2) + height);
    }
    if (*introducer != 0x21) return reader.no_size();  // the trailer, or not a block at all
    at += 2;  // introducer and label, then sub-blocks up to an empty one
    for (;;) {
      const auto length = file.byte(at);
      if (!length) return reader.cut_short();
      at += 1 + *length;
      if (*length == 0) break;
    }
  }
  return reader.invalid();
}

Result<ImageSize> webp_size(HeaderFile& file) {
  SizeReader reader(file, "WebP");
  std::uint8_t head[30];
  if (!file.read(0, 20, head)) return reader.cut_short();
  const std::uint8_t* chunk = head + 12;
  if (std::memcmp(chunk, "VP8 ", 4) == 0) {
    // Frame tag (3 bytes), start code, then 14-bit width and height.
    if (!file.read(0, 30, head)) return reader.cut_short();
    if (head[23] != 0x9d || head[24] != 0x01 || head[25] != 0x2a) return reader.invalid();
    return reader.sized(little_endian(head + 26, 2) & 0x3fff, little_endian(head + 28, 2) & 0x3fff);
  }
  if (std::memcmp(chunk, "VP8L", 4) == 0) {
    // Signature byte, then width - 1 and height - 1 in 14 bits each.
    if (!file.read(0, 25, head)) return reader.cut_short();
    if (head[20] != 0x2f) return reader.invalid();
    const std::uint32_t bits = little_endian(head + 21, 4);
    return reader.sized((bits & 0x3fff) + 1, (bits >> 14 & 0x3fff) + 1);
  }
  if (std::memcmp(chunk, "VP8X", 4) == 0) {
    // Flags (4 bytes), then the canvas's width - 1 and height - 1 in 24 bits.
    if (!file.read(0, 30, head)) return reader.cut_short();
    return reader.sized(std::uint64_t{little_endian(head + 24, 3)} + 1, std::uint64_t{little_endian(head + 27, 3)} + 1);
  }
  return reader.invalid();
}

// The first directory's ImageWidth and ImageLength.
Result<ImageSize> tiff_size(HeaderFile& file) {
  SizeReader reader(file, "TIFF");
  std::uint8_t head[16];
  if (!file.read(0, 8, head)) return reader.cut_short();
  const bool little = head[0] == 'I';
  const auto number = [little](const std::uint8_t* p, int bytes) -> std::uint64_t {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | p[little ? bytes - 1 - i : i];
    return value;
  };
  const bool big = number(head + 2, 2) == 43;
  std::uint64_t directory = number(head + 4, 4);
  if (big) {
    if (!file.read(0, 16, head)) return reader.cut_short();
    if (number(head + 4, 2) != 8) return reader.invalid();
    directory = number(head + 8, 8);
  }
  const int count_bytes = big ? 8 : 2;
  const int entry_bytes = big ? 20 : 12;
  const int value_bytes = big ? 8 : 4;
  std::uint8_t entry[20];
  if (!file.read(directory, static_cast<std::size_t>(count_bytes), entry)) return reader.cut_short();
  const std::uint64_t entries = number(entry, count_bytes);
  if (entries == 0 || entries > 65535) return reader.invalid();
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  for (std::uint64_t i = 0; i < entries && !(width && height); ++i) {
    if (!file.read(directory + count_bytes + i * entry_bytes, static_cast<std::size_t>(entry_bytes), entry)) {
      return reader.cut_short();
    }
    const std::uint64_t tag = number(entry, 2);
    if (tag != 256 && tag != 257) continue;
    const std::uint64_t type = number(entry + 2, 2);
    if (number(entry + 4, value_bytes) == 0) return reader.invalid();  // no value
    const std::uint8_t* value = entry + 4 + value_bytes;
    std::uint64_t read = 0;
    if (type == 3) {
      read = number(value, 2);  // SHORT
    } else if (type == 4) {
      read = number(value, 4);  // LONG
    } else if (type == 16 && big) {
      read = number(value, 8);  // LONG8
    } else {
      return reader.invalid();
    }
    (tag == 256 ? width : height) = read;
  }
  if (!width || !height) return reader.no_size();
  return reader.sized(*width, *height);
}

Result<ImageSize> bmp_size(HeaderFile& file) {
  SizeReader reader(file, "BMP");
  std::uint8_t head[26];
  if (!file.read(0, 18, head)) return reader.cut_short();
  if (little_endian(head + 14, 4) == 12) {  // the OS/2 core header: 16-bit fields
    if (!file.read(0, 22, head)) return reader.cut_short();
    const auto height = static_cast<std::int16_t>(little_endian(head + 20, 2));
    return reader.sized(little_endian(head + 18, 2), static_cast<std::uint64_t>(std::abs(std::int64_t{height})));
  }
  if (!file.read(0, 26, head)) return reader.cut_short();
  const auto width = static_cast<std::int32_t>(little_endian(head + 18, 4));
  const auto height = static_cast<std::int32_t>(little_endian(head + 22, 4));
  if (width <= 0) return reader.no_size();
  // Negative: the rows run top-down.
  return reader.sized(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(std::abs(std::int64_t{height})));
}

// The top-level boxes are stepped over by their headers up to the meta box,
// which alone is read (wherever it lies: some writers put it after the
// coded data).
Result<ImageSize> heif_size(HeaderFile& file) {
  SizeReader reader(file, "HEIF");
  // A meta box of item properties and locations takes kilobytes; one of
  // megabytes is not a picture's header.
  constexpr std::uint64_t kMostMetaBytes = 16 << 20;
  constexpr int kMostBoxes = 4096;
  std::uint64_t at = 0;
  for (int box = 0; box < kMostBoxes && at < file.size(); ++box) {
    std::uint8_t head[16];
    if (!file.read(at, 8, head)) return reader.cut_short();
    std::uint64_t size = big_endian(head, 4);
    std::uint64_t header = 8;
    if (size == 1) {
      if (!file.read(at, 16, head)) return reader.cut_short();
      size = std::uint64_t{big_endian(head + 8, 4)} << 32 | big_endian(head + 12, 4);
      header = 16;
    } else if (size == 0) {
      size = file.size() - at;  // to the end of the file
    }
    if (size < header) return reader.invalid();
    if (std::memcmp(head + 4, "meta", 4) != 0) {
      if (size > file.size() - at) return reader.cut_short();
      at += size;
      continue;
    }
    if (size > kMostMetaBytes) return reader.invalid();
    std::vector<std::uint8_t> meta(static_cast<std::size_t>(size));
    if (!file.read(at, meta.size(), meta.data())) return reader.cut_short();
    // Item data in the file itself lies outside these bytes and is not read;
    // the properties (ispe, hvcC) and data kept in idat are.
    const HeifSizes stated = heif_picture_sizes(meta);
    ImageSize largest;
    for (const std::vector<ImageSize>* sizes : {&stated.declared, &stated.coded}) {
      for (const ImageSize one : *sizes) {
        if (one.pixel_count() > largest.pixel_count()) largest = one;
      }
    }
    return reader.sized(largest.width, largest.height);
  }
  return reader.no_size();
}

}  // namespace
}  // namespace header_reading

Result<ImageSize> read_image_size(const std::filesystem::path& path) {
  using namespace header_reading;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return fail(os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  HeaderFile file(fd.get(), static_cast<std::uint64_t>(info.st_size));
  std::uint8_t head[kSignatureBytes] = {};
  const std::size_t head_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(kSignatureBytes, file.size()));
  if (!file.read(0, head_bytes, head)) return fail(os_error_text(file.error() != 0 ? file.error() : EIO));
  const auto format = detect_format_from_signature(std::span<const std::uint8_t>(head, head_bytes));
  if (!format) {
    if (is_heic_path(path)) return heif_size(file);
    return fail("image format could not be determined");
  }
  switch (*format) {
    case ImageFormat::kJpeg: return jpeg_size(file);
    case ImageFormat::kPng: return png_size(file);
    case ImageFormat::kWebp: return webp_size(file);
    case ImageFormat::kGif: return gif_size(file);
    case ImageFormat::kTiff: return tiff_size(file);
    case ImageFormat::kBmp: return bmp_size(file);
  }
  return fail("image format could not be determined");
}

}  // namespace qv::media
