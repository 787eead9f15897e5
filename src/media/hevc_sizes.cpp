// Reading HEVC picture sizes out of a HEIF file's item properties
// (hevc_sizes.h): ISO base media boxes down to meta/iprp/ipco/hvcC, then the
// sequence parameter set's header fields up to the picture size.
#include "media/hevc_sizes.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::media {
namespace {

std::uint32_t be32(Bytes data, std::size_t at) {
  return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 | std::uint32_t{data[at + 2]} << 8 |
         std::uint32_t{data[at + 3]};
}

struct Box {
  std::string_view type;
  Bytes body;
};

// The boxes directly inside `data`, up to the first one that does not fit.
std::vector<Box> boxes_in(Bytes data) {
  std::vector<Box> out;
  std::size_t at = 0;
  while (data.size() - at >= 8) {
    std::uint64_t size = be32(data, at);
    std::size_t header = 8;
    if (size == 1) {
      if (data.size() - at < 16) break;
      size = std::uint64_t{be32(data, at + 8)} << 32 | be32(data, at + 12);
      header = 16;
    } else if (size == 0) {
      size = data.size() - at;  // to the end of the enclosing box
    }
    if (size < header || size > data.size() - at) break;
    out.push_back({std::string_view(reinterpret_cast<const char*>(data.data() + at + 4), 4),
                   data.subspan(at + header, static_cast<std::size_t>(size) - header)});
    at += static_cast<std::size_t>(size);
  }
  return out;
}

std::optional<Bytes> child(Bytes data, std::string_view type) {
  for (const Box& box : boxes_in(data)) {
    if (box.type == type) return box.body;
  }
  return std::nullopt;
}

// Reads the bits of a NAL unit's payload, dropping the emulation-prevention
// bytes (00 00 03) the stream format inserts.
class BitReader {
 public:
  explicit BitReader(Bytes nal) {
    int zeros = 0;
    for (const std::uint8_t byte : nal) {
      if (zeros >= 2 && byte == 3) {
        zeros = 0;
        continue;
      }
      zeros = byte == 0 ? zeros + 1 : 0;
      bytes_.push_back(byte);
    }
  }

  std::optional<std::uint32_t> bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (position_ >= bytes_.size() * 8) return std::nullopt;
      const int bit = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
      value = value << 1 | static_cast<std::uint32_t>(bit);
      ++position_;
    }
    return value;
  }

  bool skip(std::size_t count) {
    if (bytes_.size() * 8 - position_ < count) return false;
    position_ += count;
    return true;
  }

  // Exp-Golomb coded unsigned value; none past 32 bits.
  std::optional<std::uint32_t> unsigned_golomb() {
    int zeros = 0;
    for (;;) {
      const auto bit = bits(1);
      if (!bit) return std::nullopt;
      if (*bit == 1) break;
      if (++zeros > 31) return std::nullopt;
    }
    const auto rest = bits(zeros);
    if (!rest) return std::nullopt;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// The picture size of one sequence parameter set NAL unit (with its 2-byte
// header).
std::optional<ImageSize> sps_size(Bytes nal) {
  if (nal.size() < 3) return std::nullopt;
  BitReader reader(nal.subspan(2));
  if (!reader.skip(4)) return std::nullopt;  // sps_video_parameter_set_id
  const auto max_sub_layers_minus1 = reader.bits(3);
  if (!max_sub_layers_minus1 || !reader.skip(1)) return std::nullopt;  // temporal id nesting
  // profile_tier_level: the general profile (88 bits) and level (8 bits),
  // then what each sub-layer carries.
  if (!reader.skip(96)) return std::nullopt;
  const std::uint32_t sub_layers = *max_sub_layers_minus1;
  std::vector<std::pair<bool, bool>> present(sub_layers);
  for (auto& [profile, level] : present) {
    const auto flags = reader.bits(2);
    if (!flags) return std::nullopt;
    profile = (*flags & 2) != 0;
    level = (*flags & 1) != 0;
  }
  if (sub_layers > 0 && !reader.skip(2 * (8 - sub_layers))) return std::nullopt;
  for (const auto& [profile, level] : present) {
    if (profile && !reader.skip(88)) return std::nullopt;
    if (level && !reader.skip(8)) return std::nullopt;
  }
  if (!reader.unsigned_golomb()) return std::nullopt;  // sps_seq_parameter_set_id
  const auto chroma_format = reader.unsigned_golomb();
  if (!chroma_format) return std::nullopt;
  if (*chroma_format == 3 && !reader.skip(1)) return std::nullopt;  // separate_colour_plane_flag
  const auto width = reader.unsigned_golomb();
  const auto height = reader.unsigned_golomb();
  if (!width || !height) return std::nullopt;
  // Coded sizes are whole coding blocks; the conformance window crops the
  // padding off, which gives the picture's own size.
  const auto cropped = reader.bits(1);
  if (!cropped || *cropped == 0) return ImageSize{*width, *height};
  std::uint64_t offsets[4] = {};  // left, right, top, bottom
  for (std::uint64_t& offset : offsets) {
    const auto value = reader.unsigned_golomb();
    if (!value) return ImageSize{*width, *height};
    offset = *value;
  }
  const std::uint64_t unit_x = (*chroma_format == 1 || *chroma_format == 2) ? 2 : 1;
  const std::uint64_t unit_y = *chroma_format == 1 ? 2 : 1;
  const std::uint64_t cut_x = unit_x * (offsets[0] + offsets[1]);
  const std::uint64_t cut_y = unit_y * (offsets[2] + offsets[3]);
  if (cut_x >= *width || cut_y >= *height) return ImageSize{*width, *height};
  return ImageSize{static_cast<std::uint32_t>(*width - cut_x), static_cast<std::uint32_t>(*height - cut_y)};
}

constexpr std::uint8_t kSpsNalType = 33;

// The sizes of the sequence parameter sets in one hvcC box's NAL arrays.
void collect_from_hvcc(Bytes hvcc, std::vector<ImageSize>& sizes) {
  constexpr std::size_t kFixedPart = 23;  // configuration fields before the arrays
  if (hvcc.size() < kFixedPart) return;
  const std::size_t arrays = hvcc[kFixedPart - 1];
  std::size_t at = kFixedPart;
  for (std::size_t a = 0; a < arrays; ++a) {
    if (hvcc.size() - at < 3) return;
    const std::uint8_t nal_type = hvcc[at] & 0x3f;
    const std::size_t count = std::size_t{hvcc[at + 1]} << 8 | hvcc[at + 2];
    at += 3;
    for (std::size_t n = 0; n < count; ++n) {
      if (hvcc.size() - at < 2) return;
      const std::size_t length = std::size_t{hvcc[at]} << 8 | hvcc[at + 1];
      at += 2;
      if (hvcc.size() - at < length) return;
      if (nal_type == kSpsNalType) {
        if (const auto size = sps_size(hvcc.subspan(at, length))) sizes.push_back(*size);
      }
      at += length;
    }
  }
}

}  // namespace

std::vector<ImageSize> hevc_picture_sizes(Bytes heif_file) {
  std::vector<ImageSize> sizes;
  const auto meta = child(heif_file, "meta");
  if (!meta || meta->size() < 4) return sizes;
  const auto properties = child(meta->subspan(4), "iprp");  // meta is a full box: version and flags first
  if (!properties) return sizes;
  const auto container = child(*properties, "ipco");
  if (!container) return sizes;
  for (const Box& box : boxes_in(*container)) {
    if (box.type == "hvcC") collect_from_hvcc(box.body, sizes);
  }
  return sizes;
}

}  // namespace qv::media
