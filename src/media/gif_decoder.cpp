// GIF decoding with giflib (decoders.h): the first frame, drawn onto a
// transparent canvas of the logical screen's size; later frames are not read.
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
  Bytes data;
  std::size_t offset = 0;
};

int read_from_memory(GifFileType* gif, GifByteType* out, int count) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const std::size_t available = source->data.size() - source->offset;
  const std::size_t n = std::min<std::size_t>(available, count < 0 ? 0 : static_cast<std::size_t>(count));
  std::memcpy(out, source->data.data() + source->offset, n);
  source->offset += n;
  return static_cast<int>(n);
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

// Draws the frame described by gif->Image onto `canvas`, row by row.
Status draw_frame(GifFileType* gif, int transparent_index, DecodedImage& canvas) {
  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (colours == nullptr || colours->Colors == nullptr) return fail("GIF has no colour table");
  // Rows that fall outside the canvas are decoded only as far as later
  // visible rows need: once every visible row is drawn the frame is done, so
  // a frame far larger than its canvas costs no more than the canvas.
  const long first_visible = std::max(0L, -long{frame.Top});
  const long end_visible = std::min(long{frame.Height}, long{canvas.size.height} - long{frame.Top});
  long visible_left = std::max(0L, end_visible - first_visible);
  if (visible_left == 0 || long{frame.Left} >= long{canvas.size.width} ||
      long{frame.Left} + frame.Width <= 0) {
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
      if (y < 0 || y >= long{canvas.size.height}) continue;
      --visible_left;
      std::uint8_t* out = canvas.pixels.data() + static_cast<std::size_t>(y) * canvas.row_bytes();
      for (int column = 0; column < frame.Width; ++column) {
        const long x = long{frame.Left} + column;
        if (x < 0 || x >= long{canvas.size.width}) continue;
        const int index = line[static_cast<std::size_t>(column)];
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
      if (visible_left == 0) return {};
    }
  }
  return {};
}

}  // namespace

Result<DecodedImage> decode_gif(Bytes data, const DecodeOptions& options) {
  GifSource source{data, 0};
  int error = 0;
  GifHandle gif(DGifOpen(&source, read_from_memory, &error));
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
    QV_TRY(DecodeHold hold, admit_decode(options, data, canvas_size, ChannelLayout::kRgba, SampleType::kU8));
    QV_TRY(DecodedImage canvas,
           allocate_image(canvas_size, ChannelLayout::kRgba, SampleType::kU8, options.max_pixels));
    canvas.hold = std::move(hold);
    std::fill(canvas.pixels.begin(), canvas.pixels.end(), std::uint8_t{0});
    QV_TRY_STATUS(draw_frame(gif.get(), transparent_index, canvas));
    return canvas;
  }
}

}  // namespace qv::media
