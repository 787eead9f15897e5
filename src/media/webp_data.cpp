// The image data bound of WebP files (webp_data.h).
#include "media/webp_data.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace qv::media {
namespace {

constexpr const char* kTruncated = "WebP file is truncated";

std::uint32_t le32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}

// Bytes [begin, end) of the file, as read so far.
struct Range {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t size() const { return end - begin; }
};

// Reads exactly `count` bytes at `offset` (within what the caller checked
// is there).
Result<std::array<std::uint8_t, 16>> read_head(const ImageSource& source, std::uint64_t offset, std::size_t count) {
  std::array<std::uint8_t, 16> out{};
  QV_TRY(std::size_t got, source.read_at(offset, out.data(), count));
  if (got != count) return fail(kTruncated);
  return out;
}

// A lossy key frame states the size of its first partition, which holds the
// prediction modes of every 16 x 16 macroblock. Key frames code those modes
// with fixed probabilities, and the cheapest choices still cost more than
// three bits a macroblock (the luma mode over 2.5, the chroma mode over
// 0.8), so a partition with less than a bit for each cannot cover the frame.
// The decoder reads at most one byte past the partition before it gives up.
Result<std::optional<std::string>> missing_lossy_modes(const ImageSource& source, Range frame) {
  if (frame.size() < 10) return std::optional<std::string>(kTruncated);
  QV_TRY(const auto head, read_head(source, frame.begin, 10));
  const std::uint32_t tag = std::uint32_t{head[0]} | std::uint32_t{head[1]} << 8 | std::uint32_t{head[2]} << 16;
  const bool key_frame = (tag & 1) == 0;
  if (!key_frame || head[3] != 0x9d || head[4] != 0x01 || head[5] != 0x2a) {
    return std::optional<std::string>();  // libwebp refuses it
  }
  const std::uint64_t partition = tag >> 5;
  if (partition > frame.size() - 10) return std::optional<std::string>(kTruncated);
  const std::uint32_t width = (head[6] | head[7] << 8) & 0x3fff;
  const std::uint32_t height = (head[8] | head[9] << 8) & 0x3fff;
  const std::uint64_t macroblocks = std::uint64_t{(width + 15) / 16} * ((height + 15) / 16);
  if ((partition + 1) * 8 >= macroblocks) return std::optional<std::string>();
  return std::optional<std::string>(std::string(kTruncated) + ": " + std::to_string(partition) +
                                    " bytes of mode data cannot hold a " + std::to_string(width) + "x" +
                                    std::to_string(height) + " picture");
}

// The first image among the chunks of `chunks` (a still picture's, or the
// first frame of an animation's), checked; chunks the range does not hold
// whole are not looked at. Without one the file is cut short: libwebp
// reports it so as well.
Result<std::optional<std::string>> missing_image(const ImageSource& source, Range chunks) {
  std::uint64_t at = chunks.begin;
  while (chunks.end - at >= 8) {
    QV_TRY(const auto head, read_head(source, at, 8));
    const std::string_view type(reinterpret_cast<const char*>(head.data()), 4);
    const std::uint64_t size = le32(head.data() + 4);
    if (size > chunks.end - at - 8) break;
    const Range payload{at + 8, at + 8 + size};
    if (type == "VP8 ") return missing_lossy_modes(source, payload);
    if (type == "VP8L") return std::optional<std::string>();  // lossless data can code a flat picture in no bits
    if (type == "ANMF" && payload.size() >= 16) return missing_image(source, {payload.begin + 16, payload.end});
    at = payload.end + (size & 1);
  }
  return std::optional<std::string>(kTruncated);
}

Result<std::optional<std::string>> find_missing(const ImageSource& source) {
  const std::uint64_t size = source.size();
  if (size >= 12) {
    QV_TRY(const auto head, read_head(source, 0, 12));
    if (std::string_view(reinterpret_cast<const char*>(head.data()), 4) == "RIFF" &&
        std::string_view(reinterpret_cast<const char*>(head.data()) + 8, 4) == "WEBP") {
      return missing_image(source, {12, size});
    }
  }
  // A bare bitstream without the container.
  if (size > 0) {
    QV_TRY(const auto first, read_head(source, 0, 1));
    if (first[0] == 0x2f) return std::optional<std::string>();
  }
  return missing_lossy_modes(source, {0, size});
}

}  // namespace

std::optional<std::string> missing_webp_data(const ImageSource& source) {
  Result<std::optional<std::string>> missing = find_missing(source);
  if (!missing.ok()) return missing.error();
  return missing.value();
}

}  // namespace qv::media
