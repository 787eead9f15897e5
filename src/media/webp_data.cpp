// The image data bound of WebP files (webp_data.h).
#include "media/webp_data.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace qv::media {
namespace {

constexpr const char* kTruncated = "WebP file is truncated";

std::uint32_t le32(Bytes data, std::size_t at) {
  return std::uint32_t{data[at]} | std::uint32_t{data[at + 1]} << 8 | std::uint32_t{data[at + 2]} << 16 |
         std::uint32_t{data[at + 3]} << 24;
}

std::string_view four_cc(Bytes data, std::size_t at) {
  return {reinterpret_cast<const char*>(data.data() + at), 4};
}

struct Chunk {
  std::string_view type;
  Bytes payload;
};

// The chunks of `data` from its start, up to the first one the data does
// not hold whole.
std::vector<Chunk> chunks_in(Bytes data) {
  std::vector<Chunk> out;
  std::size_t at = 0;
  while (data.size() - at >= 8) {
    const std::uint64_t size = le32(data, at + 4);
    if (size > data.size() - at - 8) break;
    out.push_back({four_cc(data, at), data.subspan(at + 8, static_cast<std::size_t>(size))});
    at += 8 + static_cast<std::size_t>(size + (size & 1));
    if (at > data.size()) break;
  }
  return out;
}

// A lossy key frame states the size of its first partition, which holds the
// prediction modes of every 16 x 16 macroblock. Key frames code those modes
// with fixed probabilities, and the cheapest choices still cost more than
// three bits a macroblock (the luma mode over 2.5, the chroma mode over
// 0.8), so a partition with less than a bit for each cannot cover the frame.
// The decoder reads at most one byte past the partition before it gives up.
std::optional<std::string> missing_lossy_modes(Bytes frame) {
  if (frame.size() < 10) return std::string(kTruncated);
  const std::uint32_t tag = std::uint32_t{frame[0]} | std::uint32_t{frame[1]} << 8 | std::uint32_t{frame[2]} << 16;
  const bool key_frame = (tag & 1) == 0;
  if (!key_frame || frame[3] != 0x9d || frame[4] != 0x01 || frame[5] != 0x2a) return std::nullopt;  // libwebp refuses it
  const std::uint64_t partition = tag >> 5;
  if (partition > frame.size() - 10) return std::string(kTruncated);
  const std::uint32_t width = (frame[6] | frame[7] << 8) & 0x3fff;
  const std::uint32_t height = (frame[8] | frame[9] << 8) & 0x3fff;
  const std::uint64_t macroblocks = std::uint64_t{(width + 15) / 16} * ((height + 15) / 16);
  if ((partition + 1) * 8 >= macroblocks) return std::nullopt;
  return std::string(kTruncated) + ": " + std::to_string(partition) + " bytes of mode data cannot hold a " +
         std::to_string(width) + "x" + std::to_string(height) + " picture";
}

// The first image among `chunks` (a still picture's, or the first frame of
// an animation's), checked. Without one the file is cut short: libwebp
// reports it so as well.
std::optional<std::string> missing_image(const std::vector<Chunk>& chunks) {
  for (const Chunk& chunk : chunks) {
    if (chunk.type == "VP8 ") return missing_lossy_modes(chunk.payload);
    if (chunk.type == "VP8L") return std::nullopt;  // lossless data can code a flat picture in no bits
    if (chunk.type == "ANMF" && chunk.payload.size() >= 16) {
      return missing_image(chunks_in(chunk.payload.subspan(16)));
    }
  }
  return std::string(kTruncated);
}

}  // namespace

std::optional<std::string> missing_webp_data(Bytes data) {
  if (data.size() >= 12 && four_cc(data, 0) == "RIFF" && four_cc(data, 8) == "WEBP") {
    return missing_image(chunks_in(data.subspan(12)));
  }
  // A bare bitstream without the container.
  if (!data.empty() && data[0] == 0x2f) return std::nullopt;
  return missing_lossy_modes(data);
}

}  // namespace qv::media
