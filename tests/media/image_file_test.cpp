/*
 * Checks open_image_file and decode_source_image end to end on small pictures built on the spot,
 * so no stored pictures are needed. A test writes bytes under a chosen name into its own temporary
 * directory, decodes that path, then compares the picture or the error text, which is made of the
 * failed stage, the path and the cause. format_samples feeds the tests that must hold for every
 * format, while the others build or patch their own files. Tests share no state, so they can run
 * in any order.
 */
#include "media/image_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <functional>
#include <thread>

#include "media/jpeg_encoder.h"
#include "support/temp_dir.h"
#include "test_images.h"

namespace qv::media {
namespace {

using testing::ByteVector;
namespace fs = std::filesystem;

// One valid small file of every format open_image_file reads.
struct FormatSample {
  // Has no dot; the tests add it when they build a file name.
  const char* extension;
  ByteVector bytes;
};

// Writers that need a path go through a temporary file that is read back at once, so the samples
// hold plain bytes and depend on no file. All six are 24 x 16, the size the first test expects.
std::vector<FormatSample> format_samples() {
  const std::uint32_t w = 24, h = 16;
  const ByteVector rgb = testing::pattern_rgb(w, h);
  qv::testing::TempDir dir;
  std::vector<FormatSample> out;
  out.push_back({"jpg", *encode_jpeg(Rgb8Image{w, h, rgb}, {80})});
  // The iterator pair widens each 8-bit value to the 16-bit samples write_png takes.
  testing::write_png(dir / "x.png", {w, h, PNG_COLOR_TYPE_RGB, 8, false, {}, {}, {rgb.begin(), rgb.end()}});
  out.push_back({"png", testing::read_bytes(dir / "x.png")});
  out.push_back({"webp", testing::webp_lossy(rgb, static_cast<int>(w), static_cast<int>(h))});
  ByteVector indices(std::size_t{w} * h);
  // Indices 0 to 2 stay inside the palette, which has four entries because GIF colour tables have
  // a power-of-two length.
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint8_t>(i % 3);
  testing::write_gif(dir / "x.gif", static_cast<int>(w), static_cast<int>(h), {{0, 0, 0}, {9, 9, 9}, {200, 0, 0}, {1, 2, 3}},
                     {testing::GifFrame{0, 0, static_cast<int>(w), static_cast<int>(h), false, -1, indices}});
  out.push_back({"gif", testing::read_bytes(dir / "x.gif")});
  testing::write_tiff(dir / "x.tif", {w, h, 3, 8, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_LZW, false, 0, {}, rgb});
  out.push_back({"tif", testing::read_bytes(dir / "x.tif")});
  ByteVector bmp_rows;
  // A row is 24 * 3 = 72 bytes, already a multiple of four, so the rows need none of the padding
  // BMP otherwise requires. Another width could need it.
  for (std::uint32_t y = 0; y < h; ++y) bmp_rows.insert(bmp_rows.end(), rgb.begin() + y * w * 3, rgb.begin() + (y + 1) * w * 3);
  out.push_back({"bmp", testing::bmp_file(static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), 24, 0, {}, {}, bmp_rows)});
  return out;
}

// Returns the path's bytes unchanged, so it matches the text in error messages only for paths that
// are valid UTF-8.
std::string path_text(const fs::path& path) { return path.string(); }

TEST(OpenImageFile, DecodesEveryFormatByContentWhateverTheExtension) {
  qv::testing::TempDir dir;
  for (const FormatSample& sample : format_samples()) {
    // No sample is both a JPEG and a PNG, so at least one of the two "wrong" names really
    // contradicts the content. The last name leaves the content as the only clue.
    for (const std::string& name : {std::string("right.") + sample.extension, std::string("wrong.jpg"),
                                   std::string("wrong.png"), std::string("no_extension")}) {
      const fs::path path = dir / name;
      testing::write_bytes(path, sample.bytes);
      const auto image = open_image_file(path);
      ASSERT_TRUE(image.ok()) << sample.extension << " as " << name << ": " << image.error();
      EXPECT_EQ(image->size, (ImageSize{24, 16})) << sample.extension << " as " << name;
    }
  }
}

TEST(OpenImageFile, NamesTheStageThatFailedWithThePathAndTheCause) {
  qv::testing::TempDir dir;
  testing::write_bytes(dir / "notes.txt", testing::as_bytes("just some text, long enough"));
  testing::write_bytes(dir / "fake.png", testing::as_bytes("just some text, long enough"));
  for (const char* empty : {"empty.jpg", "empty.webp", "empty.png", "empty.heic"}) testing::write_bytes(dir / empty, {});
  fs::create_directory(dir / "folder.jpg");
  // Asserted, because without the pipe its case would fail with a misleading "No such file" error.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);

  struct Case {
    fs::path path;
    std::string error;
  };
  // Covers the three stages: open, detect and decode. The two text files have the same content:
  // .txt names no format, so none is found, while .png picks the PNG decoder, which then reports
  // its own cause.
  const std::vector<Case> cases = {
      {dir / "missing.png", "failed to open image " + path_text(dir / "missing.png") + ": No such file or directory"},
      {dir / "folder.jpg", "failed to detect image format " + path_text(dir / "folder.jpg") + ": Is a directory"},
      // A FIFO without a writer must neither block nor be read.
      {dir / "pipe.png", "failed to detect image format " + path_text(dir / "pipe.png") + ": not a regular file"},
      {dir / "notes.txt",
       "failed to decode image " + path_text(dir / "notes.txt") + ": image format could not be determined"},
      {dir / "fake.png", "failed to decode image " + path_text(dir / "fake.png") + ": Not a PNG file"},
      {dir / "empty.jpg", "failed to decode image " + path_text(dir / "empty.jpg") + ": the file is empty (0 bytes)"},
      {dir / "empty.webp", "failed to decode image " + path_text(dir / "empty.webp") + ": the file is empty (0 bytes)"},
      {dir / "empty.png", "failed to decode image " + path_text(dir / "empty.png") + ": the file is empty (0 bytes)"},
      {dir / "empty.heic", "failed to decode image " + path_text(dir / "empty.heic") + ": the file is empty (0 bytes)"},
  };
  for (const Case& c : cases) {
    // Goes through decode_source_image so that empty.heic reaches the HEIF branch; the other names
    // pass on to open_image_file. Both routes must word an empty file the same way.
    const auto image = decode_source_image(c.path);
    ASSERT_FALSE(image.ok()) << c.path;
    EXPECT_EQ(image.error(), c.error);
  }
}

TEST(OpenImageFile, WritesPathsThatAreNotUtf8WithReplacementCharacters) {
  qv::testing::TempDir dir;
  // The file is never created, as the message for a missing file is enough. The single byte 0xff
  // must come out as the three bytes EF BF BD, which encode U+FFFD.
  const fs::path path = dir / "bad\xff.png";
  EXPECT_EQ(open_image_file(path).error(),
            "failed to open image " + path_text(dir.path()) + "/bad\xEF\xBF\xBD.png: No such file or directory");
}

// Cut and damaged files must end in a decode error or a picture of the
// declared size; never a crash, a hang or a read out of bounds (run under
// the sanitizers).
TEST(OpenImageFile, SurvivesCutAndDamagedFilesOfEveryFormat) {
  qv::testing::TempDir dir;
  for (const FormatSample& sample : format_samples()) {
    std::vector<ByteVector> variants;
    // The shortest cuts end inside the signature or header, the last loses just the final byte.
    // Samples must be longer than 20 bytes for these ranges to be valid.
    for (std::size_t cut : {std::size_t{1}, std::size_t{8}, std::size_t{20}, sample.bytes.size() / 4,
                            sample.bytes.size() / 2, sample.bytes.size() - 1}) {
      variants.emplace_back(sample.bytes.begin(), sample.bytes.begin() + static_cast<long>(cut));
    }
    // A fixed seed, set again for each format, makes the damage the same on every run, so a
    // reported variant number can be reproduced.
    std::uint32_t state = 7;
    for (int round = 0; round < 40; ++round) {
      ByteVector damaged = sample.bytes;
      // Changes one to four bytes per variant, as round % 4 runs from 0 to 3.
      for (int k = 0; k < 1 + round % 4; ++k) {
        state = state * 1664525u + 1013904223u;
        // Offsets run from 4 to size - 1, so the first four bytes stay as they were.
        const std::size_t at = 4 + (state >> 8) % (damaged.size() - 4);  // keep the signature
        damaged[at] = static_cast<std::uint8_t>(state >> 24);
      }
      variants.push_back(std::move(damaged));
    }
    // Keeps the true extension, so a file cut too short to be recognised by content still reaches
    // a decoder and gets the decode prefix.
    const fs::path path = dir / (std::string("sample.") + sample.extension);
    const std::string decode_prefix = "failed to decode image " + path_text(path) + ": ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      testing::write_bytes(path, variants[i]);
      const auto image = open_image_file(path);
      if (image.ok()) {
        // Does not insist on 24 x 16, since damage to the header can change the declared size.
        EXPECT_GT(image->size.pixel_count(), 0u);
        // The buffer must match the reported size exactly, or later readers would run past its
        // end. An intact 24 x 16 8-bit RGB picture has 384 * 3 = 1152 bytes.
        EXPECT_EQ(image->pixels.size(), image->size.pixel_count() * image->bytes_per_pixel());
      } else {
        // rfind with position 0 can match only at the start, so this is a "starts with" test. The
        // next check makes sure a cause follows the prefix.
        EXPECT_EQ(image.error().rfind(decode_prefix, 0), 0u) << sample.extension << " variant " << i << ": " << image.error();
        EXPECT_GT(image.error().size(), decode_prefix.size()) << sample.extension << " variant " << i;
      }
    }
  }
}

// A few bytes can declare a picture of billions of pixels; it is refused from
// the header, before any pixel memory is taken.
TEST(OpenImageFile, RefusesPicturesAboveThePixelCapFromTheirHeader) {
  qv::testing::TempDir dir;
  ByteVector jpeg = *encode_jpeg(Rgb8Image{16, 16, testing::pattern_rgb(16, 16)}, {75});
  testing::patch_jpeg_size(jpeg, 60000, 60000);

  ByteVector webp = testing::webp_lossy(testing::pattern_rgb(16, 16), 16, 16);
  // Each side is stored low byte first in 14 bits, so ff 3f reads as 0x3fff = 16383, the largest
  // value possible.
  webp[26] = 0xff, webp[27] = 0x3f, webp[28] = 0xff, webp[29] = 0x3f;  // 16383 x 16383 in the VP8 frame header

  testing::write_gif(dir / "x.gif", 4, 4, {{0, 0, 0}, {1, 1, 1}}, {testing::GifFrame{0, 0, 4, 4, false, -1, ByteVector(16, 1)}});
  ByteVector gif = testing::read_bytes(dir / "x.gif");
  // 0x4e20 is 20000, low byte first. The frame itself stays 4 x 4, so the refusal has to come from
  // the screen size.
  gif[6] = 0x20, gif[7] = 0x4e, gif[8] = 0x20, gif[9] = 0x4e;  // logical screen 20000 x 20000

  // A hand-made TIFF directory: 20000 x 20000 grey, one strip.
  ByteVector tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // Each entry is tag, type and value, in the ascending tag order TIFF requires. The strip claims
  // 400000000 bytes although the file holds 256.
  const std::vector<std::array<std::uint32_t, 3>> entries = {
      {256, 4, 20000}, {257, 4, 20000}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
      {273, 4, 200}, {277, 3, 1}, {278, 4, 20000}, {279, 4, 400000000}};
  testing::append_le(tiff, static_cast<std::uint32_t>(entries.size()), 2);
  for (const auto& [tag, type, value] : entries) {
    testing::append_le(tiff, tag, 2);
    testing::append_le(tiff, type, 2);
    testing::append_le(tiff, 1, 4);
    // Little-endian order puts a 16-bit value in the first two bytes of the four-byte field, where
    // TIFF expects it, so both types can be written alike.
    testing::append_le(tiff, value, 4);
  }
  // A next-directory offset of zero ends the chain.
  testing::append_le(tiff, 0, 4);
  // The directory ends at 8 + 2 + 9 * 12 + 4 = 122, so padding to 256 keeps the strip offset of
  // 200 inside the file.
  tiff.resize(256, 0);

  struct Case {
    const char* name;
    ByteVector bytes;
    const char* cause;
  };
  // The BMP height is negative, which marks rows stored top down; the message must still show it
  // as 20000.
  const std::vector<Case> cases = {
      {"x.png", testing::png_header_only(50000, 50000), "image too large: 50000x50000 exceeds 200000000 pixels"},
      {"x.jpg", jpeg, "image too large: 60000x60000 exceeds 200000000 pixels"},
      {"x.webp", webp, "image too large: 16383x16383 exceeds 200000000 pixels"},
      {"x.gif", gif, "image too large: 20000x20000 exceeds 200000000 pixels"},
      {"x.tif", tiff, "image too large: 20000x20000 exceeds 200000000 pixels"},
      {"x.bmp", testing::bmp_file(20000, -20000, 24, 0, {}, {}, ByteVector(64)),
       "image too large: 20000x20000 exceeds 200000000 pixels"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / c.name;
    testing::write_bytes(path, c.bytes);
    EXPECT_EQ(open_image_file(path).error(), "failed to decode image " + path_text(path) + ": " + c.cause);
  }
  // The cap is an option, so callers with other budgets can set their own.
  const fs::path small = dir / "small.png";
  testing::write_png(small, {10, 10, PNG_COLOR_TYPE_GRAY, 8, false, {}, {}, std::vector<std::uint16_t>(100, 5)});
  DecodeOptions tight;
  // The picture has 10 * 10 = 100 pixels, so 99 refuses it and 100 below accepts it: the cap
  // itself is still allowed.
  tight.max_pixels = 99;
  EXPECT_EQ(open_image_file(small, tight).error(),
            "failed to decode image " + path_text(small) + ": image too large: 10x10 exceeds 99 pixels");
  tight.max_pixels = 100;
  EXPECT_TRUE(open_image_file(small, tight).ok());
}

TEST(OpenImageFile, DecodesOnePixelAndVeryThinPictures) {
  qv::testing::TempDir dir;
  // Sides of one pixel are smaller than a JPEG block, so the decoder has to crop the block padding
  // away.
  for (const ImageSize size : {ImageSize{1, 1}, ImageSize{1, 300}, ImageSize{300, 1}}) {
    const ByteVector rgb = testing::pattern_rgb(size.width, size.height);
    const fs::path png = dir / "thin.png";
    testing::write_png(png, {size.width, size.height, PNG_COLOR_TYPE_RGB, 8, false, {}, {}, {rgb.begin(), rgb.end()}});
    const fs::path jpg = dir / "thin.jpg";
    ASSERT_TRUE(write_jpeg_file(jpg, Rgb8Image{size.width, size.height, rgb}, {75}).ok());
    for (const fs::path& path : {png, jpg}) {
      const auto image = open_image_file(path);
      ASSERT_TRUE(image.ok()) << path << ": " << image.error();
      EXPECT_EQ(image->size, size) << path;
    }
  }
}

TEST(OpenImageFile, DecodesTheSameFromManyThreadsAtOnce) {
  qv::testing::TempDir dir;
  std::vector<fs::path> paths;
  std::vector<ByteVector> expected;
  for (const FormatSample& sample : format_samples()) {
    paths.push_back(dir / (std::string("x.") + sample.extension));
    testing::write_bytes(paths.back(), sample.bytes);
    // Decoded on one thread before the others start, to serve as the reference. From then on paths
    // and expected are only read, so they need no lock.
    expected.push_back(open_image_file(paths.back())->pixels);
  }
  // Each thread writes only its own slot, and the slots are compared after the join.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        // Shifts the starting file per thread, so different decoders overlap. With six files,
        // threads 0 and 6 start on the same one, and ten rounds take each thread through all of
        // them.
        const std::size_t i = (t + static_cast<std::size_t>(round)) % paths.size();
        const auto image = open_image_file(paths[i]);
        if (!image.ok() || image->pixels != expected[i]) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST(DecodeSourceImage, SendsHeicAndHeifExtensionsToTheHeifDecoder) {
  qv::testing::TempDir dir;
  const ByteVector rgb = testing::pattern_rgb(4, 2);
  // 4 * 2 pixels with four channels need 32 samples. The alpha channel later tells which route a
  // file took.
  testing::write_png(dir / "photo.png", {4, 2, PNG_COLOR_TYPE_RGBA, 8, false, {}, {}, std::vector<std::uint16_t>(32, 9)});
  const ByteVector png = testing::read_bytes(dir / "photo.png");

  // A PNG saved as .HEIC still opens (by content) and comes out as 8-bit RGB,
  // as every HEIC decode does.
  testing::write_bytes(dir / "IMG_0001.HEIC", png);
  const auto heic = decode_source_image(dir / "IMG_0001.HEIC");
  ASSERT_TRUE(heic.ok()) << heic.error();
  EXPECT_EQ(heic->layout, ChannelLayout::kRgb);
  EXPECT_EQ(heic->sample, SampleType::kU8);
  // The same file as .png keeps its alpha: it went through open_image_file.
  const auto plain = decode_source_image(dir / "photo.png");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->layout, ChannelLayout::kRgba);

  testing::write_bytes(dir / "broken.heif", testing::as_bytes("definitely not an ISO media file"));
  const auto broken = decode_source_image(dir / "broken.heif");
  ASSERT_FALSE(broken.ok());
  const std::string prefix = "failed to decode image " + path_text(dir / "broken.heif") + ": ";
  // Compares only the prefix, since the rest is the decoder's own wording.
  EXPECT_EQ(broken.error().rfind(prefix, 0), 0u) << broken.error();

  EXPECT_EQ(decode_source_image(dir / "gone.heic").error(),
            "failed to open image " + path_text(dir / "gone.heic") + ": No such file or directory");
  // .heics is not HEIC: it goes to open_image_file and is read by content.
  testing::write_bytes(dir / "x.heics", png);
  const auto heics = decode_source_image(dir / "x.heics");
  ASSERT_TRUE(heics.ok()) << heics.error();
  EXPECT_EQ(heics->layout, ChannelLayout::kRgba);
}

}  // namespace
}  // namespace qv::media
