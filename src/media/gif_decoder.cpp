// GIF decoding with giflib (decoders.h): the first frame, drawn onto a
// transparent canvas of the logical screen's size; later frames are not read.
// giflib reads the file through a callback, and each canvas row goes to the
// sink as the frame's line for it is decoded (interlaced frames as scattered
// rows), so only a line of the frame and one of the canvas are held.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/decoders.h"

namespace qv::media {
namespace {

struct GifSource {
  const ImageSource* source = nullptr;
  std::uint64_t offset = 0;
};

// A failed read ends the data: giflib reports it as a read failure.
int read_from_source(GifFileType* gif, GifByteType* out, int count) {
  auto* input = static_cast<GifSource*>(gif->UserData);
  if (count <= 0) return 0;
  const Result<std::size_t> got = input->source->read_at(input->offset, out, static_cast<std::size_t>(count));
  if (!got.ok()) return 0;
  input->offset += got.value();
  return static_cast<int>(got.value());
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  return text != nullptr ? text : "GIF decoding failed";
}

std::string gif_error(const GifHandle& gif) { return gif_error(gif->Error); }

// Draws the frame described by gif->Image onto the transparent canvas and
// hands each canvas row to the sink once: in order for a plain frame,
// scattered (put_pixels) for an interlaced one.
class FrameDrawer {
 public:
  FrameDrawer(RowSink& sink, ImageSize canvas, bool scattered)
      : sink_(sink), canvas_(canvas), scattered_(scattered), blank_(std::size_t{canvas.width} * 4, 0) {}

  // Canvas row `y` with the frame's `line` (frame.Width indices) drawn at
  // frame.Left.
  void frame_row(std::uint32_t y, const GifImageDesc& frame, const GifPixelType* line, const ColorMapObject* colours,
                 int transparent_index) {
    blank_up_to(y);
    std::uint8_t* out = scattered_ ? row_.data() : sink_.rows(y, 1);
    std::memset(out, 0, blank_.size());
    for (int column = 0; column < frame.Width; ++column) {
      const long x = long{frame.Left} + column;
      if (x < 0 || x >= long{canvas_.width}) continue;
      const int index = line[column];
      if (index == transparent_index) continue;
      std::uint8_t* pixel = out + static_cast<std::size_t>(x) * 4;
      if (index < colours->ColorCount) {
        const GifColorType& c = colours->Colors[index];
        pixel[0] = c.Red;
        pixel[1] = c.Green;
        pixel[2] = c.Blue;
      } else {
        pixel[0] = pixel[1] = pixel[2] = 0;  // an index beyond the table: black
      }
      pixel[3] = 255;
    }
    emit(y, out);
  }

  // Every canvas row not drawn yet stays transparent.
  void finish() {
    if (!scattered_) {
      blank_up_to(canvas_.height);
      return;
    }
    for (std::uint32_t y = 0; y < canvas_.height; ++y) {
      if (!done_[y]) sink_.put_pixels(y, 0, 1, canvas_.width, blank_.data());
    }
  }

  void begin_rows() {
    if (scattered_) {
      row_.assign(blank_.size(), 0);
      done_.assign(canvas_.height, false);
    }
  }

 private:
  void blank_up_to(std::uint32_t y) {
    if (scattered_) return;
    for (; next_ < y; ++next_) emit(next_, nullptr);
  }
  void emit(std::uint32_t y, const std::uint8_t* drawn) {
    if (scattered_) {
      sink_.put_pixels(y, 0, 1, canvas_.width, drawn);
      done_[y] = true;
      return;
    }
    if (drawn == nullptr) std::memcpy(sink_.rows(y, 1), blank_.data(), blank_.size());
    sink_.commit_rows(y, 1);
    next_ = y + 1;
  }

  RowSink& sink_;
  ImageSize canvas_;
  bool scattered_;
  std::vector<std::uint8_t> blank_;
  std::vector<std::uint8_t> row_;
  std::vector<bool> done_;
  std::uint32_t next_ = 0;
};

Status draw_frame(GifFileType* gif, int transparent_index, ImageSize canvas, FrameDrawer& drawer) {
  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (colours == nullptr || colours->Colors == nullptr) return fail("GIF has no colour table");
  // Rows that fall outside the canvas are decoded only as far as later
  // visible rows need: once every visible row is drawn the frame is done, so
  // a frame far larger than its canvas costs no more than the canvas.
  const long first_visible = std::max(0L, -long{frame.Top});
  const long end_visible = std::min(long{frame.Height}, long{canvas.height} - long{frame.Top});
  long visible_left = std::max(0L, end_visible - first_visible);
  if (visible_left == 0 || long{frame.Left} >= long{canvas.width} || long{frame.Left} + frame.Width <= 0) {
    return {};
  }
  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));

  // Interlaced frames arrive in four passes: rows 0, 8, 16...; 4, 12...;
  // 2, 6...; 1, 3...
  static constexpr int kStart[] = {0, 4, 2, 1};
  static constexpr int kStep[] = {8, 8, 4, 2};
  const int passes = frame.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const int start = frame.Interlace ? kStart[pass] : 0;
    const int step = frame.Interlace ? kStep[pass] : 1;
    for (int row = start; row < frame.Height; row += step) {
      if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return fail(gif_error(gif->Error));
      const long y = long{frame.Top} + row;
      if (y < 0 || y >= long{canvas.height}) continue;
      --visible_left;
      drawer.frame_row(static_cast<std::uint32_t>(y), frame, line.data(), colours, transparent_index);
      if (visible_left == 0) return {};
    }
  }
  return {};
}

}  // namespace

Status decode_gif_rows(const ImageSource& data, const DecodeOptions& options, RowSink& sink) {
  GifSource source{&data, 0};
  int error = 0;
  GifHandle gif(DGifOpen(&source, read_from_source, &error));
  if (!gif) return fail(gif_error(error));

  int transparent_index = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return fail(gif_error(gif));
    if (record == TERMINATE_RECORD_TYPE) return fail("GIF file holds no frame");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return fail(gif_error(gif));
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
        GraphicsControlBlock control;
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
          transparent_index = control.TransparentColor;
        }
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return fail(gif_error(gif));
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return fail(gif_error(gif));
    const GifImageDesc& frame = gif->Image;
    if (frame.Width <= 0 || frame.Height <= 0) return fail("image has no pixels");
    // giflib sizes its line state by the frame, whatever the canvas.
    QV_TRY_STATUS(check_image_size({static_cast<std::uint32_t>(frame.Width), static_cast<std::uint32_t>(frame.Height)},
                                   options.max_pixels));
    ImageSize canvas_size{static_cast<std::uint32_t>(std::max(gif->SWidth, 0)),
                          static_cast<std::uint32_t>(std::max(gif->SHeight, 0))};
    // Some writers leave the logical screen empty; the frame then is the picture.
    if (canvas_size.width == 0 || canvas_size.height == 0) {
      canvas_size = {static_cast<std::uint32_t>(frame.Left + frame.Width),
                     static_cast<std::uint32_t>(frame.Top + frame.Height)};
    }
    const bool scattered = gif->Image.Interlace;
    const PictureShape shape{canvas_size, canvas_size, ChannelLayout::kRgba, SampleType::kU8,
                             scattered ? RowOrder::kAny : RowOrder::kTopDown};
    // A line of the frame, a blank and a drawn canvas row, and which rows an
    // interlaced frame has drawn.
    QV_TRY_STATUS(start_rows(options, sink, shape,
                             std::uint64_t(frame.Width) + std::uint64_t{canvas_size.width} * 8 +
                                 (scattered ? canvas_size.height / 8 : 0)));
    FrameDrawer drawer(sink, canvas_size, scattered);
    drawer.begin_rows();
    QV_TRY_STATUS(draw_frame(gif.get(), transparent_index, canvas_size, drawer));
    drawer.finish();
    return {};
  }
}

Result<DecodedImage> decode_gif(Bytes data, const DecodeOptions& options) {
  return collect_rows(data, options, decode_gif_rows);
}

}  // namespace qv::media
