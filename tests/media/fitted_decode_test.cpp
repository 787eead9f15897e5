// Decoding straight to a thumbnail's or proxy's size (decode_fitted): the
// result is what a whole decode followed by fit_image_within gives, while
// what the decode holds follows the fitted picture and the codec's own
// buffers, so pictures whose whole raster is far larger than the decode
// limit (16-bit, alpha, a progressive JPEG's coefficients) are admitted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/path_helpers.h"
#include "media/decode_budget.h"
#include "media/decoders.h"
#include "media/image_file.h"
#include "media/resize.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "test_images.h"

namespace qv::media {
namespace {

namespace fs = std::filesystem;
using testing::ByteVector;

// Photo-like samples: a gradient with noise on it, so neither the codec nor
// the averaging can pass for right on flat content.
ByteVector photo_samples(std::uint32_t w, std::uint32_t h, int components, int max_value, std::uint32_t seed) {
  std::mt19937 random(seed);
  ByteVector out;
  out.reserve(std::size_t{w} * h * components);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < components; ++c) {
        const int base = static_cast<int>((x * (c + 1) * 97 / (w + 1) + y * (3 - c % 3) * 61 / (h + 1)) % 200);
        out.push_back(static_cast<std::uint8_t>(std::min(max_value, base + static_cast<int>(random() % 56))));
      }
    }
  }
  return out;
}

// A YCbCr JPEG of the given chroma sampling (2 = 4:2:0, 1 = 4:4:4).
ByteVector ycc_jpeg(std::uint32_t w, std::uint32_t h, int chroma_step, bool progressive) {
  const ByteVector samples = photo_samples(w, h, 3, 255, w + h);
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 92, TRUE);
  info.comp_info[0].h_samp_factor = chroma_step;
  info.comp_info[0].v_samp_factor = chroma_step;
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < h) {
    JSAMPROW row = const_cast<std::uint8_t*>(samples.data()) + std::size_t{info.next_scanline} * w * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  ByteVector out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

void write_png_file(const fs::path& path, std::uint32_t w, std::uint32_t h, int colour, int depth, bool interlaced) {
  testing::PngSpec spec;
  spec.width = w;
  spec.height = h;
  spec.colour_type = colour;
  spec.bit_depth = depth;
  spec.interlaced = interlaced;
  const int channels = colour == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : colour == PNG_COLOR_TYPE_RGB ? 3
                       : colour == PNG_COLOR_TYPE_GRAY_ALPHA                                 ? 2
                                                                                             : 1;
  const int max_value = depth == 16 ? 65535 : 255;
  std::mt19937 random(w * 31 + h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        const std::uint32_t base = (x * 211 + y * 17 * (c + 1)) % 40000 * (max_value / 255) / 160;
        spec.rows.push_back(static_cast<std::uint16_t>(std::min<std::uint32_t>(max_value, base + random() % (max_value / 4))));
      }
    }
  }
  testing::write_png(path, spec);
}

struct Picture {
  const char* what;
  fs::path path;
  ImageSize size;
};

// The kinds of large picture, small.
std::vector<Picture> pictures(const fs::path& dir) {
  std::vector<Picture> out;
  const auto jpeg = [&](const char* what, const char* name, std::uint32_t w, std::uint32_t h, int step, bool prog) {
    testing::write_bytes(dir / name, ycc_jpeg(w, h, step, prog));
    out.push_back({what, dir / name, {w, h}});
  };
  jpeg("baseline JPEG 4:2:0", "base420.jpg", 301, 203, 2, false);
  jpeg("progressive JPEG 4:4:4", "prog444.jpg", 299, 210, 1, true);
  jpeg("progressive JPEG 4:2:0", "prog420.jpg", 200, 301, 2, true);
  const ByteVector cmyk = photo_samples(157, 120, 4, 255, 5);
  testing::write_bytes(dir / "cmyk.jpg", testing::write_raw_jpeg(157, 120, JCS_CMYK, 4, cmyk, 90));
  out.push_back({"CMYK JPEG", dir / "cmyk.jpg", {157, 120}});
  const ByteVector grey = photo_samples(150, 99, 1, 255, 6);
  testing::write_bytes(dir / "grey.jpg", testing::write_raw_jpeg(150, 99, JCS_GRAYSCALE, 1, grey, 90));
  out.push_back({"grey JPEG", dir / "grey.jpg", {150, 99}});
  const auto png = [&](const char* what, const char* name, std::uint32_t w, std::uint32_t h, int colour, int depth,
                       bool interlaced) {
    write_png_file(dir / name, w, h, colour, depth, interlaced);
    out.push_back({what, dir / name, {w, h}});
  };
  png("16-bit RGB PNG", "rgb16.png", 250, 187, PNG_COLOR_TYPE_RGB, 16, false);
  png("16-bit RGBA PNG", "rgba16.png", 187, 250, PNG_COLOR_TYPE_RGB_ALPHA, 16, false);
  png("8-bit RGBA PNG", "rgba8.png", 240, 200, PNG_COLOR_TYPE_RGB_ALPHA, 8, false);
  png("interlaced 16-bit RGBA PNG", "adam7.png", 203, 157, PNG_COLOR_TYPE_RGB_ALPHA, 16, true);
  png("interlaced grey PNG", "adam7grey.png", 13, 11, PNG_COLOR_TYPE_GRAY, 8, true);
  png("grey and alpha PNG", "greyalpha.png", 120, 80, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false);
  return out;
}

Rgb8Image fitted_today(const fs::path& path, ImageSize box, const DecodeOptions& options) {
  auto whole = decode_source_image(path, options);
  EXPECT_TRUE(whole.ok()) << whole.error();
  return fit_image_within(std::move(whole).value(), box);
}

// The thumbnail's box (a JPEG shrunk in the DCT) and the proxy's (decoded in
// full), at sizes that shrink these pictures by uneven factors; and a box
// larger than the picture, which enlarges it.
TEST(FittedDecode, EqualsAWholeDecodeFittedIntoTheBox) {
  qv::testing::TempDir dir;
  const std::vector<ImageSize> boxes = {{40, 40}, {97, 61}, {1000, 1000}};
  for (const Picture& picture : pictures(dir.path())) {
    for (const ImageSize box : boxes) {
      for (const bool dct : {false, true}) {
        DecodeOptions options;
        if (dct) options.fit_box = box;
        auto fitted = decode_fitted(picture.path, box, options);
        ASSERT_TRUE(fitted.ok()) << picture.what << ": " << fitted.error();
        const Rgb8Image expected = fitted_today(picture.path, box, options);
        EXPECT_EQ(fitted->size(), fit_within(picture.size, box)) << picture.what;
        EXPECT_EQ(fitted->size(), expected.size()) << picture.what;
        EXPECT_TRUE(fitted->pixels == expected.pixels) << picture.what << " in " << box.width << "x" << box.height
                                                       << (dct ? " shrunk in the DCT" : "");
      }
    }
  }
}

// The whole-picture decoders read the same pictures as before: an
// interlaced PNG assembled from its passes equals the same picture stored
// plainly.
TEST(FittedDecode, AnInterlacedPngDecodesAsItsPlainTwin) {
  qv::testing::TempDir dir;
  for (const int depth : {8, 16}) {
    write_png_file(dir.path() / "plain.png", 37, 29, PNG_COLOR_TYPE_RGB_ALPHA, depth, false);
    write_png_file(dir.path() / "adam7.png", 37, 29, PNG_COLOR_TYPE_RGB_ALPHA, depth, true);
    auto plain = open_image_file(dir.path() / "plain.png");
    auto adam7 = open_image_file(dir.path() / "adam7.png");
    ASSERT_TRUE(plain.ok() && adam7.ok());
    EXPECT_EQ(adam7->sample, plain->sample);
    EXPECT_TRUE(adam7->pixels == plain->pixels) << depth;
  }
}

// What a reduced decode holds: the fitted picture, a batch of rows and the
// codec's row buffers, plus, for a progressive JPEG, its coefficients. Far
// below the whole picture in its own layout, which a decode that keeps the
// picture (or reads the file whole and then reduces) holds.
TEST(FittedDecode, WhatADecodeHoldsFollowsTheOutputNotThePicture) {
  qv::testing::TempDir dir;
  struct Case {
    const char* name;
    bool progressive;
  };
  testing::write_bytes(dir.path() / "base420.jpg", ycc_jpeg(1000, 800, 2, false));
  testing::write_bytes(dir.path() / "prog444.jpg", ycc_jpeg(1000, 800, 1, true));
  write_png_file(dir.path() / "rgba16.png", 1000, 800, PNG_COLOR_TYPE_RGB_ALPHA, 16, false);
  write_png_file(dir.path() / "adam7.png", 1000, 800, PNG_COLOR_TYPE_RGB_ALPHA, 16, true);
  const std::vector<Case> cases = {
      {"base420.jpg", false}, {"prog444.jpg", true}, {"rgba16.png", false}, {"adam7.png", false}};
  for (const Case& c : cases) {
    const fs::path path = dir.path() / c.name;
    auto whole = decode_source_image(path);
    ASSERT_TRUE(whole.ok());
    const std::uint64_t picture_bytes = decoded_bytes(whole->size, whole->layout, whole->sample);
    DecodeBudget budget(1ULL << 40, 0);  // everything metered
    DecodeOptions options;
    options.budget = &budget;
    auto fitted = decode_fitted(path, {64, 64}, options);
    ASSERT_TRUE(fitted.ok()) << c.name << ": " << fitted.error();
    EXPECT_EQ(budget.in_use(), 0u) << c.name;
    if (c.progressive) {
      // Two bytes for each of the three planes' coefficients, and little else.
      const std::uint64_t coefficients = 1000 * 800 * 3 * 2;
      EXPECT_GE(budget.high_water(), coefficients) << c.name;
      EXPECT_LT(budget.high_water(), coefficients + picture_bytes / 10) << c.name;
    } else {
      EXPECT_LT(budget.high_water(), picture_bytes / 10) << c.name;
    }
  }
}

// The table at small sizes with the limits scaled down to a pixel
// cap at the picture's size: each was refused while the decode limit counted
// the whole picture in its own layout, and gets its thumbnail and proxy now.
// The costliest is a progressive 4:4:4 JPEG, whose coefficients alone take
// six bytes a pixel.
TEST(FittedDecode, PicturesAtThePixelCapAreAdmittedUnderTheScaledLimit) {
  qv::testing::TempDir dir;
  const fs::path jpeg = dir.path() / "prog444.jpg";
  testing::write_bytes(jpeg, ycc_jpeg(1000, 800, 1, true));
  write_png_file(dir.path() / "rgb16.png", 1000, 800, PNG_COLOR_TYPE_RGB, 16, false);
  write_png_file(dir.path() / "rgba16.png", 1000, 800, PNG_COLOR_TYPE_RGB_ALPHA, 16, true);
  const ImageSize size{1000, 800};
  for (const char* name : {"prog444.jpg", "rgb16.png", "rgba16.png"}) {
    for (const bool dct : {true, false}) {
      DecodeOptions options;
      options.max_pixels = size.pixel_count();
      // Plus the fitted picture and the codec's rows, which do not shrink
      // with the cap: at 200 megapixels they are a thousandth of the limit.
      options.max_decode_bytes = kDefaultMaxDecodeBytes * size.pixel_count() / kDefaultMaxPixels + 512 * 1024;
      const ImageSize box{320, 320};
      if (dct) options.fit_box = box;
      auto fitted = decode_fitted(dir.path() / name, box, options);
      ASSERT_TRUE(fitted.ok()) << name << ": " << fitted.error();
      EXPECT_EQ(fitted->size(), (ImageSize{320, 256})) << name;
    }
  }
}

// A refusal names the picture's own size, not the size a JPEG was shrunk to.
TEST(FittedDecode, ARefusalNamesThePicturesOwnSize) {
  qv::testing::TempDir dir;
  const fs::path path = dir.path() / "prog.jpg";
  testing::write_bytes(path, ycc_jpeg(480, 400, 1, true));
  DecodeOptions options;
  options.fit_box = ImageSize{60, 60};
  options.max_decode_bytes = 100'000;
  auto refused = decode_fitted(path, {60, 60}, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("failed to decode image " + path_string(path) + ": image too large: 480x400 takes ", 0),
            0u)
      << refused.error();
  EXPECT_NE(refused.error().find(" bytes to decode, above the limit of 100000 bytes"), std::string::npos);
}

// A file cut short after it was opened (here while its decode waits for the
// budget, having read the header) fails as cut-off data.
TEST(FittedDecode, AFileTruncatedAfterItWasOpenedFailsAsCutOff) {
  struct Case {
    const char* name;
    std::string cause;
  };
  const std::vector<Case> cases = {{"big.jpg", "Premature end of JPEG file"}, {"big.png", "PNG file is truncated"}};
  for (const Case& c : cases) {
    qv::testing::TempDir dir;
    const fs::path path = dir.path() / c.name;
    if (path.extension() == ".jpg") {
      testing::write_bytes(path, ycc_jpeg(700, 500, 1, false));
    } else {
      write_png_file(path, 300, 300, PNG_COLOR_TYPE_RGB, 16, false);
    }
    ASSERT_GT(fs::file_size(path), 256u * 1024) << c.name;  // beyond what is read ahead with the header
    DecodeBudget budget(1, 0);
    DecodeHold blocker = budget.reserve(1);
    Result<Rgb8Image> fitted = fail("not run");
    std::thread decoder([&] {
      DecodeOptions options;
      options.budget = &budget;
      fitted = decode_fitted(path, {50, 50}, options);
    });
    ASSERT_TRUE(qv::testing::eventually([&] { return budget.waiting() == 1; })) << c.name;
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(fs::file_size(path) / 2)), 0);
    blocker = DecodeHold{};
    decoder.join();
    ASSERT_FALSE(fitted.ok()) << c.name;
    EXPECT_EQ(fitted.error(), "failed to decode image " + path_string(path) + ": " + c.cause);
  }
}

// The error texts of a file that cannot be opened, looked at or decoded
// stay those of decode_source_image.
TEST(FittedDecode, FailsWithTheTextsOfAWholeDecode) {
  qv::testing::TempDir dir;
  testing::write_bytes(dir.path() / "empty.png", {});
  testing::write_bytes(dir.path() / "junk.jpg", testing::as_bytes("not a picture at all"));
  fs::create_directory(dir.path() / "folder.jpg");
  for (const char* name : {"missing.jpg", "empty.png", "junk.jpg", "folder.jpg"}) {
    const fs::path path = dir.path() / name;
    auto whole = decode_source_image(path);
    auto fitted = decode_fitted(path, {10, 10});
    ASSERT_FALSE(whole.ok() || fitted.ok()) << name;
    EXPECT_EQ(fitted.error(), whole.error()) << name;
  }
}

}  // namespace
}  // namespace qv::media
