#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "media/decoders.h"
#include "media/hevc_sizes.h"
#include "media/image_file.h"
#include "support/temp_dir.h"
#include "reduced_decode.h"
#include "test_images.h"

// The HEVC encoder the tests write their HEIC files with keeps a few
// kilobytes of its own until exit; the leak checker is told to look past it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265\n"; }

namespace qv::media {
namespace {

using testing::ByteVector;

// Adds a w x h picture of one colour to `context`; returns its handle.
heif_image_handle* add_flat_image(heif_context* context, heif_encoder* encoder, int w, int h, std::uint8_t r,
                                  std::uint8_t g, std::uint8_t b) {
  heif_image* image = nullptr;
  heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, w, h, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = plane + y * stride + x * 3;
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
  }
  heif_image_handle* handle = nullptr;
  const heif_error error = heif_context_encode_image(context, image, encoder, nullptr, &handle);
  heif_image_release(image);
  return error.code == heif_error_Ok ? handle : nullptr;
}

// A HEIC file with one picture per colour; the second-listed picture is
// made the primary one when `primary_second` is set.
bool write_heic(const std::filesystem::path& path, int w, int h, const std::vector<std::array<std::uint8_t, 3>>& colours,
                bool primary_second) {
  if (!heif_have_encoder_for_format(heif_compression_HEVC)) return false;
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
  heif_encoder_set_lossy_quality(encoder, 90);
  std::vector<heif_image_handle*> handles;
  for (const auto& c : colours) handles.push_back(add_flat_image(context, encoder, w, h, c[0], c[1], c[2]));
  bool ok = handles.back() != nullptr;
  if (ok && primary_second) heif_context_set_primary_image(context, handles[1]);
  if (ok) ok = heif_context_write_to_file(context, path.c_str()).code == heif_error_Ok;
  for (heif_image_handle* handle : handles) {
    if (handle != nullptr) heif_image_handle_release(handle);
  }
  heif_encoder_release(encoder);
  heif_context_free(context);
  return ok;
}

class HeifDecoding : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!heif_hevc_decoder_available()) GTEST_SKIP() << "libheif here has no HEVC decoder";
    if (!heif_have_encoder_for_format(heif_compression_HEVC)) GTEST_SKIP() << "libheif here has no HEVC encoder";
  }
};

TEST_F(HeifDecoding, DecodesTheFilesPictureAsEightBitRgb) {
  qv::testing::TempDir dir;
  const auto path = dir / "IMG_0001.HEIC";
  ASSERT_TRUE(write_heic(path, 64, 48, {{200, 40, 90}}, false));
  const auto image = decode_source_image(path);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->size, (ImageSize{64, 48}));
  EXPECT_EQ(image->layout, ChannelLayout::kRgb);
  EXPECT_EQ(image->sample, SampleType::kU8);
  const std::uint8_t* middle = image->pixels.data() + (24 * 64 + 32) * 3;
  EXPECT_NEAR(middle[0], 200, 6);
  EXPECT_NEAR(middle[1], 40, 6);
  EXPECT_NEAR(middle[2], 90, 6);
}

TEST_F(HeifDecoding, TakesThePrimaryPictureOfAMultiPictureFile) {
  qv::testing::TempDir dir;
  const auto path = dir / "burst.heif";
  ASSERT_TRUE(write_heic(path, 32, 32, {{250, 10, 10}, {10, 10, 250}}, true));
  const auto image = decode_heic(path);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->size, (ImageSize{32, 32}));
  EXPECT_NEAR(image->pixels[0], 10, 8);
  EXPECT_NEAR(image->pixels[2], 250, 8);
}

TEST_F(HeifDecoding, ReturnsTheStoredPictureWithoutTheFilesRotation) {
  // A 64 x 32 picture, red on the left and blue on the right, marked to be
  // shown turned a quarter clockwise: it decodes as stored, like a JPEG or
  // TIFF with an orientation tag.
  const int w = 64, h = 32;
  heif_image* picture = nullptr;
  heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &picture);
  heif_image_add_plane(picture, heif_channel_interleaved, w, h, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(picture, heif_channel_interleaved, &stride);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = plane + y * stride + x * 3;
      p[0] = x < w / 2 ? 240 : 10;
      p[1] = 10;
      p[2] = x < w / 2 ? 10 : 240;
    }
  }
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
  heif_encoder_set_lossy_quality(encoder, 90);
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = heif_orientation_rotate_90_cw;
  qv::testing::TempDir dir;
  const auto path = dir / "portrait.heic";
  const bool written = heif_context_encode_image(context, picture, encoder, options, nullptr).code == heif_error_Ok &&
                       heif_context_write_to_file(context, path.c_str()).code == heif_error_Ok;
  heif_encoding_options_free(options);
  heif_encoder_release(encoder);
  heif_context_free(context);
  heif_image_release(picture);
  ASSERT_TRUE(written);

  const auto image = decode_heic(path);
  ASSERT_TRUE(image.ok()) << image.error();
  ASSERT_EQ(image->size, (ImageSize{64, 32}));
  const std::uint8_t* left = image->pixels.data() + (16 * 64 + 8) * 3;
  const std::uint8_t* right = image->pixels.data() + (16 * 64 + 56) * 3;
  EXPECT_GT(left[0], 200);
  EXPECT_LT(left[2], 50);
  EXPECT_LT(right[0], 50);
  EXPECT_GT(right[2], 200);
}

TEST_F(HeifDecoding, ReadsTheCodedPictureSizeWithoutDecoding) {
  qv::testing::TempDir dir;
  const auto path = dir / "two.heic";
  ASSERT_TRUE(write_heic(path, 64, 48, {{200, 40, 90}, {10, 10, 250}}, false));
  const ByteVector file = testing::read_bytes(path);
  // The encoder codes whole 64 x 64 blocks and lets the file crop them.
  const HeifSizes sizes = heif_picture_sizes(file);
  EXPECT_EQ(sizes.coded, (std::vector<ImageSize>{{64, 64}, {64, 64}}));
  ASSERT_FALSE(sizes.declared.empty());
  for (const ImageSize size : sizes.declared) {
    EXPECT_TRUE(size == (ImageSize{64, 48}) || size == (ImageSize{64, 64})) << size.width << "x" << size.height;
  }
  EXPECT_FALSE(sizes.overlapping_items);
  const HeifSizes cut = heif_picture_sizes(ByteVector(file.begin(), file.begin() + 40));
  EXPECT_TRUE(cut.coded.empty() && cut.declared.empty());
  const HeifSizes none = heif_picture_sizes(ByteVector{});
  EXPECT_TRUE(none.coded.empty() && none.declared.empty());
}

// Files whose every size but one says 64 x 64, the odd one out being a
// 16384 x 12288 coded picture: behind a conformance window that shows 64 x 64
// of it, or in a parameter set inside the coded data rather than the item
// properties (tools/make_hostile_fixtures.py). Either would have the decoder
// allocate gigabytes; both are refused before decoding.
TEST_F(HeifDecoding, RefusesAHugeCodedPictureHiddenFromTheHeaders) {
  for (const char* name : {"hostile/heic_cropped_huge_sps.heic", "hostile/heic_inband_huge_sps.heic"}) {
    SCOPED_TRACE(name);
    const ByteVector file = testing::read_bytes(qv::testing::fixture_path(name));
    const HeifSizes sizes = heif_picture_sizes(file);
    EXPECT_EQ(sizes.declared, (std::vector<ImageSize>{{64, 64}}));
    EXPECT_NE(std::find(sizes.coded.begin(), sizes.coded.end(), ImageSize{16384, 12288}), sizes.coded.end());
    const HeifDecodeResult result = decode_heif(file, {});
    ASSERT_FALSE(result.image.has_value());
    EXPECT_EQ(result.error.kind, HeifFailure::kUndecodable);
    EXPECT_EQ(result.error.cause, "image too large: 16384x12288 exceeds 200000000 pixels");
  }
}

// The primary picture is a grid stored in idat whose item properties say
// 64 x 48 and whose grid data says 16384 x 12288; its extent runs one byte
// past the 8 bytes idat holds (tools/make_hostile_fixtures.py). libheif reads
// that byte anyway and would build the whole grid (over a gigabyte) before
// anything refused it; the item is refused up front, as its size cannot be
// read here.
TEST_F(HeifDecoding, RefusesAnItemThatPointsPastItsData) {
  const ByteVector file = testing::read_bytes(qv::testing::fixture_path("hostile/heic_grid_past_idat.heic"));
  const HeifSizes sizes = heif_picture_sizes(file);
  EXPECT_TRUE(sizes.unreadable_items);
  EXPECT_EQ(sizes.declared, (std::vector<ImageSize>{{64, 64}, {64, 48}}));
  const auto run = testing::run_measuring_memory([&] {
    const HeifDecodeResult result = decode_heif(file, {});
    if (result.image) return std::string("decoded");
    return std::string(result.error.kind == HeifFailure::kUndecodable ? "undecodable: " : "codec missing: ") +
           result.error.cause;
  });
  EXPECT_EQ(run.text, "undecodable: HEIF image item points past its data or cannot be read");
  EXPECT_GE(run.peak_growth_mb, 0);
  EXPECT_LT(run.peak_growth_mb, 64);
}

// libheif's own size limit, set from the sizes read here, stops the grid the
// reader could not read: a size it did not see is not decoded even if a
// way past the reader is ever found.
TEST_F(HeifDecoding, LibheifsOwnLimitRefusesASizeNotReadHere) {
  const ByteVector file = testing::read_bytes(qv::testing::fixture_path("hostile/heic_grid_past_idat.heic"));
  const HeifSizes sizes = heif_picture_sizes(file);
  ASSERT_EQ(heif_side_limit(sizes), 65);
  heif_context* context = heif_context_alloc();
  heif_context_set_maximum_image_size_limit(context, heif_side_limit(sizes));
  heif_error error = heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr);
  ASSERT_EQ(error.code, heif_error_Ok) << error.message;
  heif_image_handle* handle = nullptr;
  error = heif_context_get_primary_image_handle(context, &handle);
  ASSERT_EQ(error.code, heif_error_Ok) << error.message;
  heif_image* image = nullptr;
  error = heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
  EXPECT_EQ(error.subcode, heif_suberror_Security_limit_exceeded) << error.message;
  if (image != nullptr) heif_image_release(image);
  heif_image_handle_release(handle);
  heif_context_free(context);
}

// The encoder here stores a picture it has to crop as a one-tile grid whose
// data lies in idat: such a grid is read and decodes.
TEST_F(HeifDecoding, DecodesAGridStoredInTheMetadata) {
  qv::testing::TempDir dir;
  const auto path = dir / "cropped.heic";
  ASSERT_TRUE(write_heic(path, 64, 48, {{10, 200, 10}}, false));
  const ByteVector file = testing::read_bytes(path);
  const std::string text = testing::as_string(file);
  ASSERT_NE(text.find("grid"), std::string::npos);
  ASSERT_NE(text.find("idat"), std::string::npos);
  const HeifSizes sizes = heif_picture_sizes(file);
  EXPECT_FALSE(sizes.unreadable_items);
  EXPECT_NE(std::find(sizes.declared.begin(), sizes.declared.end(), ImageSize{64, 48}), sizes.declared.end());
  const HeifDecodeResult result = decode_heif(file, {});
  ASSERT_TRUE(result.image.has_value()) << result.error.cause;
  EXPECT_EQ(result.image->size, (ImageSize{64, 48}));
}

// Four items point at the same coded data (tools/make_hostile_fixtures.py),
// so the items' data adds up to several times the file. libheif would
// decode the primary picture; the file is refused all the same.
TEST_F(HeifDecoding, RefusesAFileWhoseItemsOverlap) {
  const ByteVector file = testing::read_bytes(qv::testing::fixture_path("hostile/heic_items_sharing_data.heic"));
  EXPECT_TRUE(heif_picture_sizes(file).overlapping_items);
  const HeifDecodeResult result = decode_heif(file, {});
  ASSERT_FALSE(result.image.has_value());
  EXPECT_EQ(result.error.kind, HeifFailure::kUndecodable);
  EXPECT_EQ(result.error.cause, "HEIF items overlap each other");
}

TEST_F(HeifDecoding, BoundsTheDecodeByEveryItemNotOnlyThePrimaryOne) {
  qv::testing::TempDir dir;
  const auto path = dir / "two.heic";
  ASSERT_TRUE(write_heic(path, 64, 64, {{200, 40, 90}, {10, 10, 250}}, false));
  ByteVector file = testing::read_bytes(path);
  // The second item's header (the second ispe) is made to claim 20000 x 20000.
  const std::string text = testing::as_string(file);
  const std::size_t second = text.find("ispe", text.find("ispe") + 4);
  ASSERT_NE(second, std::string::npos);
  for (const std::size_t at : {second + 8, second + 12}) {
    file[at] = 0;
    file[at + 1] = 0;
    file[at + 2] = 0x4e;
    file[at + 3] = 0x20;
  }
  const HeifDecodeResult result = decode_heif(file, {});
  ASSERT_FALSE(result.image.has_value());
  EXPECT_EQ(result.error.cause, "image too large: 20000x20000 exceeds 200000000 pixels");
}

TEST_F(HeifDecoding, RefusesACodedPictureAboveTheCapWhateverTheHeaderSays) {
  // Every header size (ispe) is rewritten to promise 16 x 16 while the
  // stream stays 64 x 64, and the stream's first NAL unit is made to claim
  // more data than the file holds, which the decoder would trip over: the
  // size must be refused from the parameter set, before any decoding.
  qv::testing::TempDir dir;
  const auto path = dir / "small_header.heic";
  ASSERT_TRUE(write_heic(path, 64, 64, {{200, 40, 90}}, false));
  ByteVector file = testing::read_bytes(path);
  const std::string text = testing::as_string(file);
  int patched = 0;
  for (std::size_t ispe = text.find("ispe"); ispe != std::string::npos; ispe = text.find("ispe", ispe + 4)) {
    for (const std::size_t at : {ispe + 8, ispe + 12}) {
      file[at] = 0;
      file[at + 1] = 0;
      file[at + 2] = 0;
      file[at + 3] = 16;
    }
    ++patched;
  }
  ASSERT_GT(patched, 0);
  const std::size_t mdat = text.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  file[mdat + 4] = 0x7f;  // the 4-byte length of the first NAL unit
  DecodeOptions options;
  options.max_pixels = 1000;
  const HeifDecodeResult result = decode_heif(file, options);
  ASSERT_FALSE(result.image.has_value());
  EXPECT_EQ(result.error.kind, HeifFailure::kUndecodable);
  EXPECT_EQ(result.error.cause, "image too large: 64x64 exceeds 1000 pixels");
}

TEST_F(HeifDecoding, FailsCutFilesWithTheDecodeMessage) {
  qv::testing::TempDir dir;
  const auto whole = dir / "whole.heic";
  ASSERT_TRUE(write_heic(whole, 64, 64, {{1, 2, 3}}, false));
  const ByteVector bytes = testing::read_bytes(whole);
  for (const std::size_t cut : {std::size_t{12}, bytes.size() / 3, bytes.size() - 20}) {
    const auto path = dir / "cut.heic";
    testing::write_bytes(path, ByteVector(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
    const auto image = decode_heic(path);
    ASSERT_FALSE(image.ok()) << cut;
    const std::string prefix = "failed to decode image " + path.string() + ": ";
    EXPECT_EQ(image.error().rfind(prefix, 0), 0u) << image.error();
    EXPECT_GT(image.error().size(), prefix.size());
  }
}

TEST_F(HeifDecoding, ReportsAGarbledCodedPictureAsUndecodableNotAsAMissingCodec) {
  qv::testing::TempDir dir;
  const auto whole = dir / "whole.heic";
  ASSERT_TRUE(write_heic(whole, 64, 64, {{200, 30, 30}}, false));
  ByteVector file = testing::read_bytes(whole);
  const std::string text(file.begin(), file.end());
  const std::size_t mdat = text.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  // Past the first NAL unit's length, every byte of the coded data is noise.
  for (std::size_t i = mdat + 8; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 37));
  const HeifDecodeResult result = decode_heif(file, DecodeOptions{});
  ASSERT_FALSE(result.image.has_value());
  EXPECT_EQ(result.error.kind, HeifFailure::kUndecodable) << result.error.cause;
}

// A missing codec cannot be produced on a machine whose libheif has one
// built in, so the mapping from libheif's failure to the text is checked on
// its own.
TEST(HeicDecodeError, AdvisesInstallingTheCodecOnlyWhenItIsMissing) {
  EXPECT_EQ(heic_decode_error("/p/a.heic", {HeifFailure::kCodecMissing, "Unsupported feature: Unsupported codec"}).message,
            "HEIC decoder failed: Unsupported feature: Unsupported codec. Install the libheif HEVC decoder plugin "
            "(libheif-plugin-libde265 or libde265-0) and try again.");
  EXPECT_EQ(heic_decode_error("/p/a.heic", {HeifFailure::kUndecodable, "Invalid input: No 'ftyp' box"}).message,
            "failed to decode image /p/a.heic: Invalid input: No 'ftyp' box");
}

// The context decode_heif decodes from carries libheif's own size limit, set
// from the sizes read here, over the file read in pieces: the grid the
// reader could not read is refused by libheif too.
TEST_F(HeifDecoding, TheDecodersOwnContextRefusesASizeNotReadHere) {
  const ByteVector file = testing::read_bytes(qv::testing::fixture_path("hostile/heic_grid_past_idat.heic"));
  const HeifSizes sizes = heif_picture_sizes(file);
  const ImageSource source = ImageSource::over_memory(file);
  HeifReadState state;
  auto context = open_heif_context(source, sizes, state);
  ASSERT_TRUE(context.ok()) << context.error();
  heif_image_handle* handle = nullptr;
  heif_error error = heif_context_get_primary_image_handle(context->get(), &handle);
  ASSERT_EQ(error.code, heif_error_Ok) << error.message;
  heif_image* image = nullptr;
  error = heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
  EXPECT_EQ(error.subcode, heif_suberror_Security_limit_exceeded) << error.message;
  if (image != nullptr) heif_image_release(image);
  heif_image_handle_release(handle);
}

TEST_F(HeifDecoding, ReducesThePictureExactlyAsTheWholePictureDoes) {
  qv::testing::TempDir dir;
  ASSERT_TRUE(write_heic(dir / "two.heic", 200, 120, {{10, 200, 10}, {200, 30, 90}}, true));
  const ByteVector file = testing::read_bytes(dir / "two.heic");
  HeifDecodeResult whole = decode_heif(file, {});
  ASSERT_TRUE(whole.image.has_value()) << whole.error.cause;
  const Rgb8Image expected = fit_image_within(std::move(*whole.image), {32, 32});
  for (const bool from_file : {false, true}) {
    const RowDecoder decode = [](const ImageSource& source, const DecodeOptions& options, RowSink& sink) -> Status {
      if (auto error = decode_heif_rows(source, options, sink)) return fail(error->cause);
      return {};
    };
    const auto reduced = from_file ? testing::reduce_file(decode, file, {32, 32}) : testing::reduce_bytes(decode, file, {32, 32});
    ASSERT_TRUE(reduced.ok()) << reduced.error();
    EXPECT_EQ(reduced->size(), (ImageSize{32, 19}));
    EXPECT_EQ(reduced->pixels, expected.pixels) << (from_file ? "from a file" : "from memory");
  }
}

// libheif's planes are admitted either way; the whole picture kept beside
// them is what a thumbnail does without.
TEST_F(HeifDecoding, AdmitsTheThumbnailWhereTheWholePictureIsRefused) {
  qv::testing::TempDir dir;
  ASSERT_TRUE(write_heic(dir / "large.heic", 1200, 900, {{120, 60, 200}}, false));
  const ByteVector file = testing::read_bytes(dir / "large.heic");
  DecodeOptions options;
  options.max_decode_bytes = 1200 * 900 * 8;  // the planes (6 a pixel) and a thumbnail, not the picture (3 more)
  const HeifDecodeResult whole = decode_heif(file, options);
  ASSERT_FALSE(whole.image.has_value());
  EXPECT_EQ(whole.error.cause.rfind("image too large: 1200x900 takes ", 0), 0u) << whole.error.cause;
  AreaReducer reducer({320, 320});
  const auto error = decode_heif_rows(ImageSource::over_memory(file), options, reducer);
  ASSERT_FALSE(error.has_value()) << error->cause;
  EXPECT_EQ(reducer.take().size(), (ImageSize{320, 240}));
}

// A grid whose data stops before its output size (tools/make_hostile_fixtures.py):
// the size reader cannot read that item, and decode_heif refuses the file
// before libheif sees it, from memory and from a file alike.
TEST_F(HeifDecoding, RefusesAGridWhoseOutputSizeCannotBeRead) {
  const ByteVector file = testing::read_bytes(qv::testing::fixture_path("hostile/heic_grid_data_short.heic"));
  EXPECT_TRUE(heif_picture_sizes(file).unreadable_items);
  const HeifDecodeResult result = decode_heif(file, {});
  ASSERT_FALSE(result.image.has_value());
  EXPECT_EQ(result.error.kind, HeifFailure::kUndecodable);
  EXPECT_EQ(result.error.cause, "HEIF image item points past its data or cannot be read");
  const RowDecoder decode = [](const ImageSource& source, const DecodeOptions& options, RowSink& sink) -> Status {
    if (auto error = decode_heif_rows(source, options, sink)) return fail(error->cause);
    return {};
  };
  const auto reduced = testing::reduce_file(decode, file, {32, 32});
  ASSERT_FALSE(reduced.ok());
  EXPECT_EQ(reduced.error(), "HEIF image item points past its data or cannot be read");
}

}  // namespace
}  // namespace qv::media
