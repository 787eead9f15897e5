// read_image_size: the size each format's header states, checked against
// what the decoder itself makes of the same file; sizes stated far beyond
// what the file could decode; the header found where it lies (a TIFF
// directory past a gigabyte of other data) without reading up to it; and
// the failures.
#include "media/image_header.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "media/image_file.h"
#include "support/temp_dir.h"
#include "test_images.h"

namespace qv::media::header_test {
namespace {

namespace fs = std::filesystem;
using testing::ByteVector;

// The two modes open their frame header with different markers, 0xC0 for baseline and 0xC2 for
// progressive, so a reader has to know both. FailuresNameTheirCause relies on the baseline form
// when it searches for 0xC0.
ByteVector rgb_jpeg(std::uint32_t w, std::uint32_t h, bool progressive) {
  return testing::write_raw_jpeg(w, h, JCS_RGB, 3, testing::pattern_rgb(w, h), 90, progressive);
}

// The JPEG with segments before its frame header that the reader has to
// step over: a 60 KB APP1 (EXIF-sized), a run of APP2 segments reached
// through fill bytes, and a comment.
ByteVector jpeg_with_leading_segments(std::uint32_t w, std::uint32_t h) {
  const ByteVector plain = rgb_jpeg(w, h, false);
  // The start-of-image marker, two bytes, has to stay first. The added segments go behind it, and
  // the rest of the plain file follows them unchanged, so the picture still decodes.
  ByteVector out(plain.begin(), plain.begin() + 2);
  const auto segment = [&out](std::uint8_t marker, std::size_t body, bool fill) {
    // JPEG allows any number of 0xff bytes before a marker. With the marker's own that makes four
    // in a row, and a reader that expects exactly one would take 0xff for the marker code.
    if (fill) out.insert(out.end(), {0xff, 0xff, 0xff});
    // The length counts its own two bytes but not the marker: a body of 60000 is written as 60002,
    // bytes 0xea 0x62. A body above 65533 would not fit the field.
    out.insert(out.end(), {0xff, marker, static_cast<std::uint8_t>((body + 2) >> 8),
                           static_cast<std::uint8_t>((body + 2) & 0xff)});
    // Bytes that look like markers, frame headers among them, must not be
    // taken for ones.
    for (std::size_t i = 0; i < body; ++i) out.push_back(i % 2 == 0 ? 0xff : 0xc0);
  };
  segment(0xe1, 60000, false);
  // Each of these takes 3 fill bytes, 4 of marker and length and 1000 of body. With the 60004
  // bytes before them and the 14 of the comment after, the rest of the JPEG starts at byte 100300,
  // far past what one small read from the front would fetch.
  for (int i = 0; i < 40; ++i) segment(0xe2, 1000, true);
  segment(0xfe, 10, false);
  out.insert(out.end(), plain.begin() + 2, plain.end());
  return out;
}

ByteVector webp_lossy_alpha(std::uint32_t w, std::uint32_t h) {
  ByteVector rgba;
  const ByteVector rgb = testing::pattern_rgb(w, h);
  // Alpha is 128 throughout, since libwebp stores no alpha for an opaque picture. With it the file
  // takes the extended layout, which states the canvas size in a chunk of its own ahead of the
  // coded picture.
  for (std::size_t i = 0; i < rgb.size(); i += 3) rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 128});
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h),
                                          static_cast<int>(w) * 4, 80.0f, &out);
  // libwebp allocated the buffer, so it has to go back through WebPFree; the bytes are copied out
  // first.
  ByteVector bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// An 8-bit RGB TIFF through libtiff; `mode` picks the byte order and
// classic or BigTIFF ("w", "wb", "w8").
void write_rgb_tiff(const fs::path& path, std::uint32_t w, std::uint32_t h, const char* mode) {
  TIFF* tiff = TIFFOpen(path.c_str(), mode);
  // A failed assertion leaves only this function, not the test that called it. The test then stops
  // when it tries to open the file.
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Strips of four rows split the picture into several: 34 rows make nine, the last with two rows.
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 4);
  ByteVector pixels = testing::pattern_rgb(w, h);
  for (std::uint32_t y = 0; y < h; ++y) TIFFWriteScanline(tiff, pixels.data() + std::size_t{y} * w * 3, y, 0);
  // Closing writes out what is still pending, the directory included. The directory therefore lies
  // behind the pixels, and a reader gets to it only through the offset in the file header.
  TIFFClose(tiff);
}

// A negative height means that rows are stored from the top down, so the row count is its absolute
// value. Rows are padded to a multiple of four bytes: 23 pixels take 69 bytes and are stored in
// 72, 11 take 33 and are stored in 36.
ByteVector bmp(std::int32_t w, std::int32_t h) {
  const std::uint32_t rows = static_cast<std::uint32_t>(h < 0 ? -h : h);
  const std::size_t stride = (static_cast<std::size_t>(w) * 3 + 3) / 4 * 4;
  return testing::bmp_file(w, h, 24, 0, {}, {}, ByteVector(stride * rows, 90));
}

// The OS/2 form: a 12-byte header with 16-bit fields.
ByteVector bmp_core(std::uint16_t w, std::uint16_t h) {
  const std::size_t stride = (std::size_t{w} * 3 + 3) / 4 * 4;
  ByteVector out = {'B', 'M'};
  // The file size: 14 bytes of file header, 12 of picture header, then the padded rows. For 15 x 6
  // a row of 45 bytes takes 48, which makes 26 + 288 = 314.
  testing::append_le(out, static_cast<std::uint32_t>(26 + stride * h), 4);
  testing::append_le(out, 0, 4);
  testing::append_le(out, 26, 4);
  // The header's own length is what tells this form from the later ones, whose width and height
  // are four bytes each. Read as one of those, the two 16-bit fields would run together into one
  // wrong width.
  testing::append_le(out, 12, 4);
  testing::append_le(out, w, 2);
  testing::append_le(out, h, 2);
  testing::append_le(out, 1, 2);
  testing::append_le(out, 24, 2);
  out.resize(26 + stride * h, 70);
  return out;
}

// Screen and frame sizes are given separately, so that a test can make them differ and see which
// one is stated. A 0 x 0 screen leaves the frame as the only source of a size.
void write_gif_frame(const fs::path& path, int screen_w, int screen_h, int left, int top, int w, int h) {
  testing::GifFrame frame;
  frame.left = left;
  frame.top = top;
  frame.width = w;
  frame.height = h;
  frame.indices.assign(static_cast<std::size_t>(w) * h, 1);
  testing::write_gif(path, screen_w, screen_h, {{0, 0, 0}, {200, 100, 50}}, {frame});
}

// One file of the format table. The writer takes a path instead of returning bytes because libtiff
// and the PNG and GIF helpers write to a path themselves.
struct Written {
  std::string name;
  std::function<void(const fs::path&)> write;
};

void bytes_to(const fs::path& path, const ByteVector& bytes) { testing::write_bytes(path, bytes); }

// The decoder's result is the yardstick, so the table lists no expected sizes. No picture in it is
// square, so width and height read in the wrong order fail in every format.
TEST(ReadImageSize, StatesWhatTheDecoderDecodesInEveryFormat) {
  qv::testing::TempDir dir;
  const std::vector<Written> files = {
      {"baseline.jpg", [](const fs::path& p) { bytes_to(p, rgb_jpeg(37, 23, false)); }},
      {"progressive.jpg", [](const fs::path& p) { bytes_to(p, rgb_jpeg(41, 19, true)); }},
      {"segments.jpg", [](const fs::path& p) { bytes_to(p, jpeg_with_leading_segments(29, 31)); }},
      {"rgb8.png", [](const fs::path& p) {
         testing::PngSpec spec;
         spec.width = 33;
         spec.height = 17;
         spec.rows.assign(33 * 17 * 3, 100);
         testing::write_png(p, spec);
       }},
      {"rgba16-interlaced.png", [](const fs::path& p) {
         testing::PngSpec spec;
         spec.width = 13;
         spec.height = 27;
         spec.colour_type = PNG_COLOR_TYPE_RGBA;
         spec.bit_depth = 16;
         spec.interlaced = true;
         spec.rows.assign(13 * 27 * 4, 40000);
         testing::write_png(p, spec);
       }},
      {"screen.gif", [](const fs::path& p) { write_gif_frame(p, 40, 30, 5, 6, 10, 12); }},
      {"no-screen.gif", [](const fs::path& p) { write_gif_frame(p, 0, 0, 5, 6, 10, 12); }},
      {"lossy.webp", [](const fs::path& p) { bytes_to(p, testing::webp_lossy(testing::pattern_rgb(35, 21), 35, 21)); }},
      {"lossless.webp",
       [](const fs::path& p) { bytes_to(p, testing::webp_lossless(testing::pattern_rgb(22, 45), 22, 45, false)); }},
      {"lossy-alpha.webp", [](const fs::path& p) { bytes_to(p, webp_lossy_alpha(26, 14)); }},
      {"animated.webp", [](const fs::path& p) {
         ByteVector rgba(18 * 12 * 4, 200);
         bytes_to(p, testing::webp_animation(18, 12, {testing::webp_lossless(rgba, 18, 12, true)}));
       }},
      {"little.tif", [](const fs::path& p) { write_rgb_tiff(p, 21, 34, "w"); }},
      {"big-endian.tif", [](const fs::path& p) { write_rgb_tiff(p, 34, 21, "wb"); }},
      {"bigtiff.tif", [](const fs::path& p) { write_rgb_tiff(p, 19, 9, "w8"); }},
      {"bottom-up.bmp", [](const fs::path& p) { bytes_to(p, bmp(23, 11)); }},
      {"top-down.bmp", [](const fs::path& p) { bytes_to(p, bmp(11, -23)); }},
      {"core.bmp", [](const fs::path& p) { bytes_to(p, bmp_core(15, 6)); }},
  };
  for (const Written& file : files) {
    const fs::path path = dir / file.name;
    file.write(path);
    const auto decoded = open_image_file(path);
    ASSERT_TRUE(decoded.ok()) << file.name << ": " << decoded.error();
    const auto stated = read_image_size(path);
    ASSERT_TRUE(stated.ok()) << file.name << ": " << stated.error();
    EXPECT_EQ(*stated, decoded->size) << file.name << ": " << stated->width << "x" << stated->height;
  }
}

// A HEIF file of one w x h picture through libheif's own encoder.
bool write_one_picture_heic(const fs::path& path, int w, int h) {
  // The test below has already skipped when there is no encoder, so a false result there means
  // that encoding or writing failed.
  if (!heif_have_encoder_for_format(heif_compression_HEVC)) return false;
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
  heif_image* image = nullptr;
  heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, w, h, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  // libheif chooses the stride, which can be more than w * 3, so each row is filled from its own
  // start.
  for (int y = 0; y < h; ++y) std::memset(plane + y * stride, 120, static_cast<std::size_t>(w) * 3);
  // The file is written only if encoding succeeded. Both outcomes go on to the releases below.
  const bool ok = heif_context_encode_image(context, image, encoder, nullptr, nullptr).code == heif_error_Ok &&
                  heif_context_write_to_file(context, path.c_str()).code == heif_error_Ok;
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  return ok;
}

// The file's top-level boxes, each with its header.
std::vector<ByteVector> top_level_boxes(const ByteVector& file) {
  std::vector<ByteVector> boxes;
  std::size_t at = 0;
  while (at + 8 <= file.size()) {
    // A box starts with its size, big-endian and counting the 8 header bytes, so adding it leads
    // to the next box.
    const std::size_t size = std::size_t{file[at]} << 24 | std::size_t{file[at + 1]} << 16 |
                             std::size_t{file[at + 2]} << 8 | file[at + 3];
    // Sizes below 8 end the walk, among them 0 (to the end of the file) and 1 (a 64-bit size
    // follows). Without this check a size of 0 would loop forever. What remains from there on is
    // left out of the result.
    if (size < 8 || at + size > file.size()) break;
    boxes.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                       file.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return boxes;
}

TEST(ReadImageSize, ReadsAHeifFilesPictureSizeFromItsMetaBoxWhereverItLies) {
  // The encoder makes the file and the decoder gives the size to compare with, so the test needs
  // both.
  if (!heif_hevc_decoder_available()) GTEST_SKIP() << "libheif here has no HEVC decoder";
  if (!heif_have_encoder_for_format(heif_compression_HEVC)) GTEST_SKIP() << "libheif here has no HEVC encoder";
  qv::testing::TempDir dir;
  const fs::path path = dir / "IMG_0001.HEIC";
  ASSERT_TRUE(write_one_picture_heic(path, 128, 64));
  const auto decoded = decode_source_image(path);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  const auto stated = read_image_size(path);
  ASSERT_TRUE(stated.ok()) << stated.error();
  EXPECT_EQ(*stated, decoded->size);

  // The same boxes with meta moved to the end, after the coded data.
  std::vector<ByteVector> boxes = top_level_boxes(testing::read_bytes(path));
  // The type is in bytes 4 to 7. Every collected box has at least 8 bytes, so the comparison stays
  // inside it.
  const auto meta = std::find_if(boxes.begin(), boxes.end(),
                                 [](const ByteVector& box) { return std::memcmp(box.data() + 4, "meta", 4) == 0; });
  ASSERT_NE(meta, boxes.end());
  // Turns ftyp, meta, mdat into ftyp, mdat, meta and keeps the order of the others. File offsets
  // inside meta no longer fit after the move, so this file is only asked for its size and never
  // decoded.
  std::rotate(meta, meta + 1, boxes.end());
  ByteVector moved;
  for (const ByteVector& box : boxes) moved.insert(moved.end(), box.begin(), box.end());
  testing::write_bytes(dir / "meta-last.heif", moved);
  const auto stated_moved = read_image_size(dir / "meta-last.heif");
  ASSERT_TRUE(stated_moved.ok()) << stated_moved.error();
  EXPECT_EQ(*stated_moved, decoded->size);

  // A HEIF file under another extension is not read as HEIF, as the
  // decoders would not read it as one.
  fs::copy_file(path, dir / "renamed.jpg");
  const auto renamed = read_image_size(dir / "renamed.jpg");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error(), "image format could not be determined");
}

TEST(ReadImageSize, StatesTheHeadersSizeWithoutDecodingThePicture) {
  qv::testing::TempDir dir;
  // A few dozen bytes each that promise pictures no decoder here would make.
  testing::write_bytes(dir / "huge.png", testing::png_header_only(50000, 40000));
  // At one bit a block, the brightness blocks alone (1500 x 1250) would need 234375 bytes of scan
  // data; 16 are given.
  testing::write_bytes(dir / "huge.jpg", testing::tightest_jpeg(12000, 10000, true, 16));
  const auto png = read_image_size(dir / "huge.png");
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_EQ(*png, (ImageSize{50000, 40000}));
  const auto jpeg = read_image_size(dir / "huge.jpg");
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();
  EXPECT_EQ(*jpeg, (ImageSize{12000, 10000}));
}

TEST(ReadImageSize, StepsToATiffDirectoryPastAGigabyteWithoutReadingWhatLiesBefore) {
  qv::testing::TempDir dir;
  const fs::path path = dir / "far.tif";
  // 1073741824, which still fits the 32-bit offset of a classic TIFF header.
  constexpr off_t kDirectory = off_t{1} << 30;
  // The header, a hole of a gigabyte (sparse: no disk taken), then the
  // directory: two entries, ImageWidth (SHORT) and ImageLength (LONG).
  ByteVector head = {'I', 'I', 42, 0};
  testing::append_le(head, static_cast<std::uint32_t>(kDirectory), 4);
  ByteVector directory;
  testing::append_le(directory, 2, 2);
  // An entry is 12 bytes: tag, type, count and a four-byte value field. A SHORT sits in the first
  // two bytes of that field, so in little-endian order 7000 can be written as four bytes (0x58
  // 0x1b 0 0) and reads the same.
  for (const auto& [tag, type, value] : {std::tuple{256u, 3u, 7000u}, std::tuple{257u, 4u, 5000u}}) {
    testing::append_le(directory, tag, 2);
    testing::append_le(directory, type, 2);
    testing::append_le(directory, 1, 4);
    testing::append_le(directory, value, 4);
  }
  testing::append_le(directory, 0, 4);  // no next directory
  // Written through a descriptor because a byte vector of the whole file would itself take the
  // gigabyte.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::pwrite(fd, directory.data(), directory.size(), kDirectory),
            static_cast<ssize_t>(directory.size()));
  ::close(fd);

  // The lambda returns the error text if reading fails, so a failure shows up in the comparison
  // below with its cause.
  const testing::MeasuredRun run = testing::run_measuring_memory([&path] {
    const auto size = read_image_size(path);
    return size.ok() ? std::to_string(size->width) + "x" + std::to_string(size->height) : size.error();
  });
  EXPECT_EQ(run.text, "7000x5000");
  // Reading the file through would take the gigabyte.
  EXPECT_LT(run.peak_growth_mb, 16);
}

TEST(ReadImageSize, FailuresNameTheirCause) {
  qv::testing::TempDir dir;
  const ByteVector jpeg = rgb_jpeg(16, 16, false);
  ByteVector no_frame = jpeg;  // the frame header renamed a comment
  // Starts behind the start-of-image marker and changes only the first match. The segment keeps
  // its length, so a reader steps over it as a comment and comes to the scan without having met a
  // frame header.
  for (std::size_t i = 2; i + 1 < no_frame.size(); ++i) {
    if (no_frame[i] == 0xff && no_frame[i + 1] == 0xc0) {
      no_frame[i + 1] = 0xfe;
      break;
    }
  }
  ByteVector tiff_past_end = {'I', 'I', 42, 0};
  // The directory offset points to byte 4096 of a file that is 8 bytes long.
  testing::append_le(tiff_past_end, 4096, 4);
  // A proper RIFF/WEBP start whose first chunk is none that holds a picture. Padding to 40 bytes
  // covers the stated size, so the failure is about the content and not about missing bytes.
  ByteVector riff_other = {'R', 'I', 'F', 'F', 30, 0, 0, 0, 'W', 'E', 'B', 'P', 'J', 'U', 'N', 'K'};
  riff_other.resize(40, 0);
  // A 0 x 0 screen followed at once by the trailer 0x3b: unlike no-screen.gif above, there is no
  // frame to take a size from.
  ByteVector gif_trailer = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0x3b};
  ByteVector png_zero = testing::png_header_only(0, 10);

  struct Case {
    std::string name;
    ByteVector bytes;
    std::string error;
  };
  // The messages tell three causes apart: bytes that end too early, bytes that break the format,
  // and a header that can be read but gives no size. The PNG cut at 20 bytes ends right after the
  // width, before the height. A box size of 4 is less than the box's own header, while 8 is a
  // whole, empty box with no meta after it.
  const std::vector<Case> cases = {
      {"empty.jpg", {}, "image format could not be determined"},
      {"text.jpg", testing::as_bytes("not a picture at all"), "image format could not be determined"},
      {"cut.jpg", ByteVector(jpeg.begin(), jpeg.begin() + 30), "JPEG header is cut short"},
      {"no-frame.jpg", no_frame, "JPEG header is invalid"},
      {"cut.png", ByteVector(png_zero.begin(), png_zero.begin() + 20), "PNG header is cut short"},
      {"zero.png", png_zero, "PNG header states no size"},
      {"past-end.tif", tiff_past_end, "TIFF header is cut short"},
      {"other.webp", riff_other, "WebP header is invalid"},
      {"trailer.gif", gif_trailer, "GIF header states no size"},
      {"short-box.heic", {0, 0, 0, 4, 'f', 't', 'y', 'p'}, "HEIF header is invalid"},
      {"no-meta.heic", {0, 0, 0, 8, 'f', 't', 'y', 'p'}, "HEIF header states no size"},
  };
  for (const Case& c : cases) {
    testing::write_bytes(dir / c.name, c.bytes);
    const auto size = read_image_size(dir / c.name);
    ASSERT_FALSE(size.ok()) << c.name;
    EXPECT_EQ(size.error(), c.error) << c.name;
  }

  const auto missing = read_image_size(dir / "absent.jpg");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  // The name ends in .jpg like a picture's, so only the kind of file can give it away.
  fs::create_directory(dir / "folder.jpg");
  const auto folder = read_image_size(dir / "folder.jpg");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory");
  // Nothing ever opens the other end, so a plain blocking open for reading would wait forever. A
  // reader that does that hangs here instead of failing.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  const auto pipe = read_image_size(dir / "pipe.jpg");
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error(), "not a regular file");
}

}  // namespace
}  // namespace qv::media::header_test
