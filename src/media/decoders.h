// The per-format decoders behind open_image_file, decode_heic and
// decode_fitted. Each *_rows form reads the file from an ImageSource in
// pieces and hands the picture to a RowSink row by row, in the layout the
// file holds (row_sink.h); the sink decides what is kept: the whole picture
// (ImageCollector, the decode_X forms over memory) or a fitted one
// (AreaReducer). Failures are one English text (the callers add "failed to
// decode image {path}: " in front).
//
// Every decoder reads the picture's size from the header first and refuses a
// size beyond DecodeOptions::max_pixels, and a decode holding more than
// DecodeOptions::max_decode_bytes, before it allocates pixel memory.
// Every decoder delivers the raster as the file stores it: an orientation
// (a TIFF Orientation tag, a JPEG's EXIF orientation, a HEIF rotation or
// mirror) is not applied, so a picture decodes the same in every format.
//
// None of them writes to standard error, calls exit() or throws: the C
// libraries' error paths are caught per call.
//
// Thread safety: every function may run on many threads at once; they share
// no state (libheif's one-time initialisation is guarded).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"
#include "media/decode_budget.h"
#include "media/image.h"
#include "media/image_source.h"
#include "media/row_sink.h"

namespace qv::media {

struct DecodeOptions {
  // Pictures with more pixels than this fail with "image too large: ...".
  std::uint64_t max_pixels = kDefaultMaxPixels;

  // Decodes that would hold more memory than this (what the sink keeps of
  // the picture, see RowSink::held_bytes, and the codec's own buffers,
  // among them a copy of the file where the codec needs one) fail with "image too large: {W}x{H} takes {N} bytes to
  // decode, above the limit of {max} bytes", {W}x{H} the picture's size in
  // the file.
  std::uint64_t max_decode_bytes = kDefaultMaxDecodeBytes;

  // When set, the caller is going to fit the picture within this box
  // (fit_within). A JPEG decoder may then decode at a reduced scale (1/8 to
  // 7/8, in the DCT) as long as both sides of the decoded picture stay at
  // least as large as the fitted target, which saves most of the work and
  // memory for thumbnails of large photographs. The pixels then differ
  // slightly from a full decode's, so only callers whose result need not be
  // exact (thumbnails) set it. The picture's source_size keeps the file's
  // own size. Other formats decode at full scale.
  std::optional<ImageSize> fit_box;

  // When set, the decode reserves what it will hold in this budget once it
  // knows the picture's size, before it allocates, waiting as the budget's
  // rules say; the reservation goes to the sink (RowSink::begin) and lives
  // as long as what it keeps. The budget must outlive the call (the hold
  // keeps what it needs by itself).
  DecodeBudget* budget = nullptr;
};

// What a decode that keeps the whole picture holds: `input_bytes` of the
// file, the raster (`output` pixels in `layout` and `sample`) with room for
// its 8-bit RGB form (decoded_bytes), and the codec's `working_bytes`.
std::uint64_t decode_cost(std::uint64_t input_bytes, ImageSize output, ChannelLayout layout, SampleType sample,
                          std::uint64_t working_bytes);

Result<DecodedImage> decode_jpeg(Bytes data, const DecodeOptions& options);
Result<DecodedImage> decode_png(Bytes data, const DecodeOptions& options);
Result<DecodedImage> decode_webp(Bytes data, const DecodeOptions& options);
// The first frame, drawn onto the logical screen (transparent elsewhere).
Result<DecodedImage> decode_gif(Bytes data, const DecodeOptions& options);
// The first directory (page).
Result<DecodedImage> decode_tiff(Bytes data, const DecodeOptions& options);
Result<DecodedImage> decode_bmp(Bytes data, const DecodeOptions& options);

// The streaming forms of the decoders above: the file is read from `source`
// in pieces and the picture handed to `sink` row by row (row_sink.h), each
// admitted through start_rows for what the sink and the codec hold. The
// whole-picture forms above are these with an ImageCollector.
Status decode_jpeg_rows(const ImageSource& source, const DecodeOptions& options, RowSink& sink);
Status decode_png_rows(const ImageSource& source, const DecodeOptions& options, RowSink& sink);
Status decode_webp_rows(const ImageSource& source, const DecodeOptions& options, RowSink& sink);
Status decode_gif_rows(const ImageSource& source, const DecodeOptions& options, RowSink& sink);
Status decode_tiff_rows(const ImageSource& source, const DecodeOptions& options, RowSink& sink);
Status decode_bmp_rows(const ImageSource& source, const DecodeOptions& options, RowSink& sink);

using RowDecoder = Status (*)(const ImageSource& source, const DecodeOptions& options, RowSink& sink);

// The whole picture `decode` delivers from `data`, as the file holds it.
Result<DecodedImage> collect_rows(Bytes data, const DecodeOptions& options, RowDecoder decode);

// Why a HEIF decode failed: the codec for the file's compression is missing
// (a set-up problem the user can fix by installing a plugin) or the file
// itself cannot be decoded.
enum class HeifFailure : std::uint8_t { kCodecMissing, kUndecodable };

struct HeifDecodeError {
  HeifFailure kind = HeifFailure::kUndecodable;
  std::string cause;
};

// The primary image of a HEIC/HEIF file as 8-bit RGB without alpha, however
// many bits and channels the file holds. Other images of the file (bursts,
// thumbnails, depth maps) are ignored.
struct HeifDecodeResult {
  std::optional<DecodedImage> image;  // set on success
  HeifDecodeError error;              // meaningful when !image
};
HeifDecodeResult decode_heif(Bytes data, const DecodeOptions& options);
// The streaming form; none on success.
std::optional<HeifDecodeError> decode_heif_rows(const ImageSource& source, const DecodeOptions& options,
                                                RowSink& sink);

// True when libheif here has a decoder for HEVC-coded images.
bool heif_hevc_decoder_available();

}  // namespace qv::media
