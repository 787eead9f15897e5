// WebP decoding with libwebp (decoders.h): still pictures as RGB or RGBA,
// animations as their first frame on the full canvas.
//
// libwebp has no callback for decoded rows, only its incremental decoder,
// which writes into one buffer for the whole picture and says how many rows
// are final. That buffer is mapped memory here: the file is fed in pieces,
// each run of final rows goes to the sink, and the pages behind it are given
// back. Resident memory then follows the rows one piece of the file decodes
// to, which is the whole picture only for one that codes to nearly nothing
// (a flat colour); admission counts that worst case.
#include <sys/mman.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/decoders.h"
#include "media/webp_data.h"

namespace qv::media {
namespace {

// How much of the file goes to the decoder at once: a sixty-fourth of it,
// within these bounds. A few bytes of lossy data can stand for millions of
// pixels, and each piece's rows fill the output buffer before they go to
// the sink and its pages are given back; a small file fed whole would fill
// all of it.
constexpr std::size_t kMostPieceBytes = 256 * 1024;
constexpr std::size_t kLeastPieceBytes = 1024;

std::size_t piece_bytes(std::uint64_t file_bytes) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(file_bytes / 64, kLeastPieceBytes, kMostPieceBytes));
}

const char* status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "WebP decoder ran out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid WebP decoding parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "WebP bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED: return "WebP decoding suspended";
    case VP8_STATUS_USER_ABORT: return "WebP decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP file is truncated";
  }
  return "unknown WebP error";
}

// What libwebp holds of its own while it decodes a still picture, beyond
// the rows it writes into ours: a lossless picture is decoded whole into
// its packed pixels (4 bytes a pixel) first; a lossy one with alpha keeps
// the alpha plane (1 byte a pixel) and, when that plane is compressed, the
// plane's lossless decoder's pixels (up to 4 more). A lossy picture without
// alpha needs a few rows of macroblocks only.
constexpr std::uint64_t kMostBytesPerPixel = 5;

std::uint64_t codec_bytes(const WebPBitstreamFeatures& features, ImageSize size) {
  if (features.format == 2) return size.pixel_count() * 4;
  if (features.has_alpha) return size.pixel_count() * kMostBytesPerPixel;
  return 0;
}

// The features of the picture at the start of `source`, reading as much of
// its head as libwebp needs (metadata chunks may come before the image's).
Result<WebPBitstreamFeatures> read_features(const ImageSource& source) {
  std::vector<std::uint8_t> scratch;
  for (std::size_t want = 4096;; want *= 4) {
    QV_TRY(Bytes head, source.view(0, want, scratch));
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(head.data(), head.size(), &features);
    if (status == VP8_STATUS_OK) return features;
    if (status != VP8_STATUS_NOT_ENOUGH_DATA || head.size() >= source.size()) return fail(status_text(status));
  }
}

// Anonymous memory for the decoder's output whose pages are given back
// once their rows have gone to the sink.
class ReleasedBehind {
 public:
  explicit ReleasedBehind(std::size_t bytes) : size_(bytes) {
    void* base = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base != MAP_FAILED) base_ = static_cast<std::uint8_t*>(base);
  }
  ~ReleasedBehind() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  ReleasedBehind(const ReleasedBehind&) = delete;
  ReleasedBehind& operator=(const ReleasedBehind&) = delete;

  std::uint8_t* data() const { return base_; }
  std::size_t size() const { return size_; }

  // Gives back the whole pages before `offset`.
  void release_before(std::size_t offset) {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t end = offset / page * page;
    if (end <= released_) return;
    madvise(base_ + released_, end - released_, MADV_DONTNEED);
    released_ = end;
  }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t released_ = 0;
};

struct IdecDeleter {
  void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};

// Hands on rows [first, first + count) of the decoded picture or frame,
// `count` rows `row_bytes` apart at `rows`.
using RowsFn = Status (*)(void* context, std::uint32_t first, std::uint32_t count, const std::uint8_t* rows);

// Decodes the picture (a still file, or a frame's chunks) in `input` of
// `size` into 8-bit RGB or RGBA, handing each run of final rows on.
Status decode_incremental(const ImageSource& input, ImageSize size, bool alpha, RowsFn deliver, void* context) {
  const std::size_t row_bytes = std::size_t{size.width} * (alpha ? 4 : 3);
  ReleasedBehind output(row_bytes * size.height);
  if (output.data() == nullptr) return fail(status_text(VP8_STATUS_OUT_OF_MEMORY));
  WebPDecBuffer buffer;
  if (!WebPInitDecBuffer(&buffer)) return fail("failed to initialise the WebP decoder");
  buffer.colorspace = alpha ? MODE_RGBA : MODE_RGB;
  buffer.is_external_memory = 1;
  buffer.u.RGBA.rgba = output.data();
  buffer.u.RGBA.stride = static_cast<int>(row_bytes);
  buffer.u.RGBA.size = output.size();
  const std::unique_ptr<WebPIDecoder, IdecDeleter> decoder(WebPINewDecoder(&buffer));
  if (!decoder) return fail("failed to initialise the WebP decoder");

  // The decoder reads a longer prefix of the bytes each time, in place: a
  // source in memory as it is, a file as it is read into one buffer of its
  // size (libwebp's own appending would copy all it holds at every piece).
  std::vector<std::uint8_t> file_bytes;
  Bytes whole;
  if (input.in_memory()) {
    QV_TRY(whole, input.view(0, static_cast<std::size_t>(input.size()), file_bytes));
  } else {
    file_bytes.resize(static_cast<std::size_t>(input.size()));
  }
  std::uint64_t fed = 0;
  std::uint32_t delivered = 0;
  VP8StatusCode status = VP8_STATUS_SUSPENDED;
  while (status == VP8_STATUS_SUSPENDED) {
    const std::uint64_t available = input.in_memory() ? whole.size() : file_bytes.size();
    if (fed == available) break;
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(available - fed, piece_bytes(available)));
    if (!input.in_memory()) {
      QV_TRY(const std::size_t got, input.read_at(fed, file_bytes.data() + fed, piece));
      if (got != piece) {
        file_bytes.resize(static_cast<std::size_t>(fed + got));  // the file shrank: what is there is all
        if (got == 0) break;
      }
      whole = Bytes(file_bytes.data(), file_bytes.size());
      fed += got;
    } else {
      fed += piece;
    }
    status = WebPIUpdate(decoder.get(), whole.data(), static_cast<std::size_t>(fed));
    if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED) return fail(status_text(status));
    int last_y = 0;
    if (WebPIDecGetRGB(decoder.get(), &last_y, nullptr, nullptr, nullptr) != nullptr &&
        static_cast<std::uint32_t>(last_y) > delivered) {
      const auto ready = static_cast<std::uint32_t>(last_y);
      QV_TRY_STATUS(deliver(context, delivered, ready - delivered, output.data() + delivered * row_bytes));
      delivered = ready;
      output.release_before(std::size_t{delivered} * row_bytes);
    }
  }
  if (status != VP8_STATUS_OK || delivered != size.height) return fail(status_text(VP8_STATUS_NOT_ENOUGH_DATA));
  return {};
}

struct StillRows {
  RowSink* sink;
  std::size_t row_bytes;
};

Status still_rows(void* context, std::uint32_t first, std::uint32_t count, const std::uint8_t* rows) {
  auto* still = static_cast<StillRows*>(context);
  std::memcpy(still->sink->rows(first, count), rows, still->row_bytes * count);
  still->sink->commit_rows(first, count);
  return {};
}

// The first frame drawn on the animation's canvas, which is transparent
// where the frame does not reach, as libwebp's animation decoder leaves it.
struct FrameRows {
  RowSink* sink;
  ImageSize canvas;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t next_row = 0;  // of the canvas
};

void clear_rows(FrameRows& frame, std::uint32_t until) {
  const std::size_t row_bytes = std::size_t{frame.canvas.width} * 4;
  for (; frame.next_row < until; ++frame.next_row) {
    std::memset(frame.sink->rows(frame.next_row, 1), 0, row_bytes);
    frame.sink->commit_rows(frame.next_row, 1);
  }
}

Status frame_rows(void* context, std::uint32_t first, std::uint32_t count, const std::uint8_t* rows) {
  auto* frame = static_cast<FrameRows*>(context);
  clear_rows(*frame, frame->y + first);
  const std::size_t canvas_row = std::size_t{frame->canvas.width} * 4;
  const std::size_t frame_row = std::size_t{frame->width} * 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* out = frame->sink->rows(frame->next_row, 1);
    std::memset(out, 0, canvas_row);
    std::memcpy(out + std::size_t{frame->x} * 4, rows + i * frame_row, frame_row);
    frame->sink->commit_rows(frame->next_row, 1);
    ++frame->next_row;
  }
  return {};
}

struct DemuxDeleter {
  void operator()(WebPDemuxer* demuxer) const { WebPDemuxDelete(demuxer); }
};

// The chunks of an animation up to the end of its first frame (a frame's
// chunks are what it is decoded from; the rest is never read).
Result<std::vector<std::uint8_t>> read_through_first_frame(const ImageSource& source) {
  std::uint64_t at = 12;
  std::uint8_t head[8];
  while (true) {
    QV_TRY(std::size_t got, source.read_at(at, head, sizeof head));
    if (got != sizeof head) return fail("invalid WebP animation");
    const std::uint64_t size = std::uint64_t{head[4]} | std::uint64_t{head[5]} << 8 | std::uint64_t{head[6]} << 16 |
                               std::uint64_t{head[7]} << 24;
    at += 8 + size + (size & 1);
    if (std::memcmp(head, "ANMF", 4) == 0 || at >= source.size()) break;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(at, source.size())));
  QV_TRY(std::size_t got, source.read_at(0, bytes.data(), bytes.size()));
  bytes.resize(got);
  return bytes;
}

Status decode_first_frame(const ImageSource& source, ImageSize canvas, const DecodeOptions& options, RowSink& sink) {
  QV_TRY(const std::vector<std::uint8_t> head, read_through_first_frame(source));
  WebPData data{head.data(), head.size()};
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  const std::unique_ptr<WebPDemuxer, DemuxDeleter> demuxer(WebPDemuxPartial(&data, &state));
  if (!demuxer || state == WEBP_DEMUX_PARSE_ERROR) return fail("invalid WebP animation");
  WebPIterator frame;
  if (!WebPDemuxGetFrame(demuxer.get(), 1, &frame)) return fail("invalid WebP animation");
  const WebPIterator first = frame;
  WebPDemuxReleaseIterator(&frame);
  if (!first.complete) return fail("failed to decode WebP frame");
  // The demuxer keeps frames within the canvas.
  const ImageSize frame_size{static_cast<std::uint32_t>(first.width), static_cast<std::uint32_t>(first.height)};
  const ImageSource chunks = ImageSource::over_memory(Bytes(first.fragment.bytes, first.fragment.size));
  QV_TRY(const WebPBitstreamFeatures features, read_features(chunks));
  if (static_cast<std::uint32_t>(features.width) != frame_size.width ||
      static_cast<std::uint32_t>(features.height) != frame_size.height) {
    return fail("failed to decode WebP frame");
  }
  // The frame's chunks, the codec's own buffers and its output, all for the
  // frame alone.
  const PictureShape shape{canvas, canvas, ChannelLayout::kRgba, SampleType::kU8, RowOrder::kTopDown};
  QV_TRY_STATUS(start_rows(options, sink, shape,
                           head.size() + codec_bytes(features, frame_size) + frame_size.pixel_count() * 4));
  FrameRows rows{&sink, canvas, static_cast<std::uint32_t>(first.x_offset), static_cast<std::uint32_t>(first.y_offset),
                 frame_size.width};
  QV_TRY_STATUS(decode_incremental(chunks, frame_size, true, frame_rows, &rows));
  clear_rows(rows, canvas.height);
  return {};
}

}  // namespace

Status decode_webp_rows(const ImageSource& source, const DecodeOptions& options, RowSink& sink) {
  QV_TRY(const WebPBitstreamFeatures features, read_features(source));
  if (features.width <= 0 || features.height <= 0) return fail("image has no pixels");
  const ImageSize size{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
  QV_TRY_STATUS(check_image_size(size, options.max_pixels));
  // The header alone can promise any canvas; the image data must be there
  // before memory is set aside for it.
  if (auto missing = missing_webp_data(source)) return fail(*missing);
  if (features.has_animation) return decode_first_frame(source, size, options, sink);

  const bool alpha = features.has_alpha != 0;
  const PictureShape shape{size, size, alpha ? ChannelLayout::kRgba : ChannelLayout::kRgb, SampleType::kU8,
                           RowOrder::kTopDown};
  // The output buffer at its worst, the codec's own, and the copy of the
  // file the decoder keeps when it is fed from one.
  const std::uint64_t output = std::uint64_t{row_bytes(shape)} * size.height;
  QV_TRY_STATUS(start_rows(options, sink, shape,
                           output + codec_bytes(features, size) + (source.in_memory() ? 0 : source.size())));
  StillRows rows{&sink, row_bytes(shape)};
  return decode_incremental(source, size, alpha, still_rows, &rows);
}

Result<DecodedImage> decode_webp(Bytes data, const DecodeOptions& options) {
  return collect_rows(data, options, decode_webp_rows);
}

}  // namespace qv::media
