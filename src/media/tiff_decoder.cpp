// TIFF decoding with libtiff (decoders.h), first page only. Grey and RGB
// pictures (with or without alpha) of 8 or 16 bits or 32-bit floats, stored
// in strips with interleaved samples, are read as they are; every other
// kind (palette, CMYK, YCbCr, bilevel, tiles, planes...) goes through
// libtiff's RGBA reader, which gives 8 bits per channel. Both paths give the
// stored raster (the Orientation tag is not applied) and straight colour
// (associated alpha is divided out).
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

// The memory file libtiff reads, and the first error it reported.
struct TiffSource {
  Bytes data;
  toff_t offset = 0;
  char message[256] = {};
  bool has_message = false;
};

tmsize_t read_proc(thandle_t handle, void* out, tmsize_t count) {
  auto* source = static_cast<TiffSource*>(handle);
  if (count <= 0 || source->offset >= source->data.size()) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), source->data.size() - source->offset);
  std::memcpy(out, source->data.data() + source->offset, n);
  source->offset += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<TiffSource*>(handle);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = source->offset;
  if (whence == SEEK_END) base = source->data.size();
  source->offset = base + offset;  // reads past the end return 0 bytes
  return source->offset;
}

int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t handle) { return static_cast<TiffSource*>(handle)->data.size(); }

int map_proc(thandle_t handle, void** base, toff_t* size) {
  auto* source = static_cast<TiffSource*>(handle);
  // Opened read-only: libtiff never writes through the mapping.
  *base = const_cast<std::uint8_t*>(source->data.data());
  *size = source->data.size();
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

void unpremultiply(DecodedImage& image) {
  const std::size_t pixels = image.size.pixel_count();
  const std::size_t channels = channel_count(image.layout);
  switch (image.sample) {
    case SampleType::kU8: unpremultiply(image.pixels.data(), pixels, channels); break;
    case SampleType::kU16:
      unpremultiply(reinterpret_cast<std::uint16_t*>(image.pixels.data()), pixels, channels);
      break;
    case SampleType::kF32: unpremultiply(reinterpret_cast<float*>(image.pixels.data()), pixels, channels); break;
  }
}

bool has_alpha(ChannelLayout layout) { return layout == ChannelLayout::kLumaAlpha || layout == ChannelLayout::kRgba; }

Result<DecodedImage> read_native(TIFF* tiff, const TiffSource& source, ImageSize size, NativeLayout shape,
                                 const DecodeOptions& options) {
  QV_TRY(DecodeHold hold, admit_decode(options, source.data, size, shape.layout, shape.sample));
  QV_TRY(DecodedImage image, allocate_image(size, shape.layout, shape.sample, options.max_pixels));
  image.hold = std::move(hold);
  const std::size_t row_bytes = image.row_bytes();
  if (static_cast<std::uint64_t>(TIFFScanlineSize64(tiff)) != row_bytes) {
    return fail("TIFF scanline size does not match the picture");
  }
  for (std::uint32_t y = 0; y < size.height; ++y) {
    if (TIFFReadScanline(tiff, image.pixels.data() + y * row_bytes, y, 0) < 0) {
      return fail(failure(source, "failed to read TIFF scanline"));
    }
  }
  if (has_alpha(shape.layout) && alpha_kind(tiff) == EXTRASAMPLE_ASSOCALPHA) unpremultiply(image);
  return image;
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
// strips or tiles at a time, so only the decoded picture is held whole.
Result<DecodedImage> read_through_rgba(TIFF* tiff, const TiffSource& source, ImageSize size,
                                       const DecodeOptions& options) {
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
  // Its band of packed pixels and libtiff's buffer for the strip or tile it
  // decodes from.
  QV_TRY(DecodeHold hold,
         admit_decode(options, source.data, size, layout, SampleType::kU8,
                      std::uint64_t{size.width} * band * sizeof(std::uint32_t) + tiff_rgba_reader_buffer_bytes(tiff)));
  QV_TRY(DecodedImage image, allocate_image(size, layout, SampleType::kU8, options.max_pixels));
  image.hold = std::move(hold);
  std::vector<std::uint32_t> raster(std::size_t{size.width} * band);
  std::uint8_t* out = image.pixels.data();
  for (std::uint32_t y = 0; y < size.height; y += band) {
    const std::uint32_t rows = std::min(band, size.height - y);
    reader.row_offset = static_cast<int>(y);
    reader.col_offset = 0;
    if (!TIFFRGBAImageGet(&reader, raster.data(), size.width, rows)) {
      return fail(failure(source, "failed to read TIFF image"));
    }
    const std::size_t count = std::size_t{size.width} * rows;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t packed = raster[i];
      *out++ = static_cast<std::uint8_t>(TIFFGetR(packed));
      *out++ = static_cast<std::uint8_t>(TIFFGetG(packed));
      *out++ = static_cast<std::uint8_t>(TIFFGetB(packed));
      if (alpha) *out++ = static_cast<std::uint8_t>(TIFFGetA(packed));
    }
  }
  if (alpha == EXTRASAMPLE_ASSOCALPHA) unpremultiply(image);
  return image;
}

}  // namespace

Result<DecodedImage> decode_tiff(Bytes data, const DecodeOptions& options) {
  TiffSource source;
  source.data = data;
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

  if (const auto shape = native_layout(tiff.get())) {
    return read_native(tiff.get(), source, size, *shape, options);
  }
  return read_through_rgba(tiff.get(), source, size, options);
}

}  // namespace qv::media
