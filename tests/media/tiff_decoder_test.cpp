/*
 * These tests write small TIFFs with libtiff from a TiffSpec, decode them from memory and compare
 * layout, sample type and pixel bytes with the values that went in. Whole-picture decoding through
 * decode_tiff comes first: direct and converted formats, alpha, orientation, cut files and memory
 * limits. The later tests run decode_tiff_rows into a thumbnail, from memory and from a file, and
 * take the whole decode reduced by fit_image_within as the reference. Both paths therefore have to
 * agree, and a change to the averaging or to sample conversion in one of them shows up here.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "media/decoders.h"
#include "support/temp_dir.h"
#include "reduced_decode.h"
#include "test_images.h"

namespace qv::media {
namespace {

using testing::ByteVector;
using testing::TiffSpec;

// Goes through a real file because the spec is written to a path, while decode_tiff takes bytes.
// The bytes are read back before `dir` goes out of scope, so the result does not depend on the
// directory.
ByteVector tiff_bytes(const TiffSpec& spec) {
  qv::testing::TempDir dir;
  testing::write_tiff(dir / "x.tif", spec);
  return testing::read_bytes(dir / "x.tif");
}

// Lays the values out as bytes in the host's byte order, which is how the tests expect decoded
// 16-bit and float samples to be stored. Callers must name T, since it cannot be deduced from a
// braced list. Twelve uint16 values give 24 bytes, exactly a 2x2 picture of three channels.
template <typename T>
ByteVector raw_of(const std::vector<T>& values) {
  ByteVector out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

TEST(DecodeTiff, ReadsStripPicturesInTheirOwnLayoutAndDepth) {
  struct Case {
    const char* name;
    TiffSpec spec;
    ChannelLayout layout;
    SampleType sample;
  };
  const ByteVector rgb = testing::pattern_rgb(5, 3);
  std::vector<Case> cases;
  // TiffSpec is filled by position: width, height, channels, bits, photometric, sample format,
  // compression, alpha flag, tile side (0 for strips), colour map, pixel data. Fields outside this
  // run, such as alpha_kind and orientation, are set by name afterwards where a test needs them.
  cases.push_back({"rgb 8", {5, 3, 3, 8, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 0, {}, rgb},
                   ChannelLayout::kRgb, SampleType::kU8});
  cases.push_back({"rgb 8 deflate", {5, 3, 3, 8, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, false, 0, {}, rgb},
                   ChannelLayout::kRgb, SampleType::kU8});
  cases.push_back({"rgb 16", {2, 2, 3, 16, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_LZW, false, 0, {},
                              raw_of<std::uint16_t>({0, 1, 2, 300, 40000, 65535, 7, 8, 9, 10, 11, 12})},
                   ChannelLayout::kRgb, SampleType::kU16});
  // The first pixel has alpha 0 but non-zero colour, and both must come back as stored: decoding
  // may not clear the colour of transparent pixels.
  cases.push_back({"rgba 16", {1, 2, 4, 16, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_NONE, true, 0, {},
                               raw_of<std::uint16_t>({1000, 2000, 3000, 0, 4000, 5000, 6000, 65535})},
                   ChannelLayout::kRgba, SampleType::kU16});
  cases.push_back({"grey 8", {3, 1, 1, 8, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 0, {}, {0, 128, 255}},
                   ChannelLayout::kLuma, SampleType::kU8});
  cases.push_back({"grey alpha 8", {2, 1, 2, 8, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, COMPRESSION_NONE, true, 0, {}, {10, 0, 20, 255}},
                   ChannelLayout::kLumaAlpha, SampleType::kU8});
  // Float samples stay 32-bit floats; they are not scaled to integers.
  cases.push_back({"grey float", {3, 1, 1, 32, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP, COMPRESSION_NONE, false, 0, {},
                                  raw_of<float>({0.0f, 0.5f, 1.0f})},
                   ChannelLayout::kLuma, SampleType::kF32});
  for (const Case& c : cases) {
    const auto image = decode_tiff(tiff_bytes(c.spec), {});
    // An ASSERT leaves the whole test, so a failed decode is never dereferenced below, but the
    // remaining cases are not run either.
    ASSERT_TRUE(image.ok()) << c.name << ": " << image.error();
    EXPECT_EQ(image->size, (ImageSize{c.spec.width, c.spec.height})) << c.name;
    EXPECT_EQ(image->layout, c.layout) << c.name;
    EXPECT_EQ(image->sample, c.sample) << c.name;
    // Comparing with the stored data also proves that rows are packed without padding and that
    // compression leaves no trace.
    EXPECT_EQ(image->pixels, c.spec.data) << c.name;
  }
}

TEST(DecodeTiff, ReadsOtherKindsThroughEightBitRgb) {
  // Tiles, palettes and white-is-zero grey all come out as 8-bit RGB.
  const std::uint32_t w = 20, h = 18;
  const ByteVector rgb = testing::pattern_rgb(w, h);
  // With 16-pixel tiles, 20x18 needs a 2x2 grid in which the right tiles hold 4 real columns and
  // the bottom ones 2 real rows. The padding in them must not reach the output.
  const auto tiled = decode_tiff(tiff_bytes({w, h, 3, 8, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 16, {}, rgb}), {});
  ASSERT_TRUE(tiled.ok()) << tiled.error();
  EXPECT_EQ(tiled->layout, ChannelLayout::kRgb);
  EXPECT_EQ(tiled->pixels, rgb);

  // A TIFF colour map holds all reds, then all greens, then all blues, 256 of each, so the green
  // of entry 2 sits at 256 + 2. Indices 0, 1, 2 thus become black, full red and half green.
  std::vector<std::uint16_t> colour_map(3 * 256, 0);
  colour_map[1] = 65535;            // red of entry 1
  colour_map[256 + 2] = 32896;      // green of entry 2 (128 in 8 bits)
  const auto palette = decode_tiff(
      tiff_bytes({3, 1, 1, 8, PHOTOMETRIC_PALETTE, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 0, colour_map, {0, 1, 2}}), {});
  ASSERT_TRUE(palette.ok()) << palette.error();
  EXPECT_EQ(palette->layout, ChannelLayout::kRgb);
  EXPECT_EQ(palette->pixels, (ByteVector{0, 0, 0, 255, 0, 0, 0, 128, 0}));

  const auto white_is_zero = decode_tiff(
      tiff_bytes({2, 1, 1, 8, PHOTOMETRIC_MINISWHITE, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 0, {}, {0, 255}}), {});
  ASSERT_TRUE(white_is_zero.ok()) << white_is_zero.error();
  // The scale is inverted and each grey is spread over three channels: stored 0 gives 255, 255,
  // 255.
  EXPECT_EQ(white_is_zero->pixels, (ByteVector{255, 255, 255, 0, 0, 0}));
}

TEST(DecodeTiff, GivesStraightColourForEitherKindOfAlphaInStripsAndTiles) {
  // a = 51 is a fifth of full, so the premultiplied values divide out exactly.
  const ByteVector straight = {200, 100, 50, 51, 10, 20, 30, 255, 0, 0, 0, 0,
                               255, 255, 255, 51, 7, 8, 9, 255, 90, 80, 70, 255};
  // Each colour is straight * alpha / 255, for example 200 * 51 / 255 = 40. The alpha 0 pixel is
  // all zeros in both arrays, so it suits either kind.
  const ByteVector premultiplied = {40, 20, 10, 51, 10, 20, 30, 255, 0, 0, 0, 0,
                                    51, 51, 51, 51, 7, 8, 9, 255, 90, 80, 70, 255};
  struct Case {
    const char* name;
    std::uint32_t tile;
    std::uint16_t kind;
    const ByteVector* stored;
  };
  const Case cases[] = {
      {"strips, unassociated", 0, EXTRASAMPLE_UNASSALPHA, &straight},
      {"strips, associated", 0, EXTRASAMPLE_ASSOCALPHA, &premultiplied},
      {"tiles, unassociated", 16, EXTRASAMPLE_UNASSALPHA, &straight},
      {"tiles, associated", 16, EXTRASAMPLE_ASSOCALPHA, &premultiplied},
  };
  for (const Case& c : cases) {
    // A 16-pixel tile is larger than this 3x2 picture, so the tiled cases have one tile that is
    // mostly padding.
    TiffSpec spec{3, 2, 4, 8, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_NONE, true, c.tile, {}, *c.stored};
    spec.alpha_kind = c.kind;
    const auto image = decode_tiff(tiff_bytes(spec), {});
    ASSERT_TRUE(image.ok()) << c.name << ": " << image.error();
    EXPECT_EQ(image->layout, ChannelLayout::kRgba) << c.name;
    // Both kinds are held to the same straight values: associated alpha is divided out,
    // unassociated alpha is left alone.
    EXPECT_EQ(image->pixels, straight) << c.name;
  }

  // Deeper samples divide out at their own depth (a = 13107 is a fifth of 65535).
  TiffSpec deep{2, 1, 4, 16, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_NONE, true, 0, {},
                raw_of<std::uint16_t>({8000, 400, 13107, 13107, 1, 2, 3, 0})};
  deep.alpha_kind = EXTRASAMPLE_ASSOCALPHA;
  const auto image = decode_tiff(tiff_bytes(deep), {});
  ASSERT_TRUE(image.ok()) << image.error();
  // The first pixel is multiplied by 5, so 8000 becomes 40000 and 13107 becomes 65535. The second
  // has alpha 0, which cannot be divided by, and keeps its stored 1, 2, 3.
  EXPECT_EQ(image->pixels, raw_of<std::uint16_t>({40000, 2000, 65535, 13107, 1, 2, 3, 0}));

  TiffSpec grey{2, 1, 2, 8, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, COMPRESSION_NONE, true, 0, {}, {20, 51, 9, 255}};
  grey.alpha_kind = EXTRASAMPLE_ASSOCALPHA;
  const auto grey_image = decode_tiff(tiff_bytes(grey), {});
  ASSERT_TRUE(grey_image.ok()) << grey_image.error();
  // Grey with alpha follows the same rule: 20 * 255 / 51 = 100, while 9 under full alpha is
  // unchanged.
  EXPECT_EQ(grey_image->pixels, (ByteVector{100, 51, 9, 255}));
}

TEST(DecodeTiff, ReturnsTheStoredRasterWhateverTheOrientationTag) {
  // Phone and camera pictures of every format come out as stored, so a TIFF
  // must not be turned by one reading path and left alone by the other.
  const std::uint32_t w = 20, h = 18;
  const ByteVector rgb = testing::pattern_rgb(w, h);
  for (const std::uint32_t tile : {0u, 16u}) {
    // The last two orientations are quarter turns, which would swap 20x18 and fail the size check.
    // The half turn keeps the size, so only the pixel comparison would catch it.
    for (const std::uint16_t orientation : {ORIENTATION_TOPLEFT, ORIENTATION_BOTRIGHT, ORIENTATION_RIGHTTOP,
                                            ORIENTATION_LEFTBOT}) {
      TiffSpec spec{w, h, 3, 8, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, tile, {}, rgb};
      spec.orientation = orientation;
      const auto image = decode_tiff(tiff_bytes(spec), {});
      ASSERT_TRUE(image.ok()) << image.error();
      EXPECT_EQ(image->size, (ImageSize{w, h})) << "tile " << tile << ", orientation " << orientation;
      EXPECT_EQ(image->pixels, rgb) << "tile " << tile << ", orientation " << orientation;
    }
  }
}

TEST(DecodeTiff, ReportsCutFilesWithLibtiffsMessage) {
  const ByteVector rgb = testing::pattern_rgb(64, 64);
  const ByteVector whole = tiff_bytes({64, 64, 3, 8, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 0, {}, rgb});
  // The directory sits at the end of a libtiff file: cutting it loses the directory.
  const ByteVector cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
  EXPECT_EQ(decode_tiff(cut, {}).error(), "TIFFFetchDirectory: Can not read TIFF directory count");
  // A classic TIFF header is 8 bytes and ends with the offset of the first directory, which here
  // points past the end of the data.
  const ByteVector header_only(whole.begin(), whole.begin() + 8);
  EXPECT_EQ(decode_tiff(header_only, {}).error(), "TIFFFetchDirectory: Can not read TIFF directory count");
  // Only the first error is kept: it names where reading stopped.
  const ByteVector directory_cut(whole.begin(), whole.end() - 30);
  const auto result = decode_tiff(directory_cut, {});
  ASSERT_FALSE(result.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(result.error().rfind("TIFFReadDirectory: ", 0), 0u) << result.error();
}

// 138 bytes whose one strip is said to hold 14000 x 14000 grey pixels and
// starts 16 bytes before the end (tools/make_hostile_fixtures.py).
TEST(DecodeTiff, RefusesStripsTooShortForThePictureBeforeSettingMemoryAside) {
  const ByteVector file = testing::read_bytes(qv::testing::fixture_path("hostile/tiff_strip_past_end_14000.tif"));
  // The callback returns the error text, so one run checks both the message and the memory used.
  const auto run = testing::run_measuring_memory([&] { return decode_tiff(file, {}).error(); });
  EXPECT_EQ(run.text, "TIFF file is truncated: 16 bytes of strip data cannot hold a 14000x14000 picture");
  EXPECT_GE(run.peak_growth_mb, 0);
  // At one byte a pixel the claimed picture would take 196 MB, so setting it aside before the
  // check would break this bound.
  EXPECT_LT(run.peak_growth_mb, 64);
}

// Each compression is held to the most one stored byte can decode to; one
// colour in one strip, or in tiles, comes close to that and still decodes.
TEST(DecodeTiff, DecodesFlatPicturesCompressedAsFarAsTheirCompressionGoes) {
  const std::uint32_t side = 3000;
  for (const std::uint16_t compression : {COMPRESSION_PACKBITS, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE}) {
    for (const std::uint32_t tile : {0u, 512u}) {
      TiffSpec spec{side, side, 1, 8, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, compression, false, tile, {},
                    ByteVector(std::size_t{side} * side, 200)};
      // Puts the whole picture into one strip, so a single strip must expand to 9,000,000 bytes.
      spec.rows_per_strip = side;
      const ByteVector file = tiff_bytes(spec);
      const auto image = decode_tiff(file, {});
      ASSERT_TRUE(image.ok()) << compression << " tile " << tile << ": " << image.error();
      EXPECT_EQ(image->size, (ImageSize{side, side}));
      // The last pixel is right only if the final strip or tile was decoded to its end. With
      // 512-pixel tiles that is the corner of a 6x6 grid, where 440 of the 512 columns and rows
      // are real.
      EXPECT_EQ(image->pixels.back(), 200) << compression << " tile " << tile;
    }
  }
}

TEST(DecodeTiff, ReadsThroughTheRgbaReaderWithoutAWholePictureBuffer) {
  // A 4000 x 4000 palette picture decodes to 48 MB of RGB; the reader's
  // own 32-bit raster of the whole picture would add 64 MB on top.
  const std::uint32_t side = 4000;
  std::vector<std::uint16_t> colour_map(3 * 256);
  for (std::size_t i = 0; i < 256; ++i) {
    // Multiplying by 257 stretches 8 bits to 16 exactly (255 * 257 = 65535), so entry i reads back
    // as red i, green 255 - i and blue 128.
    colour_map[i] = static_cast<std::uint16_t>(i * 257);
    colour_map[256 + i] = static_cast<std::uint16_t>((255 - i) * 257);
    colour_map[512 + i] = 32896;
  }
  ByteVector indices(std::size_t{side} * side);
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint8_t>(i % 251);
  const ByteVector file =
      tiff_bytes({side, side, 1, 8, PHOTOMETRIC_PALETTE, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 0, colour_map, indices});
  // The return type is spelled out because the branches return both strings and literals, which
  // would not deduce to one type.
  const auto run = testing::run_measuring_memory([&]() -> std::string {
    const auto image = decode_tiff(file, {});
    if (!image.ok()) return image.error();
    const std::size_t last = image->pixels.size() - 3;
    // The last index is 15,999,999 % 251 = 4, so the final pixel must be 4, 251, 128.
    const std::uint8_t index = indices.back();
    if (image->pixels[last] != index || image->pixels[last + 1] != 255 - index || image->pixels[last + 2] != 128) {
      return "wrong pixels";
    }
    return "ok";
  });
  EXPECT_EQ(run.text, "ok");
  EXPECT_GE(run.peak_growth_mb, 40);  // the picture itself
  // The picture's 48 MB fits under this; with a further 64 MB raster the total would be 112 MB.
  EXPECT_LT(run.peak_growth_mb, 80);
}

// The kinds of TIFF that large photographs and scans come in, each read row
// by row into its thumbnail: the result is exactly the whole picture's
// averaging, from memory and from a file read in pieces alike.
struct LargeKind {
  const char* name;
  TiffSpec spec;
};

// Covers strips, tiles, one strip for the whole picture, associated alpha and CMYK. Callers choose
// the size: a small one for exact comparison, a larger one for the memory limit.
std::vector<LargeKind> large_kinds(std::uint32_t w, std::uint32_t h) {
  std::vector<LargeKind> kinds;
  const ByteVector rgb16 = testing::pattern_u16(w, h, 3);
  kinds.push_back({"16-bit rgb, deflate strips", {w, h, 3, 16, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, false, 0, {}, rgb16}});
  kinds.push_back({"16-bit rgb, lzw strips", {w, h, 3, 16, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_LZW, false, 0, {}, rgb16}});
  kinds.push_back({"16-bit rgb, uncompressed strips", {w, h, 3, 16, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 0, {}, rgb16}});
  kinds.push_back({"16-bit rgb, deflate tiles", {w, h, 3, 16, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, false, 32, {}, rgb16}});
  TiffSpec rgba{w, h, 4, 16, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_LZW, true, 0, {}, testing::pattern_u16(w, h, 4)};
  rgba.alpha_kind = EXTRASAMPLE_ASSOCALPHA;
  kinds.push_back({"16-bit rgba, associated alpha", rgba});
  // The alpha flag is false although there are four channels, because the fourth is black ink.
  TiffSpec cmyk{w, h, 4, 8, PHOTOMETRIC_SEPARATED, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, false, 0, {}, testing::pattern_u8(w, h, 4)};
  cmyk.rows_per_strip = h;  // one strip
  kinds.push_back({"8-bit cmyk, one deflate strip", cmyk});
  // The list holds its own copy of the spec, so changing `cmyk` for the next kind leaves those
  // already added as they were.
  cmyk.compression = COMPRESSION_NONE;
  kinds.push_back({"8-bit cmyk, one uncompressed strip", cmyk});
  cmyk.rows_per_strip = 16;
  cmyk.compression = COMPRESSION_LZW;
  kinds.push_back({"8-bit cmyk, lzw strips", cmyk});
  return kinds;
}

TEST(DecodeTiffRows, ReducesEveryKindExactlyAsTheWholePictureDoes) {
  const ImageSize box{16, 16};
  for (const LargeKind& kind : large_kinds(61, 47)) {
    const ByteVector file = tiff_bytes(kind.spec);
    auto whole = decode_tiff(file, {});
    ASSERT_TRUE(whole.ok()) << kind.name << ": " << whole.error();
    // fit_image_within takes the decoded picture over, which is why `whole` is not const and is
    // not used again.
    const Rgb8Image expected = fit_image_within(std::move(whole).value(), box);
    for (const bool from_file : {false, true}) {
      const auto reduced = from_file ? testing::reduce_file(decode_tiff_rows, file, box)
                                     : testing::reduce_bytes(decode_tiff_rows, file, box);
      ASSERT_TRUE(reduced.ok()) << kind.name << ": " << reduced.error();
      // 61x47 scaled to 16 wide gives a height of 12.3, rounded to 12.
      EXPECT_EQ(reduced->size(), (ImageSize{16, 12})) << kind.name;
      // Equality is exact, with no tolerance, so rounding in the row-by-row averaging must match
      // the whole-picture path.
      EXPECT_EQ(reduced->pixels, expected.pixels) << kind.name << (from_file ? ", from a file" : ", from memory");
    }
  }
}

// A CMYK picture read by scanline gets the colours libtiff's own RGBA
// reader gives it.
TEST(DecodeTiffRows, TurnsCmykIntoTheColoursLibtiffGives) {
  const std::uint32_t w = 23, h = 9;
  TiffSpec spec{w, h, 4, 8, PHOTOMETRIC_SEPARATED, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 0, {}, testing::pattern_u8(w, h, 4)};
  spec.rows_per_strip = h;
  // Written here and not through tiff_bytes because TIFFOpen needs the file itself as well as its
  // bytes.
  qv::testing::TempDir dir;
  testing::write_tiff(dir / "cmyk.tif", spec);
  std::vector<std::uint32_t> raster(std::size_t{w} * h);
  TIFF* tiff = TIFFOpen((dir / "cmyk.tif").c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  // The top-left orientation is asked for because libtiff's RGBA raster otherwise starts at the
  // bottom row, which would compare the picture upside down.
  ASSERT_EQ(TIFFReadRGBAImageOriented(tiff, w, h, raster.data(), ORIENTATION_TOPLEFT, 0), 1);
  TIFFClose(tiff);
  ByteVector expected;
  for (const std::uint32_t packed : raster) {
    // The channels are taken out with libtiff's macros, since their order in memory within a
    // packed value depends on the host. Alpha is dropped because the decoder returns plain RGB.
    expected.push_back(static_cast<std::uint8_t>(TIFFGetR(packed)));
    expected.push_back(static_cast<std::uint8_t>(TIFFGetG(packed)));
    expected.push_back(static_cast<std::uint8_t>(TIFFGetB(packed)));
  }
  const auto image = decode_tiff(testing::read_bytes(dir / "cmyk.tif"), {});
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->layout, ChannelLayout::kRgb);
  EXPECT_EQ(image->pixels, expected);
}

// With the decode limit lowered to a fifth of what the whole picture takes,
// the whole decode is refused with the picture's own size, and the thumbnail
// is still made: what a reduced decode holds follows its output.
TEST(DecodeTiffRows, AdmitsWhatTheThumbnailHoldsNotThePicture) {
  const std::uint32_t w = 1200, h = 900;
  DecodeOptions options;
  // This comes to 1,728,000 bytes. Even the CMYK kinds, at 3 bytes a pixel of RGB, need 3,240,000
  // and are refused, while a 320x240 RGB thumbnail takes 230,400.
  options.max_decode_bytes = std::uint64_t{w} * h * 8 / 5;  // 16-bit RGB(A) takes 6 to 8 bytes a pixel
  for (const LargeKind& kind : large_kinds(w, h)) {
    const ByteVector file = tiff_bytes(kind.spec);
    const auto whole = decode_tiff(file, options);
    ASSERT_FALSE(whole.ok()) << kind.name;
    // Only the start is compared, as the byte count after it depends on the kind.
    EXPECT_EQ(whole.error().rfind("image too large: 1200x900 takes ", 0), 0u) << kind.name << ": " << whole.error();
    for (const bool from_file : {false, true}) {
      const auto reduced = from_file ? testing::reduce_file(decode_tiff_rows, file, {320, 320}, options)
                                     : testing::reduce_bytes(decode_tiff_rows, file, {320, 320}, options);
      // The same limit that refused the whole decode applies here, for both kinds of source.
      ASSERT_TRUE(reduced.ok()) << kind.name << (from_file ? ", from a file: " : ", from memory: ") << reduced.error();
      EXPECT_EQ(reduced->size(), (ImageSize{320, 240})) << kind.name;
    }
  }
}

}  // namespace
}  // namespace qv::media
