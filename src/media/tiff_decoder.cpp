// TIFF decoding with libtiff (decoders.h), first page only. Grey and RGB
// pictures (with or without alpha) of 8 or 16 bits or 32-bit floats, stored
// in strips with interleaved samples, are read as they are; every other
// kind (palette, CMYK, YCbCr, bilevel, tiles, planes...) goes through
// libtiff's RGBA reader, which gives 8 bits per channel.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/decoders.h"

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

Result<DecodedImage> read_native(TIFF* tiff, const TiffSource& source, ImageSize size, NativeLayout shape,
                                 std::uint64_t max_pixels) {
  QV_TRY(DecodedImage image, allocate_image(size, shape.layout, shape.sample, max_pixels));
  const std::size_t row_bytes = image.row_bytes();
  if (static_cast<std::uint64_t>(TIFFScanlineSize64(tiff)) != row_bytes) {
    return fail("TIFF scanline size does not match the picture");
  }
  for (std::uint32_t y = 0; y < size.height; ++y) {
    if (TIFFReadScanline(tiff, image.pixels.data() + y * row_bytes, y, 0) < 0) {
      return fail(failure(source, "failed to read TIFF scanline"));
    }
  }
  return image;
}

Result<DecodedImage> read_through_rgba(TIFF* tiff, const TiffSource& source, ImageSize size,
                                       std::uint64_t max_pixels) {
  char reason[1024] = {};
  if (!TIFFRGBAImageOK(tiff, reason)) return fail(std::string("unsupported TIFF variant: ") + reason);
  QV_TRY_STATUS(check_image_size(size, max_pixels));
  std::vector<std::uint32_t> raster(size.pixel_count());
  if (!TIFFReadRGBAImageOriented(tiff, size.width, size.height, raster.data(), ORIENTATION_TOPLEFT, 1)) {
    return fail(failure(source, "failed to read TIFF image"));
  }
  std::uint16_t extra_count = 0;
  std::uint16_t* extra_kinds = nullptr;
  const bool alpha = TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_kinds) == 1 &&
                     extra_count > 0;
  QV_TRY(DecodedImage image, allocate_image(size, alpha ? ChannelLayout::kRgba : ChannelLayout::kRgb,
                                            SampleType::kU8, max_pixels));
  std::uint8_t* out = image.pixels.data();
  for (const std::uint32_t packed : raster) {
    *out++ = static_cast<std::uint8_t>(TIFFGetR(packed));
    *out++ = static_cast<std::uint8_t>(TIFFGetG(packed));
    *out++ = static_cast<std::uint8_t>(TIFFGetB(packed));
    if (alpha) *out++ = static_cast<std::uint8_t>(TIFFGetA(packed));
  }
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
  // No single buffer beyond what the largest accepted picture needs.
  TIFFOpenOptionsSetMaxSingleMemAlloc(open_options.get(),
                                      static_cast<tmsize_t>(options.max_pixels * 16));
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpenExt("memory", "r", &source, read_proc, write_proc,
                                                           seek_proc, close_proc, size_proc, map_proc,
                                                           unmap_proc, open_options.get()));
  if (!tiff) return fail(failure(source, "not a readable TIFF file"));

  std::uint32_t width = 0, height = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  const ImageSize size{width, height};
  QV_TRY_STATUS(check_image_size(size, options.max_pixels));

  if (const auto shape = native_layout(tiff.get())) {
    return read_native(tiff.get(), source, size, *shape, options.max_pixels);
  }
  return read_through_rgba(tiff.get(), source, size, options.max_pixels);
}

}  // namespace qv::media
