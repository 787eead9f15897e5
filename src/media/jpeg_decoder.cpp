// JPEG decoding with libjpeg-turbo: grey, YCbCr/RGB and CMYK/YCCK pictures,
// optionally shrunk in the DCT for callers that fit into a box (decoders.h).
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "media/decoders.h"
#include "media/jpeg_error.h"
#include "media/resize.h"
#include "media/row_sink.h"

namespace qv::media {
namespace {

// A source manager over the file read in pieces that, unlike libjpeg's own
// sources, records running out of data (see
// JpegErrorManager::source_exhausted) and then supplies an end marker.
struct PieceSource {
  jpeg_source_mgr manager;  // first member: libjpeg hands back a pointer to it
  JpegErrorManager* errors = nullptr;
  SequentialReader* reader = nullptr;
};

const JOCTET kEndMarker[2] = {0xFF, JPEG_EOI};

void init_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr info) {
  auto* source = reinterpret_cast<PieceSource*>(info->src);
  const Bytes piece = source->reader->next();
  if (piece.empty()) {
    source->errors->source_exhausted = true;
    source->manager.next_input_byte = kEndMarker;
    source->manager.bytes_in_buffer = sizeof kEndMarker;
    return TRUE;
  }
  source->manager.next_input_byte = piece.data();
  source->manager.bytes_in_buffer = piece.size();
  return TRUE;
}

void skip_input_data(j_decompress_ptr info, long count) {
  if (count <= 0) return;
  auto* source = reinterpret_cast<PieceSource*>(info->src);
  jpeg_source_mgr& manager = source->manager;
  const auto wanted = static_cast<std::size_t>(count);
  if (wanted <= manager.bytes_in_buffer) {
    manager.next_input_byte += wanted;
    manager.bytes_in_buffer -= wanted;
    return;
  }
  // A marker segment larger than what is at hand (an embedded preview, an
  // ICC profile) is passed over without being read.
  const std::size_t rest = wanted - manager.bytes_in_buffer;
  manager.bytes_in_buffer = 0;
  if (source->errors->source_exhausted) return;
  source->reader->skip(rest);
}

void term_source(j_decompress_ptr) {}

// A progressive file may hold any number of scans, each of which costs a
// pass over the blocks of its components however little data it holds; a
// few kilobytes of empty scans would keep a worker busy for seconds. Real
// encoders write about ten scans, which together pass over each component a
// handful of times. The work is bounded (the passes the scans make, counted
// in coefficients, against the picture's own coefficients) and so is the
// number of scans.
constexpr int kMaxScans = 1000;
constexpr std::uint64_t kMaxPicturePasses = 16;

struct ScanLimit {
  jpeg_progress_mgr manager;  // first member: libjpeg hands back a pointer to it
  JpegErrorManager* errors = nullptr;
  int counted_scan = 0;             // the last scan whose work was added
  std::uint64_t picture_coefficients = 0;
  std::uint64_t scanned_coefficients = 0;
};

std::uint64_t component_coefficients(const jpeg_component_info& component) {
  return std::uint64_t{component.width_in_blocks} * component.height_in_blocks * DCTSIZE2;
}

[[noreturn]] void refuse_scans(j_common_ptr info, const char* format, int value) {
  auto* limit = reinterpret_cast<ScanLimit*>(info->progress);
  std::snprintf(limit->errors->message, sizeof limit->errors->message, format, value);
  std::longjmp(limit->errors->jump, 1);
}

void check_scan_work(j_common_ptr info) {
  if (!info->is_decompressor) return;
  auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  auto* limit = reinterpret_cast<ScanLimit*>(info->progress);
  if (decompress->input_scan_number > kMaxScans) {
    refuse_scans(info, "Progressive JPEG image has more than %d scans", kMaxScans);
  }
  if (decompress->input_scan_number == limit->counted_scan || decompress->comps_in_scan <= 0) return;
  limit->counted_scan = decompress->input_scan_number;
  if (limit->picture_coefficients == 0) {
    for (int c = 0; c < decompress->num_components; ++c) {
      limit->picture_coefficients += component_coefficients(decompress->comp_info[c]);
    }
  }
  for (int c = 0; c < decompress->comps_in_scan; ++c) {
    limit->scanned_coefficients += component_coefficients(*decompress->cur_comp_info[c]);
  }
  if (limit->scanned_coefficients > kMaxPicturePasses * limit->picture_coefficients) {
    refuse_scans(info, "JPEG image's scans pass over the picture more than %d times",
                 static_cast<int>(kMaxPicturePasses));
  }
}

// Owns one decompress struct. Each method that calls libjpeg sets the jump
// point itself and returns false when libjpeg failed; message() says why.
class JpegReader {
 public:
  explicit JpegReader(const ImageSource& source) : reader_(source) {
    info_.err = install_jpeg_error_manager(errors_);
  }
  ~JpegReader() {
    if (created_) jpeg_destroy_decompress(&info_);
  }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  const char* message() const { return errors_.message; }
  jpeg_decompress_struct& info() { return info_; }
  // Why reading the file failed, when it did: the cause of a data end.
  const std::string& read_error() const { return reader_.error(); }
  // The file's bytes from the first scan's data to the end (none when the
  // header already ran out of data).
  std::uint64_t bytes_after_header(std::uint64_t file_size) const {
    if (errors_.source_exhausted) return 0;
    const std::uint64_t reached = reader_.offset() - source_.manager.bytes_in_buffer;
    return file_size > reached ? file_size - reached : 0;
  }

  // Reads the markers up to the first scan. `max_memory` is libjpeg's own
  // limit for what it allocates (its coefficient buffer above all), a second
  // line behind the admission.
  bool read_header(std::uint64_t max_memory) {
    if (setjmp(errors_.jump)) return false;
    jpeg_create_decompress(&info_);
    created_ = true;
    info_.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(max_memory, LONG_MAX));
    source_.errors = &errors_;
    source_.reader = &reader_;
    source_.manager.init_source = init_source;
    source_.manager.fill_input_buffer = fill_input_buffer;
    source_.manager.skip_input_data = skip_input_data;
    source_.manager.resync_to_restart = jpeg_resync_to_restart;
    source_.manager.term_source = term_source;
    source_.manager.next_input_byte = nullptr;
    source_.manager.bytes_in_buffer = 0;
    info_.src = &source_.manager;
    scan_limit_.errors = &errors_;
    scan_limit_.manager.progress_monitor = check_scan_work;
    info_.progress = &scan_limit_.manager;
    jpeg_read_header(&info_, TRUE);
    return true;
  }

  // Sets the output's colour space and scale and works out its size
  // (output_width, output_height) without allocating for it.
  bool prepare(J_COLOR_SPACE out_space, int scale_eighths) {
    if (setjmp(errors_.jump)) return false;
    info_.out_color_space = out_space;
    info_.scale_num = static_cast<unsigned int>(scale_eighths);
    info_.scale_denom = 8;
    jpeg_calc_output_dimensions(&info_);
    return true;
  }

  bool start() {
    if (setjmp(errors_.jump)) return false;
    jpeg_start_decompress(&info_);
    return true;
  }

  // Reads up to `count` rows into `rows`; `*read` receives how many came.
  bool read_rows(JSAMPROW* rows, JDIMENSION count, JDIMENSION* read) {
    if (setjmp(errors_.jump)) return false;
    *read = jpeg_read_scanlines(&info_, rows, count);
    return true;
  }

  bool finish() {
    if (setjmp(errors_.jump)) return false;
    jpeg_finish_decompress(&info_);
    return true;
  }

 private:
  jpeg_decompress_struct info_{};
  JpegErrorManager errors_;
  SequentialReader reader_;
  PieceSource source_{};
  ScanLimit scan_limit_{};
  bool created_ = false;
};

// The smallest scale (in eighths) whose output still covers the fitted
// target on both sides; 8 (full size) when no box is given or when the
// target is not smaller than the picture.
int choose_scale(ImageSize full, const std::optional<ImageSize>& box) {
  if (!box) return 8;
  const ImageSize target = fit_within(full, *box);
  for (int m = 1; m < 8; ++m) {
    const std::uint64_t w = (std::uint64_t{full.width} * m + 7) / 8;
    const std::uint64_t h = (std::uint64_t{full.height} * m + 7) / 8;
    if (w >= target.width && h >= target.height) return m;
  }
  return 8;
}

// A file of several scans (progressive, or a baseline file split in scans)
// is decoded through a coefficient buffer for the whole picture at full
// size, two bytes per coefficient, whatever the output scale.
std::uint64_t coefficient_buffer_bytes(jpeg_decompress_struct& info) {
  if (!jpeg_has_multiple_scans(&info)) return 0;
  std::uint64_t blocks = 0;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& component = info.comp_info[c];
    const std::uint64_t rows = (std::uint64_t{component.height_in_blocks} + component.v_samp_factor - 1) /
                               component.v_samp_factor * component.v_samp_factor;
    blocks += std::uint64_t{component.width_in_blocks} * rows;
  }
  return blocks * DCTSIZE2 * sizeof(JCOEF);
}

// The fewest bits the entropy-coded data can spend on one 8x8 block of one
// component: Huffman codes are at least a bit long. A sequential scan codes
// each block's DC difference and then ends its AC coefficients (an end of
// block, or the last coefficient's own code): two codes. A progressive
// file's first DC scan codes one difference per block, while its AC scans
// can pass over 32,767 blocks with one end-of-band run, so only that one
// bit is certain. Arithmetic coding spends far less than a bit on a likely
// symbol, so it gives no bound (0).
int fewest_bits_per_block(const jpeg_decompress_struct& info) {
  if (info.arith_code) return 0;
  return info.progressive_mode ? 1 : 2;
}

// Why the scan data cannot hold the picture the frame header declares, or
// nothing when it can: a file whose header says 200 megapixels over a few
// dozen bytes of data would otherwise make the decoder set the whole
// picture aside and fill it with grey. `available` counts every byte after
// the first scan's header, later markers included, so it only ever
// overstates the data.
std::optional<std::string> missing_scan_data(const jpeg_decompress_struct& info, std::size_t available) {
  const int bits_per_block = fewest_bits_per_block(info);
  std::uint64_t blocks = 0;
  for (int c = 0; c < info.num_components; ++c) {
    blocks += std::uint64_t{info.comp_info[c].width_in_blocks} * info.comp_info[c].height_in_blocks;
  }
  const std::uint64_t needed = (blocks * static_cast<std::uint64_t>(bits_per_block) + 7) / 8;
  if (needed <= available) return std::nullopt;
  return "JPEG file is truncated: " + std::to_string(available) + " bytes of scan data cannot hold a " +
         std::to_string(info.image_width) + "x" + std::to_string(info.image_height) + " picture";
}

// Rows read from libjpeg and handed to the sink at once.
constexpr JDIMENSION kBatch = 16;

// What libjpeg itself holds for the picture once started: the coefficient
// buffer of a multi-scan file (unavoidable: a later scan refines every
// block), and for any file its rows of samples at each component's own
// resolution and the output scale, three iMCU rows of them when upsampling
// needs the rows around (an overestimate for a file that needs no context),
// plus the rows it converts into and, for CMYK, the side buffer of a batch.
// A single-scan file's coefficients pass one MCU at a time.
std::uint64_t working_bytes(jpeg_decompress_struct& info, bool cmyk) {
  std::uint64_t rows = 0;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& component = info.comp_info[c];
    const std::uint64_t scaled = static_cast<std::uint64_t>(component.DCT_scaled_size);
    rows += std::uint64_t{component.width_in_blocks} * scaled * component.v_samp_factor * scaled * 3;
  }
  rows += std::uint64_t{info.output_width} * info.out_color_components * info.max_v_samp_factor *
          static_cast<std::uint64_t>(info.min_DCT_scaled_size);
  if (cmyk) rows += std::uint64_t{info.output_width} * 4 * kBatch;
  return coefficient_buffer_bytes(info) + rows;
}

std::uint8_t ink_product(unsigned a, unsigned b) { return static_cast<std::uint8_t>((a * b + 127) / 255); }

}  // namespace

Status decode_jpeg_rows(const ImageSource& source, const DecodeOptions& options, RowSink& sink) {
  JpegReader reader(source);
  // A read that failed ends the data early; its cause says more than the
  // cut-off data libjpeg then finds.
  const auto failure = [&reader]() -> Error {
    return fail(reader.read_error().empty() ? std::string(reader.message()) : reader.read_error());
  };
  if (!reader.read_header(options.max_decode_bytes)) return failure();
  jpeg_decompress_struct& info = reader.info();

  const ImageSize full{info.image_width, info.image_height};
  QV_TRY_STATUS(check_image_size(full, options.max_pixels));
  if (auto missing = missing_scan_data(info, reader.bytes_after_header(source.size()))) return fail(*missing);

  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  const bool grey = info.jpeg_color_space == JCS_GRAYSCALE;
  const J_COLOR_SPACE out_space = cmyk ? JCS_CMYK : (grey ? JCS_GRAYSCALE : JCS_RGB);
  if (!reader.prepare(out_space, choose_scale(full, options.fit_box))) return failure();

  const ImageSize size{info.output_width, info.output_height};
  const ChannelLayout layout = grey ? ChannelLayout::kLuma : ChannelLayout::kRgb;
  const PictureShape shape{size, full, layout, SampleType::kU8, RowOrder::kTopDown};
  QV_TRY_STATUS(start_rows(options, sink, shape, working_bytes(info, cmyk)));
  if (!reader.start()) return failure();

  const std::size_t out_row = row_bytes(shape);
  // CMYK rows land in a side buffer and are converted into the sink's rows.
  std::vector<std::uint8_t> cmyk_rows;
  if (cmyk) cmyk_rows.resize(std::size_t{size.width} * 4 * kBatch);
  // Adobe writes CMYK inverted (255 = no ink), which almost every CMYK JPEG
  // in the wild follows; without the Adobe marker the values are plain ink
  // amounts.
  const bool inverted = info.saw_Adobe_marker;

  JDIMENSION done = 0;
  while (done < size.height) {
    const JDIMENSION want = std::min<JDIMENSION>(kBatch, size.height - done);
    std::uint8_t* out = sink.rows(done, want);
    JSAMPROW rows[kBatch];
    for (JDIMENSION i = 0; i < want; ++i) {
      rows[i] = cmyk ? cmyk_rows.data() + std::size_t{i} * size.width * 4 : out + std::size_t{i} * out_row;
    }
    // libjpeg hands back at most one iMCU row's worth at a time: read until
    // the batch is full.
    JDIMENSION got = 0;
    while (got < want) {
      JDIMENSION read = 0;
      if (!reader.read_rows(rows + got, want - got, &read)) return failure();
      if (read == 0) return fail("JPEG decoder returned no rows");
      got += read;
    }
    if (cmyk) {
      for (JDIMENSION r = 0; r < want; ++r) {
        const std::uint8_t* in = cmyk_rows.data() + std::size_t{r} * size.width * 4;
        std::uint8_t* rgb = out + std::size_t{r} * out_row;
        for (std::uint32_t x = 0; x < size.width; ++x, in += 4, rgb += 3) {
          unsigned c = in[0], m = in[1], y = in[2], k = in[3];
          if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
          }
          rgb[0] = ink_product(c, k);
          rgb[1] = ink_product(m, k);
          rgb[2] = ink_product(y, k);
        }
      }
    }
    sink.commit_rows(done, want);
    done += want;
  }
  if (!reader.finish()) return failure();
  return {};
}

Result<DecodedImage> decode_jpeg(Bytes data, const DecodeOptions& options) {
  return collect_rows(data, options, decode_jpeg_rows);
}

}  // namespace qv::media
