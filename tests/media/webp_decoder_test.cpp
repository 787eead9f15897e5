#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <webp/demux.h>
#include <webp/encode.h>

#include "media/decoders.h"
#include "media/image_file.h"
#include "support/temp_dir.h"
#include "reduced_decode.h"
#include "test_images.h"

namespace qv::media {
namespace {

using testing::ByteVector;

TEST(DecodeWebp, DecodesLosslessPicturesExactlyWithAlphaOnlyWhenPresent) {
  const ByteVector rgb = testing::pattern_rgb(7, 5);
  const auto opaque = decode_webp(testing::webp_lossless(rgb, 7, 5, false), {});
  ASSERT_TRUE(opaque.ok()) << opaque.error();
  EXPECT_EQ(opaque->layout, ChannelLayout::kRgb);
  EXPECT_EQ(opaque->size, (ImageSize{7, 5}));
  EXPECT_EQ(opaque->pixels, rgb);

  const ByteVector rgba = {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255};
  const auto translucent = decode_webp(testing::webp_lossless(rgba, 3, 1, true), {});
  ASSERT_TRUE(translucent.ok()) << translucent.error();
  EXPECT_EQ(translucent->layout, ChannelLayout::kRgba);
  // Lossless WebP may drop the colour under fully transparent pixels; the
  // visible ones are exact.
  EXPECT_EQ(ByteVector(translucent->pixels.begin() + 4, translucent->pixels.end()),
            ByteVector(rgba.begin() + 4, rgba.end()));
}

TEST(DecodeWebp, DecodesLossyPicturesCloseToTheOriginal) {
  ByteVector rgb;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 48; ++x) rgb.insert(rgb.end(), {static_cast<std::uint8_t>(x * 5), static_cast<std::uint8_t>(y * 7), 100});
  }
  const auto image = decode_webp(testing::webp_lossy(rgb, 48, 32), {});
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->layout, ChannelLayout::kRgb);
  double total = 0;
  for (std::size_t i = 0; i < rgb.size(); ++i) total += std::abs(int{image->pixels[i]} - int{rgb[i]});
  EXPECT_LT(total / static_cast<double>(rgb.size()), 4.0);
}

TEST(DecodeWebp, TakesTheFirstFrameOfAnAnimation) {
  const ByteVector red = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
  const ByteVector blue = {0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255};
  const ByteVector animation =
      testing::webp_animation(2, 2, {testing::webp_lossless(red, 2, 2, true), testing::webp_lossless(blue, 2, 2, true)});
  const auto image = decode_webp(animation, {});
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->size, (ImageSize{2, 2}));
  EXPECT_EQ(image->layout, ChannelLayout::kRgba);
  EXPECT_EQ(image->pixels, red);
}

TEST(DecodeWebp, ReportsCutAndForeignData) {
  const ByteVector whole = testing::webp_lossy(testing::pattern_rgb(40, 40), 40, 40);
  const ByteVector cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
  EXPECT_EQ(decode_webp(cut, {}).error(), "WebP file is truncated");
  EXPECT_EQ(decode_webp(testing::as_bytes("RIFF\x04\0\0\0WEBP"), {}).error(), "WebP file is truncated");
  EXPECT_EQ(decode_webp(testing::as_bytes("plain text, not a picture"), {}).error(), "WebP bitstream error");
}

// A 30-byte extended header declaring a 16383 x 12000 canvas and no image
// after it (tools/make_hostile_fixtures.py), and a small lossy picture whose
// frame header is rewritten to say 14000 x 14000: refused before the
// picture's memory is set aside.
TEST(DecodeWebp, RefusesImageDataTooShortForTheCanvasBeforeSettingMemoryAside) {
  const ByteVector canvas_only =
      testing::read_bytes(qv::testing::fixture_path("hostile/webp_canvas_only_16383x12000.webp"));
  ByteVector lossy = testing::webp_lossy(testing::pattern_rgb(64, 64), 64, 64);
  ASSERT_EQ(testing::as_string(ByteVector(lossy.begin() + 12, lossy.begin() + 16)), "VP8 ");
  const std::size_t partition = (lossy[20] | lossy[21] << 8 | lossy[22] << 16) >> 5;
  for (const std::size_t at : {26, 28}) {  // width, then height
    lossy[at] = 14000 & 0xff;
    lossy[at + 1] = 14000 >> 8;
  }
  struct Case {
    const char* what;
    ByteVector file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"canvas only", canvas_only, "WebP file is truncated"},
      {"lossy frame", lossy,
       "WebP file is truncated: " + std::to_string(partition) + " bytes of mode data cannot hold a 14000x14000 picture"},
  };
  for (const Case& c : cases) {
    const auto run = testing::run_measuring_memory([&] { return decode_webp(c.file, {}).error(); });
    EXPECT_EQ(run.text, c.error) << c.what;
    EXPECT_GE(run.peak_growth_mb, 0) << c.what;
    EXPECT_LT(run.peak_growth_mb, 64) << c.what;
  }
}

// One colour, as tightly as libwebp codes it: the lossy mode data stays
// well above its bound, and lossless data has none.
TEST(DecodeWebp, DecodesFlatPicturesOfEitherKind) {
  const int side = 2000;
  ByteVector flat;
  for (int i = 0; i < side * side; ++i) flat.insert(flat.end(), {30, 120, 200});
  for (const bool lossless : {false, true}) {
    const ByteVector file = lossless ? testing::webp_lossless(flat, side, side, false) : testing::webp_lossy(flat, side, side);
    const auto image = decode_webp(file, {});
    ASSERT_TRUE(image.ok()) << lossless << ": " << image.error();
    EXPECT_EQ(image->size, (ImageSize{2000, 2000}));
    EXPECT_NEAR(image->pixels.back(), 200, 3) << lossless;
  }
}

ByteVector webp_lossy_rgba(const ByteVector& pixels, int w, int h) {
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeRGBA(pixels.data(), w, h, w * 4, 90.0f, &out);
  ByteVector bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// An animation on a `w` x `h` canvas whose first frame is `frame` (a still
// WebP file) placed at (x, y), both even, and whose second is a copy of it
// at the origin.
ByteVector animation_at(int w, int h, const ByteVector& frame, int frame_w, int frame_h, int x, int y) {
  ByteVector body = {'W', 'E', 'B', 'P'};
  ByteVector vp8x;
  testing::append_le(vp8x, 0x02 | 0x10, 4);
  testing::append_le(vp8x, static_cast<std::uint32_t>(w - 1), 3);
  testing::append_le(vp8x, static_cast<std::uint32_t>(h - 1), 3);
  testing::append_chunk(body, "VP8X", vp8x);
  ByteVector anim;
  testing::append_le(anim, 0xff00ff00, 4);  // a background colour the first frame must not show
  testing::append_le(anim, 0, 2);
  testing::append_chunk(body, "ANIM", anim);
  for (const int at : {1, 0}) {
    ByteVector anmf;
    testing::append_le(anmf, static_cast<std::uint32_t>(at * x / 2), 3);
    testing::append_le(anmf, static_cast<std::uint32_t>(at * y / 2), 3);
    testing::append_le(anmf, static_cast<std::uint32_t>(frame_w - 1), 3);
    testing::append_le(anmf, static_cast<std::uint32_t>(frame_h - 1), 3);
    testing::append_le(anmf, 100, 3);
    anmf.push_back(0);
    anmf.insert(anmf.end(), frame.begin() + 12, frame.end());
    testing::append_chunk(body, "ANMF", anmf);
  }
  ByteVector out = {'R', 'I', 'F', 'F'};
  testing::append_le(out, static_cast<std::uint32_t>(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Large enough that the file goes to the decoder in several pieces.
struct WebpKind {
  const char* name;
  ByteVector file;
};

std::vector<WebpKind> webp_kinds() {
  const std::uint32_t w = 801, h = 523;
  const ByteVector grain = testing::noise_u8(w, h, 3);
  const ByteVector grain_alpha = testing::noise_u8(w, h, 4, 7);
  return {
      {"lossless", testing::webp_lossless(grain, w, h, false)},
      {"lossless with alpha", testing::webp_lossless(grain_alpha, w, h, true)},
      {"lossy", testing::webp_lossy(grain, w, h)},
      {"lossy with alpha", webp_lossy_rgba(grain_alpha, w, h)},
      {"animation, first frame inside the canvas",
       animation_at(1000, 600, testing::webp_lossless(grain_alpha, w, h, true), w, h, 100, 40)},
  };
}

TEST(DecodeWebpRows, ReducesEveryKindExactlyAsTheWholePictureDoes) {
  const ImageSize box{40, 40};
  for (const WebpKind& kind : webp_kinds()) {
    ASSERT_GT(kind.file.size(), 256u * 1024) << kind.name << ": not fed in pieces";
    auto whole = decode_webp(kind.file, {});
    ASSERT_TRUE(whole.ok()) << kind.name << ": " << whole.error();
    const Rgb8Image expected = fit_image_within(std::move(whole).value(), box);
    for (const bool from_file : {false, true}) {
      const auto reduced = from_file ? testing::reduce_file(decode_webp_rows, kind.file, box)
                                     : testing::reduce_bytes(decode_webp_rows, kind.file, box);
      ASSERT_TRUE(reduced.ok()) << kind.name << ": " << reduced.error();
      EXPECT_EQ(reduced->pixels, expected.pixels) << kind.name << (from_file ? ", from a file" : ", from memory");
    }
  }
}

// The first frame lies on a transparent canvas, whatever background the
// animation names, exactly as libwebp's animation decoder draws it.
TEST(DecodeWebpRows, DrawsTheFirstFrameOnTheCanvasAsLibwebpDoes) {
  const ByteVector frame = testing::webp_lossless(testing::noise_u8(30, 20, 4, 3), 30, 20, true);
  const ByteVector file = animation_at(64, 48, frame, 30, 20, 12, 10);
  WebPAnimDecoderOptions options;
  ASSERT_TRUE(WebPAnimDecoderOptionsInit(&options));
  options.color_mode = MODE_RGBA;
  WebPData data{file.data(), file.size()};
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  ASSERT_NE(decoder, nullptr);
  std::uint8_t* canvas = nullptr;
  int timestamp = 0;
  ASSERT_TRUE(WebPAnimDecoderGetNext(decoder, &canvas, &timestamp));
  const ByteVector expected(canvas, canvas + 64 * 48 * 4);
  WebPAnimDecoderDelete(decoder);

  const auto image = decode_webp(file, {});
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->size, (ImageSize{64, 48}));
  EXPECT_EQ(image->layout, ChannelLayout::kRgba);
  EXPECT_EQ(image->pixels, expected);
}

// With the limit below what the whole lossy picture and its decode take
// together, the whole decode is refused with the picture's size and its
// thumbnail is still made.
TEST(DecodeWebpRows, AdmitsTheThumbnailOfALossyPictureTheWholeDecodeIsRefused) {
  const std::uint32_t w = 1200, h = 900;
  const ByteVector file = testing::webp_lossy(testing::noise_u8(w, h, 3), w, h);
  DecodeOptions options;
  options.max_decode_bytes = std::uint64_t{w} * h * 4;  // the output buffer fits, the output kept beside it does not
  const auto whole = decode_webp(file, options);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().rfind("image too large: 1200x900 takes ", 0), 0u) << whole.error();
  for (const bool from_file : {false, true}) {
    DecodeOptions file_options = options;
    if (from_file) file_options.max_decode_bytes += file.size();  // the decoder's copy of the file
    const auto reduced = from_file ? testing::reduce_file(decode_webp_rows, file, {320, 320}, file_options)
                                   : testing::reduce_bytes(decode_webp_rows, file, {320, 320}, file_options);
    ASSERT_TRUE(reduced.ok()) << reduced.error();
    EXPECT_EQ(reduced->size(), (ImageSize{320, 240}));
  }
}

// A small file can hold a picture of many pixels: fed to the decoder whole,
// it would fill the whole output buffer (18 MB of RGB here) before the first
// row reaches the thumbnail; fed in pieces, rows go on and their pages are
// given back as they come.
TEST(DecodeWebpRows, ASmallFileOfALargePictureFillsLittleOfItsOutputAtOnce) {
  const std::uint32_t w = 3000, h = 2000;
  ByteVector gradient(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* pixel = gradient.data() + (std::size_t{y} * w + x) * 3;
      pixel[0] = static_cast<std::uint8_t>(x * 255 / w);
      pixel[1] = static_cast<std::uint8_t>(y * 255 / h);
      pixel[2] = 128;
    }
  }
  qv::testing::TempDir dir;
  const std::filesystem::path path = dir / "gradient.webp";
  const ByteVector file = testing::webp_lossy(gradient, w, h);
  ASSERT_LT(file.size(), 256u * 1024);
  testing::write_bytes(path, file);
  const auto run = testing::run_measuring_memory([&] {
    auto fitted = decode_fitted(path, {320, 320});
    if (!fitted.ok()) return fitted.error();
    return std::to_string(fitted->width) + "x" + std::to_string(fitted->height);
  });
  EXPECT_EQ(run.text, "320x213");
  EXPECT_GE(run.peak_growth_mb, 0);
  EXPECT_LT(run.peak_growth_mb, 16);
}

// A lossy picture of one 16-pixel row of macroblocks whose frame header is
// rewritten to claim `macroblocks` of them: its mode data stays what it was.
ByteVector claiming_macroblocks(ByteVector lossy, std::uint32_t macroblocks) {
  const std::uint32_t width = macroblocks * 16;
  lossy[26] = static_cast<std::uint8_t>(width & 0xff);
  lossy[27] = static_cast<std::uint8_t>(width >> 8);
  lossy[28] = 16;
  lossy[29] = 0;
  return lossy;
}

// The mode data bound is one bit a macroblock: a partition of P bytes (and
// the one byte the decoder reads past it) admits 8 (P + 1) macroblocks, and
// not one more. Exactly at the bound the picture goes to the decoder (which
// then runs out of modes itself); just past it, it is refused before any
// memory is set aside.
TEST(DecodeWebpRows, HoldsTheModeDataToOneBitAMacroblockExactly) {
  const ByteVector flat = testing::webp_lossy(ByteVector(16 * 16 * 3, 90), 16, 16);
  ASSERT_EQ(testing::as_string(ByteVector(flat.begin() + 12, flat.begin() + 16)), "VP8 ");
  const std::uint32_t partition = (flat[20] | flat[21] << 8 | flat[22] << 16) >> 5;
  const std::uint32_t bound = (partition + 1) * 8;
  ASSERT_LE(bound * 16, 16383u);

  testing::CountingCollector at_bound;
  const Status admitted = decode_webp_rows(ImageSource::over_memory(claiming_macroblocks(flat, bound)), {}, at_bound);
  EXPECT_EQ(at_bound.begun, 1) << admitted.error();
  EXPECT_FALSE(admitted.ok());  // libwebp's own finding: the modes run out
  EXPECT_EQ(admitted.error().find("mode data"), std::string::npos) << admitted.error();

  testing::CountingCollector past_bound;
  const Status refused =
      decode_webp_rows(ImageSource::over_memory(claiming_macroblocks(flat, bound + 1)), {}, past_bound);
  EXPECT_EQ(past_bound.begun, 0);
  EXPECT_EQ(refused.error(), "WebP file is truncated: " + std::to_string(partition) +
                                 " bytes of mode data cannot hold a " + std::to_string((bound + 1) * 16) +
                                 "x16 picture");
}

// An animation's first frame is held to the same bound as a still picture:
// a frame whose mode data cannot cover it is refused before the canvas is
// set aside.
TEST(DecodeWebpRows, RefusesAnAnimationWhoseFirstFrameCannotCoverIt) {
  const ByteVector flat = testing::webp_lossy(ByteVector(16 * 16 * 3, 90), 16, 16);
  const std::uint32_t partition = (flat[20] | flat[21] << 8 | flat[22] << 16) >> 5;
  const std::uint32_t macroblocks = (partition + 1) * 8 + 1;
  const int frame_w = static_cast<int>(macroblocks * 16);
  const ByteVector file = animation_at(frame_w, 16, claiming_macroblocks(flat, macroblocks), frame_w, 16, 0, 0);
  testing::CountingCollector sink;
  const Status refused = decode_webp_rows(ImageSource::over_memory(file), {}, sink);
  EXPECT_EQ(sink.begun, 0);
  EXPECT_EQ(refused.error(), "WebP file is truncated: " + std::to_string(partition) +
                                 " bytes of mode data cannot hold a " + std::to_string(frame_w) + "x16 picture");
}

}  // namespace
}  // namespace qv::media
