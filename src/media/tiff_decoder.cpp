// TIFF decoding with libtiff (decoders.h), first page only. Grey and RGB
// pictures (with or without alpha) of 8 or 16 bits or 32-bit floats, stored
// in strips with interleaved samples, are read as they are, a scanline at a
// time; 8-bit CMYK in strips is read the same way and turned into RGB as
// libtiff would; every other kind (palette, YCbCr, bilevel, tiles,
// planes...) goes through libtiff's RGBA reader, which gives 8 bits per
// channel, a band of strips or tiles at a time. Every path gives the stored
// raster (the Orientation tag is not applied) and straight colour
// (associated alpha is divided out), and hands its rows to the sink as they
// are read, so what a decode holds follows the sink, not the picture.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "media/decoders.h"
#include "media/tiff_data.h"

namespace qv::media {
namespace {

// The file libtiff reads, and the first error it reported. A source over
// memory is handed to libtiff as a mapping, so it reads strips in place; a
// file is read where libtiff asks, a strip at a time.
struct TiffSource {
  const ImageSource* source = nullptr;
  toff_t offset = 0;
  char message[256] = {};
  bool has_message = false;
};

void note(TiffSource& source, const std::string& text) {
  if (source.has_message) return;
  std::snprintf(source.message, sizeof source.message, "%s", text.c_str());
  source.has_message = true;
}

tmsize_t read_proc(thandle_t handle, void* out, tmsize_t count) {
  auto* source = static_cast<TiffSource*>(handle);
  if (count <= 0) return 0;
  const Result<std::size_t> got =
      source->source->read_at(source->offset, static_cast<std::uint8_t*>(out), static_cast<std::size_t>(count));
  if (!got.ok()) {
    note(*source, got.error());
    return -1;
  }
  source->offset += got.value();
  return static_cast<tmsize_t>(got.value());
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<TiffSource*>(handle);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = source->offset;
  if (whence == SEEK_END) base = source->source->size();
  source->offset = base + offset;  // reads past the end return 0 bytes
  return source->offset;
}

int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t handle) { return static_cast<TiffSource*>(handle)->source->size(); }

int map_proc(thandle_t handle, void** base, toff_t* size) {
  auto* source = static_cast<TiffSource*>(handle);
  if (!source->source->in_memory()) return 0;
  std::vector<std::uint8_t> unused;
  const Result<Bytes> whole = source->source->view(0, static_cast<std::size_t>(source->source->size()), unused);
  if (!whole.ok()) return 0;
  // Opened read-only: libtiff never writes through the mapping.
  *base = const_cast<std::uint8_t*>(whole.value().data());
  *size = whole.value().size();
  return 1;
}

void unmap_proc(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
  auto* source = static_cast<TiffSource*>(user_data);
  if (!source->has_message) {
    char text[200];
    std::vsnprintf(text, sizeof text, format, args);
    if (module != nullptr && *module != '\0') {
      std::snprintf(source->message, sizeof source->message, "%s: %s", module, text);
    } else {
      std::snprintf(source->message, sizeof source->message, "%s", text);
    }
    source->has_message = true;
  }
  return 1;  // handled: keep libtiff's global handler (standard error) out of it
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

std::string failure(const TiffSource& source, const char* fallback) {
  return source.has_message ? std::string(source.message) : std::string(fallback);
}

template <typename T>
T field_or(TIFF* tiff, ttag_t tag, T fallback) {
  T value{};
  return TIFFGetFieldDefaulted(tiff, tag, &value) == 1 ? value : fallback;
}

// The layout of pictures read as stored, or none.
struct NativeLayout {
  ChannelLayout layout;
  SampleType sample;
};

std::optional<NativeLayout> native_layout(TIFF* tiff) {
  if (TIFFIsTiled(tiff)) return std::nullopt;
  const auto photometric = field_or<std::uint16_t>(tiff, TIFFTAG_PHOTOMETRIC, 0xffff);
  const auto samples = field_or<std::uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  const auto bits = field_or<std::uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE, 1);
  const auto format = field_or<std::uint16_t>(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  const auto planar = field_or<std::uint16_t>(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (planar != PLANARCONFIG_CONTIG && samples > 1) return std::nullopt;

  SampleType sample;
  if (format == SAMPLEFORMAT_UINT && bits == 8) {
    sample = SampleType::kU8;
  } else if (format == SAMPLEFORMAT_UINT && bits == 16) {
    sample = SampleType::kU16;
  } else if (format == SAMPLEFORMAT_IEEEFP && bits == 32) {
    sample = SampleType::kF32;
  } else {
    return std::nullopt;
  }
  if (photometric == PHOTOMETRIC_MINISBLACK && samples == 1) return NativeLayout{ChannelLayout::kLuma, sample};
  if (photometric == PHOTOMETRIC_MINISBLACK && samples == 2) return NativeLayout{ChannelLayout::kLumaAlpha, sample};
  if (photometric == PHOTOMETRIC_RGB && samples == 3) return NativeLayout{ChannelLayout::kRgb, sample};
  if (photometric == PHOTOMETRIC_RGB && samples == 4) return NativeLayout{ChannelLayout::kRgba, sample};
  return std::nullopt;
}

// What the first extra sample declares itself to be, or none when the file
// has no extra sample.
std::optional<std::uint16_t> alpha_kind(TIFF* tiff) {
  std::uint16_t count = 0;
  std::uint16_t* kinds = nullptr;
  if (TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &count, &kinds) != 1 || count == 0 || kinds == nullptr) {
    return std::nullopt;
  }
  return kinds[0];
}

// Associated alpha stores colour already multiplied by alpha. The rest of
// the program drops alpha without blending, so the straight colour is what
// it must see: c * max / a, rounded. A fully transparent pixel keeps 0.
template <typename T>
void unpremultiply(T* samples, std::size_t pixels, std::size_t channels) {
  for (std::size_t p = 0; p < pixels; ++p, samples += channels) {
    const T a = samples[channels - 1];
    if constexpr (std::is_floating_point_v<T>) {
      if (!(a > T{0})) continue;
      for (std::size_t c = 0; c + 1 < channels; ++c) samples[c] = samples[c] / a;
    } else {
      if (a == 0) continue;
      constexpr std::uint64_t kMax = std::numeric_limits<T>::max();
      for (std::size_t c = 0; c + 1 < channels; ++c) {
        const std::uint64_t v = (std::uint64_t{samples[c]} * kMax + a / 2) / a;
        samples[c] = static_cast<T>(std::min(v, kMax));
      }
    }
  }
}

void unpremultiply(std::uint8_t* pixels, std::size_t count, ChannelLayout layout, SampleType sample) {
  const std::size_t channels = channel_count(layout);
  switch (sample) {
    case SampleType::kU8: unpremultiply(pixels, count, channels); break;
    case SampleType::kU16: unpremultiply(reinterpret_cast<std::uint16_t*>(pixels), count, channels); break;
    case SampleType::kF32: unpremultiply(reinterpret_cast<float*>(pixels), count, channels); break;
  }
}

bool has_alpha(ChannelLayout layout) { return layout == ChannelLayout::kLumaAlpha || layout == ChannelLayout::kRgba; }

// What libtiff reads of the file for the largest strip or tile: the whole
// stored strip when it reads from a file, nothing beyond the mapping when it
// reads from memory.
std::uint64_t largest_stored_strile(TIFF* tiff, const ImageSource& source) {
  if (source.in_memory()) return 0;
  const std::uint32_t count = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  std::uint64_t largest = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t offset = TIFFGetStrileOffset(tiff, i);
    if (offset >= source.size()) continue;
    largest = std::max(largest, std::min(TIFFGetStrileByteCount(tiff, i), source.size() - offset));
  }
  return largest;
}

// 8-bit CMYK in one plane, as a scanner or a print workflow stores it.
bool is_plain_cmyk(TIFF* tiff) {
  return field_or<std::uint16_t>(tiff, TIFFTAG_PHOTOMETRIC, 0xffff) == PHOTOMETRIC_SEPARATED &&
         field_or<std::uint16_t>(tiff, TIFFTAG_INKSET, INKSET_CMYK) == INKSET_CMYK &&
         field_or<std::uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL, 1) == 4 &&
         field_or<std::uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE, 1) == 8 &&
         field_or<std::uint16_t>(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) == SAMPLEFORMAT_UINT &&
         !alpha_kind(tiff).has_value() && !TIFFIsTiled(tiff);
}

// The conversion libtiff's RGBA reader makes, so a CMYK picture decodes to
// the same colours whichever way it is read.
void cmyk_to_rgb(const std::uint8_t* cmyk, std::size_t count, std::uint8_t* rgb) {
  for (std::size_t i = 0; i < count; ++i, cmyk += 4, rgb += 3) {
    const unsigned k = 255u - cmyk[3];
    rgb[0] = static_cast<std::uint8_t>(k * (255u - cmyk[0]) / 255u);
    rgb[1] = static_cast<std::uint8_t>(k * (255u - cmyk[1]) / 255u);
    rgb[2] = static_cast<std::uint8_t>(k * (255u - cmyk[2]) / 255u);
  }
}

// Reads scanline by scanline, so even a picture stored in one strip costs a
// row at a time (and the stored strip libtiff reads, when it is compressed).
Status read_scanlines(TIFF* tiff, const TiffSource& source, ImageSize size, NativeLayout stored, bool cmyk,
                      const DecodeOptions& options, RowSink& sink) {
  const PictureShape shape{size, size, stored.layout, stored.sample, RowOrder::kTopDown};
  const std::uint64_t scanline = static_cast<std::uint64_t>(TIFFScanlineSize64(tiff));
  const std::uint64_t expected = cmyk ? std::uint64_t{size.width} * 4 : row_bytes(shape);
  if (scanline != expected) return fail("TIFF scanline size does not match the picture");
  QV_TRY_STATUS(start_rows(options, sink, shape, (cmyk ? scanline : 0) + largest_stored_strile(tiff, *source.source)));
  std::vector<std::uint8_t> cmyk_row(cmyk ? static_cast<std::size_t>(scanline) : 0);
  const bool associated = has_alpha(stored.layout) && alpha_kind(tiff) == EXTRASAMPLE_ASSOCALPHA;
  for (std::uint32_t y = 0; y < size.height; ++y) {
    std::uint8_t* row = sink.rows(y, 1);
    if (TIFFReadScanline(tiff, cmyk ? cmyk_row.data() : row, y, 0) < 0) {
      return fail(failure(source, "failed to read TIFF scanline"));
    }
    if (cmyk) cmyk_to_rgb(cmyk_row.data(), size.width, row);
    if (associated) unpremultiply(row, size.width, stored.layout, stored.sample);
    sink.commit_rows(y, 1);
  }
  return {};
}

struct RgbaReaderEnd {
  void operator()(TIFFRGBAImage* reader) const { TIFFRGBAImageEnd(reader); }
};

// libtiff's RGBA reader converts any layout to 8-bit RGBA. Three of its
// habits are undone here: it turns the picture by the Orientation tag (and
// only half-way for the transposed ones), so it is told the rows are stored
// top-left, which gives the stored raster like every other path; it
// premultiplies unassociated alpha through a lookup table, which is made the
// identity so straight colour stays straight; and it hands back associated
// alpha as stored, which is divided out afterwards. It reads a band of
// strips or tiles at a time, and each band goes to the sink as it comes.
Status read_through_rgba(TIFF* tiff, const TiffSource& source, ImageSize size, const DecodeOptions& options,
                         RowSink& sink) {
  char reason[1024] = {};
  if (!TIFFRGBAImageOK(tiff, reason)) return fail(std::string("unsupported TIFF variant: ") + reason);
  QV_TRY_STATUS(check_image_size(size, options.max_pixels));
  TIFFRGBAImage reader{};
  if (!TIFFRGBAImageBegin(&reader, tiff, 1, reason)) {
    return fail(source.has_message ? std::string(source.message) : std::string("unsupported TIFF variant: ") + reason);
  }
  const std::unique_ptr<TIFFRGBAImage, RgbaReaderEnd> end(&reader);
  reader.orientation = ORIENTATION_TOPLEFT;
  reader.req_orientation = ORIENTATION_TOPLEFT;
  if (reader.UaToAa != nullptr) {
    for (unsigned a = 0; a < 256; ++a) {
      for (unsigned v = 0; v < 256; ++v) reader.UaToAa[(a << 8) | v] = static_cast<std::uint8_t>(v);
    }
  }

  const std::optional<std::uint16_t> alpha = alpha_kind(tiff);
  // A band is whole strips or a row of tiles, so each is decoded once.
  std::uint32_t band = 0;
  if (TIFFIsTiled(tiff)) {
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &band);
  } else {
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &band);
  }
  band = std::clamp<std::uint32_t>(band, 1, size.height);
  const ChannelLayout layout = alpha ? ChannelLayout::kRgba : ChannelLayout::kRgb;
  const PictureShape shape{size, size, layout, SampleType::kU8, RowOrder::kTopDown};
  // The band of packed pixels, libtiff's buffer for the strip or tile it
  // decodes from, and the stored strip or tile it reads.
  QV_TRY_STATUS(start_rows(options, sink, shape,
                           std::uint64_t{size.width} * band * sizeof(std::uint32_t) +
                               tiff_rgba_reader_buffer_bytes(tiff) + largest_stored_strile(tiff, *source.source)));
  std::vector<std::uint32_t> raster(std::size_t{size.width} * band);
  for (std::uint32_t y = 0; y < size.height; y += band) {
    const std::uint32_t rows = std::min(band, size.height - y);
    reader.row_offset = static_cast<int>(y);
    reader.col_offset = 0;
    if (!TIFFRGBAImageGet(&reader, raster.data(), size.width, rows)) {
      return fail(failure(source, "failed to read TIFF image"));
    }
    const std::size_t count = std::size_t{size.width} * rows;
    std::uint8_t* const first = sink.rows(y, rows);
    std::uint8_t* out = first;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t packed = raster[i];
      *out++ = static_cast<std::uint8_t>(TIFFGetR(packed));
      *out++ = static_cast<std::uint8_t>(TIFFGetG(packed));
      *out++ = static_cast<std::uint8_t>(TIFFGetB(packed));
      if (alpha) *out++ = static_cast<std::uint8_t>(TIFFGetA(packed));
    }
    if (alpha == EXTRASAMPLE_ASSOCALPHA) unpremultiply(first, count, layout, SampleType::kU8);
    sink.commit_rows(y, rows);
  }
  return {};
}

}  // namespace

Status decode_tiff_rows(const ImageSource& data, const DecodeOptions& options, RowSink& sink) {
  TiffSource source;
  source.source = &data;
  std::unique_ptr<TIFFOpenOptions, OptionsFree> open_options(TIFFOpenOptionsAlloc());
  if (!open_options) return fail("failed to initialise the TIFF decoder");
  TIFFOpenOptionsSetErrorHandlerExtR(open_options.get(), on_error, &source);
  TIFFOpenOptionsSetWarningHandlerExtR(open_options.get(), on_warning, &source);
  // libtiff's own limit: no single buffer beyond what a whole decode may hold.
  TIFFOpenOptionsSetMaxSingleMemAlloc(
      open_options.get(), static_cast<tmsize_t>(std::min<std::uint64_t>(options.max_decode_bytes, INT64_MAX)));
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpenExt("memory", "r", &source, read_proc, write_proc,
                                                           seek_proc, close_proc, size_proc, map_proc,
                                                           unmap_proc, open_options.get()));
  if (!tiff) return fail(failure(source, "not a readable TIFF file"));

  std::uint32_t width = 0, height = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  const ImageSize size{width, height};
  QV_TRY_STATUS(check_image_size(size, options.max_pixels));
  if (auto missing = missing_tiff_data(tiff.get(), data.size(), size)) return fail(*missing);

  if (const auto stored = native_layout(tiff.get())) {
    return read_scanlines(tiff.get(), source, size, *stored, false, options, sink);
  }
  if (is_plain_cmyk(tiff.get())) {
    return read_scanlines(tiff.get(), source, size, {ChannelLayout::kRgb, SampleType::kU8}, true, options, sink);
  }
  return read_through_rgba(tiff.get(), source, size, options, sink);
}

Result<DecodedImage> decode_tiff(Bytes data, const DecodeOptions& options) {
  return collect_rows(data, options, decode_tiff_rows);
}

}  // namespace qv::media
