/*
 * Checks GIF decoding along two paths: decode_gif, which returns the whole screen as RGBA, and
 * decode_gif_rows, which feeds a reducer that makes a thumbnail. Most input is made by writing a
 * small GIF from colour indices and reading its bytes back, after which some tests cut or patch
 * them. The whole decode is checked against known indices first; fitted into a box, it then serves
 * as the reference that the row decoder must match byte for byte, from memory and from a file.
 */
#include <gtest/gtest.h>

#include "media/decoders.h"
#include "support/temp_dir.h"
#include "reduced_decode.h"
#include "test_images.h"

namespace qv::media {
namespace {

using testing::ByteVector;
using testing::GifFrame;

// Tests look up the expected colour by index here, so the order matters. The four entries fill a
// two-bit table, which leaves index 4 without a colour.
const std::vector<GifColorType> kColours = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

// Goes through a temporary file because write_gif takes a path; the bytes are returned so that
// callers can alter them.
ByteVector gif_bytes(int w, int h, const std::vector<GifFrame>& frames) {
  qv::testing::TempDir dir;
  testing::write_gif(dir / "x.gif", w, h, kColours, frames);
  return testing::read_bytes(dir / "x.gif");
}

// RGBA of pixel (x, y).
std::vector<int> pixel(const DecodedImage& image, std::uint32_t x, std::uint32_t y) {
  // Four bytes a pixel, so only for RGBA pictures: (1, 1) on a screen 4 wide starts at byte (1 * 4
  // + 1) * 4 = 20.
  const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.size.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(DecodeGif, DrawsTheFirstFrameOntoATransparentLogicalScreen) {
  // A 2x2 frame at (1, 1) of a 4x3 screen; index 0 is transparent.
  GifFrame frame{1, 1, 2, 2, false, 0, {1, 0, 2, 3}};
  // Twelve indices of 3 cover the whole 4 x 3 screen in opaque blue, so drawing this frame would
  // break the checks for transparent pixels below.
  GifFrame second{0, 0, 4, 3, false, -1, ByteVector(12, 3)};  // never drawn
  const auto image = decode_gif(gif_bytes(4, 3, {frame, second}), {});
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->size, (ImageSize{4, 3}));
  EXPECT_EQ(image->layout, ChannelLayout::kRgba);
  EXPECT_EQ(pixel(*image, 0, 0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(*image, 1, 1), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(*image, 2, 1), (std::vector<int>{0, 0, 0, 0}));  // transparent index
  // The frame's indices run row by row from its own corner: screen pixel (1, 2) is frame pixel (0,
  // 1), the third index, 2, which is green.
  EXPECT_EQ(pixel(*image, 1, 2), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(pixel(*image, 2, 2), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(*image, 3, 2), (std::vector<int>{0, 0, 0, 0}));
}

TEST(DecodeGif, PutsInterlacedRowsInTheirPlaces) {
  // GIF stores interlaced rows in four passes, here 0 8, 4, 2 6 10, then the odd ones, so 11 rows
  // use every pass. Ignoring the passes would put row 8 at row 1: black (8 % 4 = 0) instead of
  // red.
  const int w = 3, h = 11;
  ByteVector indices;
  for (int y = 0; y < h; ++y) indices.insert(indices.end(), w, static_cast<std::uint8_t>(y % 4));
  const auto image = decode_gif(gif_bytes(w, h, {GifFrame{0, 0, w, h, true, -1, indices}}), {});
  ASSERT_TRUE(image.ok()) << image.error();
  for (int y = 0; y < h; ++y) {
    const GifColorType& c = kColours[static_cast<std::size_t>(y % 4)];
    EXPECT_EQ(pixel(*image, 2, static_cast<std::uint32_t>(y)), (std::vector<int>{c.Red, c.Green, c.Blue, 255})) << y;
  }
}

TEST(DecodeGif, ReportsFilesWithoutFramesAndCutFiles) {
  const ByteVector no_frame = gif_bytes(4, 4, {});
  EXPECT_EQ(decode_gif(no_frame, {}).error(), "GIF file holds no frame");
  ByteVector indices(64 * 64);
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint8_t>((i * 7 + i / 64) % 4);
  const ByteVector whole = gif_bytes(64, 64, {GifFrame{0, 0, 64, 64, false, -1, indices}});
  // Shows that the file is sound before it is cut, so the failure below comes from the cut alone.
  ASSERT_TRUE(decode_gif(whole, {}).ok());
  const ByteVector cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
  const auto result = decode_gif(cut, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to read from given file");
}

TEST(DecodeGif, RefusesAFrameAboveTheCapWhateverTheCanvas) {
  // A 1 x 1 screen with a 65535 x 65535 frame and a few bytes of data.
  ByteVector file = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  file.insert(file.end(), {0x2C, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x02, 0x4C, 0x01, 0x00, 0x3B});
  // The screen is a single pixel, so a check of the canvas alone would let this through; the
  // frame's 65535 x 65535 is over four billion pixels.
  EXPECT_EQ(decode_gif(file, {}).error(), "image too large: 65535x65535 exceeds 200000000 pixels");
}

TEST(DecodeGif, StopsDecodingAFrameOnceEveryRowOnTheCanvasIsDrawn) {
  // A 64 x 64 frame on a 64 x 1 screen, its data cut short after the
  // first rows: only row 0 shows, so the rest is never read. The indices are
  // noise, so the data spans many sub-blocks and the cut leaves the first.
  ByteVector indices(64 * 64);
  std::uint32_t noise = 12345;
  for (std::uint8_t& index : indices) {
    noise = noise * 1103515245u + 12345u;
    // Taken from the high bits because the low bits of such a generator repeat after a few steps,
    // and a repeating pattern would compress too well. The fixed seed gives the same file on each
    // run.
    index = static_cast<std::uint8_t>((noise >> 16) % 4);
  }
  for (const bool interlaced : {false, true}) {
    ByteVector file = gif_bytes(64, 64, {GifFrame{0, 0, 64, 64, interlaced, -1, indices}});
    ASSERT_GT(file.size(), 1000u);
    // Only the screen shrinks to one row; the frame still claims 64, so rows 1 to 63 fall outside
    // the canvas.
    file[8] = 1;  // the screen's height, little-endian
    file[9] = 0;
    file.resize(file.size() * 2 / 3);
    const auto image = decode_gif(file, {});
    ASSERT_TRUE(image.ok()) << (interlaced ? "interlaced: " : "plain: ") << image.error();
    ASSERT_EQ(image->size, (ImageSize{64, 1}));
    for (std::uint32_t x = 0; x < 64; ++x) {
      // The first 64 indices are row 0, which is stored first in both plain and interlaced order
      // and so lies ahead of the cut.
      const GifColorType& c = kColours[indices[x]];
      EXPECT_EQ(pixel(*image, x, 0), (std::vector<int>{c.Red, c.Green, c.Blue, 255})) << x;
    }
  }
}

// Indices 0 to 4 over a w x h frame; 4 lies beyond the colour table.
ByteVector grain_indices(int w, int h, std::uint32_t seed) {
  ByteVector indices = testing::noise_u8(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 1, seed);
  for (std::uint8_t& index : indices) index = static_cast<std::uint8_t>(index % 5);
  return indices;
}

// The last two frames reach 60 + 100 = 160 across a screen 120 wide and 50 + 80 = 130 down one 90
// high, so both their right and bottom parts must be clipped.
std::vector<std::pair<const char*, ByteVector>> gif_kinds() {
  return {
      {"frame inside the screen, transparent index", gif_bytes(203, 151, {{20, 30, 150, 100, false, 0, grain_indices(150, 100, 1)}})},
      {"interlaced frame", gif_bytes(203, 151, {{5, 7, 180, 133, true, 2, grain_indices(180, 133, 2)}})},
      {"frame past the screen's edges", gif_bytes(120, 90, {{60, 50, 100, 80, false, -1, grain_indices(100, 80, 3)}})},
      {"interlaced frame past the edges", gif_bytes(120, 90, {{60, 50, 100, 80, true, -1, grain_indices(100, 80, 4)}})},
  };
}

TEST(DecodeGifRows, ReducesEveryKindExactlyAsTheWholePictureDoes) {
  const ImageSize box{24, 24};
  for (const auto& [name, file] : gif_kinds()) {
    auto whole = decode_gif(file, {});
    ASSERT_TRUE(whole.ok()) << name << ": " << whole.error();
    // Fitting consumes the whole picture, so the reference is made once and shared by both
    // sources.
    const Rgb8Image expected = fit_image_within(std::move(whole).value(), box);
    for (const bool from_file : {false, true}) {
      const auto reduced = from_file ? testing::reduce_file(decode_gif_rows, file, box)
                                     : testing::reduce_bytes(decode_gif_rows, file, box);
      ASSERT_TRUE(reduced.ok()) << name << ": " << reduced.error();
      EXPECT_EQ(reduced->pixels, expected.pixels) << name << (from_file ? ", from a file" : ", from memory");
    }
  }
}

// With the decode limit at a quarter of the whole canvas, its thumbnail is
// still made, from plain and interlaced frames alike.
TEST(DecodeGifRows, AdmitsWhatTheThumbnailHoldsNotTheCanvas) {
  const int w = 2400, h = 1800;
  DecodeOptions options;
  // One byte a pixel, 4,320,000 in all, where the RGBA canvas needs four. The widening comes
  // before the multiplication.
  options.max_decode_bytes = std::uint64_t{w} * h;
  for (const bool interlaced : {false, true}) {
    const ByteVector file = gif_bytes(w, h, {{0, 0, w, h, interlaced, -1, grain_indices(w, h, 5)}});
    const auto whole = decode_gif(file, options);
    ASSERT_FALSE(whole.ok()) << interlaced;
    // Matches only at the start of the text, which leaves the byte count after it open.
    EXPECT_EQ(whole.error().rfind("image too large: 2400x1800 takes ", 0), 0u) << whole.error();
    const auto reduced = testing::reduce_file(decode_gif_rows, file, {320, 320}, options);
    ASSERT_TRUE(reduced.ok()) << "interlaced " << interlaced << ": " << reduced.error();
    EXPECT_EQ(reduced->size(), (ImageSize{320, 240}));
  }
}

}  // namespace
}  // namespace qv::media
