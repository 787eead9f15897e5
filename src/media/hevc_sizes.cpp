// Reading HEVC picture sizes out of a HEIF file's item properties
// (hevc_sizes.h): ISO base media boxes down to meta/iprp/ipco/hvcC, then the
// sequence parameter set's header fields up to the picture size.
#include "media/hevc_sizes.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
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

// The coded picture size of one sequence parameter set NAL unit (with its
// 2-byte header).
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
  // The conformance window that may follow only crops what is shown; the
  // decoder works on, and allocates, the whole coded picture.
  return ImageSize{*width, *height};
}

constexpr std::uint8_t kSpsNalType = 33;

std::uint8_t nal_type(Bytes nal) { return static_cast<std::uint8_t>(nal[0] >> 1 & 0x3f); }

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
      if (nal_type == kSpsNalType && length > 0) {
        if (const auto size = sps_size(hvcc.subspan(at, length))) sizes.push_back(*size);
      }
      at += length;
    }
  }
}

// Reads big-endian fields one after another; every read past the end
// fails and leaves the reader failed.
class FieldReader {
 public:
  explicit FieldReader(Bytes data) : data_(data) {}

  std::optional<std::uint64_t> read(std::size_t bytes) {
    if (failed_ || data_.size() - at_ < bytes) {
      failed_ = true;
      return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | data_[at_++];
    return value;
  }

  std::optional<std::string_view> four_cc() {
    if (failed_ || data_.size() - at_ < 4) {
      failed_ = true;
      return std::nullopt;
    }
    const std::string_view out(reinterpret_cast<const char*>(data_.data() + at_), 4);
    at_ += 4;
    return out;
  }

 private:
  Bytes data_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

// The parts of a file's meta box the sizes are read from.
struct MetaBoxes {
  std::optional<Bytes> properties;  // ipco
  std::optional<Bytes> items;       // iinf
  std::optional<Bytes> locations;   // iloc
  std::optional<Bytes> item_data;   // idat
};

MetaBoxes meta_boxes(Bytes heif_file) {
  MetaBoxes out;
  const auto meta = child(heif_file, "meta");
  if (!meta || meta->size() < 4) return out;
  const Bytes body = meta->subspan(4);  // meta is a full box: version and flags first
  if (const auto properties = child(body, "iprp")) out.properties = child(*properties, "ipco");
  out.items = child(body, "iinf");
  out.locations = child(body, "iloc");
  out.item_data = child(body, "idat");
  return out;
}

// Item id -> item type, from the iinf box's infe entries (versions 2 and 3,
// the ones that carry a type).
std::map<std::uint32_t, std::string_view> item_types(Bytes iinf) {
  std::map<std::uint32_t, std::string_view> out;
  if (iinf.size() < 4) return out;
  const std::size_t count_bytes = iinf[0] == 0 ? 2 : 4;
  if (iinf.size() < 4 + count_bytes) return out;
  for (const Box& entry : boxes_in(iinf.subspan(4 + count_bytes))) {
    if (entry.type != "infe" || entry.body.size() < 4) continue;
    const std::uint8_t version = entry.body[0];
    if (version < 2) continue;
    FieldReader fields(entry.body.subspan(4));
    const auto id = fields.read(version == 2 ? 2 : 4);
    const auto protection = fields.read(2);
    const auto type = fields.four_cc();
    if (id && protection && type) out.emplace(static_cast<std::uint32_t>(*id), *type);
  }
  return out;
}

struct ItemPayload {
  std::string_view type;
  Bytes bytes;                      // the data, when it is one extent
  std::vector<std::uint8_t> joined;  // the data of several extents, joined
  Bytes data() const { return joined.empty() ? bytes : Bytes(joined); }
};

struct ItemPayloads {
  std::vector<ItemPayload> items;
  std::uint64_t total = 0;  // the bytes of all of them
  bool unreadable = false;  // an item of a wanted type could not be read
};

// The data of the items of the `wanted` types that the iloc box places in
// the file or in idat.
ItemPayloads item_payloads(Bytes heif_file, const MetaBoxes& meta, std::initializer_list<std::string_view> wanted) {
  ItemPayloads out;
  if (!meta.items || !meta.locations) return out;
  // From here on an item list that cannot be read to its end may hide a
  // wanted item.
  out.unreadable = true;
  if (meta.locations->size() < 4) return out;
  const auto types = item_types(*meta.items);
  const Bytes iloc = *meta.locations;
  const std::uint8_t version = iloc[0];
  if (version > 2) return out;
  FieldReader fields(iloc.subspan(4));
  const auto sizes = fields.read(2);
  if (!sizes) return out;
  const std::size_t offset_size = *sizes >> 12 & 0xf;
  const std::size_t length_size = *sizes >> 8 & 0xf;
  const std::size_t base_offset_size = *sizes >> 4 & 0xf;
  const std::size_t index_size = version >= 1 ? (*sizes & 0xf) : 0;
  const auto item_count = fields.read(version < 2 ? 2 : 4);
  if (!item_count) return out;
  for (std::uint64_t i = 0; i < *item_count; ++i) {
    const auto id = fields.read(version < 2 ? 2 : 4);
    std::uint64_t construction = 0;
    if (version >= 1) {
      const auto method = fields.read(2);
      if (!method) return out;
      construction = *method & 0xf;
    }
    const auto reference = fields.read(2);
    const auto base = fields.read(base_offset_size);
    const auto extents = fields.read(2);
    if (!id || !reference || !base || !extents) return out;
    const auto type = types.find(static_cast<std::uint32_t>(*id));
    const bool keep = type != types.end() && std::find(wanted.begin(), wanted.end(), type->second) != wanted.end();
    // Stored in the file itself, or in idat; the third way (in another
    // item) is not followed here.
    const std::optional<Bytes> source = construction == 0 ? std::optional<Bytes>(heif_file)
                                        : construction == 1 ? meta.item_data
                                                            : std::nullopt;
    if (keep && !source) return out;
    ItemPayload payload;
    if (keep) payload.type = type->second;
    for (std::uint64_t e = 0; e < *extents; ++e) {
      if (index_size > 0 && !fields.read(index_size)) return out;
      const auto offset = fields.read(offset_size);
      const auto length = fields.read(length_size);
      if (!offset || !length) return out;
      if (!keep) continue;
      const std::uint64_t start = *base + *offset;
      // A length of 0 runs to the end of the data.
      if (start < *base || start > source->size()) return out;
      const std::uint64_t available = source->size() - start;
      const std::uint64_t take = *length == 0 ? available : *length;
      if (take > available) return out;
      const Bytes extent = source->subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(take));
      out.total += take;
      if (e == 0) {
        payload.bytes = extent;
      } else {
        if (payload.joined.empty()) payload.joined.assign(payload.bytes.begin(), payload.bytes.end());
        payload.joined.insert(payload.joined.end(), extent.begin(), extent.end());
      }
      // Items whose data overlaps could make this read the file over and
      // over; the caller refuses such files.
      if (out.total > 2 * heif_file.size()) {
        out.unreadable = false;
        return out;
      }
    }
    if (keep) out.items.push_back(std::move(payload));
  }
  out.unreadable = false;
  return out;
}

// The output size a grid (the picture in tiles) or overlay item's data
// declares.
std::optional<ImageSize> derived_image_size(std::string_view type, Bytes data) {
  FieldReader fields(data);
  const auto version = fields.read(1);
  const auto flags = fields.read(1);
  if (!version || !flags || *version != 0) return std::nullopt;
  if (type == "grid") {
    if (!fields.read(2)) return std::nullopt;  // rows and columns, less one each
  } else if (!fields.read(8)) {
    return std::nullopt;  // the overlay's canvas fill value
  }
  const std::size_t field_bytes = (*flags & 1) != 0 ? 4 : 2;
  const auto width = fields.read(field_bytes);
  const auto height = fields.read(field_bytes);
  if (!width || !height) return std::nullopt;
  return ImageSize{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

// The sizes of the sequence parameter sets among an HEVC item's coded data:
// NAL units each behind a 4-byte length, as the file format stores them and
// as libheif hands them to the decoder.
void collect_from_coded_data(Bytes data, std::vector<ImageSize>& sizes) {
  std::size_t at = 0;
  while (data.size() - at >= 4) {
    const std::size_t length = be32(data, at);
    at += 4;
    if (length > data.size() - at) return;
    const Bytes nal = data.subspan(at, length);
    if (!nal.empty() && nal_type(nal) == kSpsNalType) {
      if (const auto size = sps_size(nal)) sizes.push_back(*size);
    }
    at += length;
  }
}

}  // namespace

int heif_side_limit(const HeifSizes& sizes) {
  std::uint64_t longest = 0;
  for (const std::vector<ImageSize>* list : {&sizes.declared, &sizes.coded}) {
    for (const ImageSize size : *list) longest = std::max<std::uint64_t>({longest, size.width, size.height});
  }
  return static_cast<int>(std::min<std::uint64_t>(longest + 1, std::numeric_limits<int>::max()));
}

HeifSizes heif_picture_sizes(Bytes heif_file) {
  HeifSizes out;
  const MetaBoxes meta = meta_boxes(heif_file);
  if (meta.properties) {
    for (const Box& box : boxes_in(*meta.properties)) {
      if (box.type == "hvcC") {
        collect_from_hvcc(box.body, out.coded);
      } else if (box.type == "ispe") {
        FieldReader fields(box.body);
        const auto version_flags = fields.read(4);
        const auto width = fields.read(4);
        const auto height = fields.read(4);
        if (version_flags && width && height) {
          out.declared.push_back({static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)});
        }
      }
    }
  }
  const ItemPayloads items = item_payloads(heif_file, meta, {"hvc1", "grid", "iovl"});
  for (const ItemPayload& item : items.items) {
    if (item.type == "hvc1") {
      collect_from_coded_data(item.data(), out.coded);
    } else if (const auto size = derived_image_size(item.type, item.data())) {
      out.declared.push_back(*size);
    } else {
      out.unreadable_items = true;  // libheif may still make a size of it
    }
  }
  out.overlapping_items = items.total > 2 * heif_file.size();
  out.unreadable_items = out.unreadable_items || items.unreadable;
  return out;
}

}  // namespace qv::media
