// The pictures bench_large_pictures measures, written row by row with the
// formats' own libraries (only WebP, whose encoder wants the whole picture,
// holds it). Their content is photograph-like: gradients, soft blobs of
// light, hard edges, and grain of a chosen strength, so that the codecs
// work as hard as on a photograph and the files have a photograph's size
// for their pixel count (a flat picture would compress to nothing).
#pragma once

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::bench::pictures {

// One row of samples at a time, RGB or RGBA, 16 bits wide but on the 8-bit
// scale (v * 257) as most 16-bit files made from photographs hold them: a
// gradient, a soft light, a window's hard edge, a mottled texture of soft
// blobs, and `grain` levels of per-pixel noise. The lossless formats are
// written without grain, so they compress as a photograph's smooth areas
// do and stay within the thumbnail's file-size rule.
class PhotoContent {
 public:
  // Computes the horizontal half of the soft light once per column. It peaks at 1 where x is 30%
  // of the width, and row() multiplies it by one factor per row, so no exponential is needed per
  // pixel.
  PhotoContent(std::uint32_t width, std::uint32_t height, int grain, unsigned seed)
      : width_(width), height_(height), grain_(grain), seed_(seed), column_light_(width) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const double fx = static_cast<double>(x) / width;
      column_light_[x] = std::exp(-(fx - 0.3) * (fx - 0.3) * 6.0);
    }
  }

  // Samples of row `y`, `channels` (3 or 4) a pixel.
  void row(std::uint32_t y, int channels, std::vector<std::uint16_t>& out) const {
    // Resizing here lets a caller pass the same vector for each row. The samples depend only on y,
    // channels and the constructor's arguments, so rows may be asked for in any order and every
    // writer gets the same picture.
    out.resize(std::size_t{width_} * channels);
    const double fy = static_cast<double>(y) / height_;
    // The vertical half of the light, strongest (0.35) at 40% of the height. Multiplied by the
    // column's factor it gives a round falloff in relative coordinates.
    const double row_light = 0.35 * std::exp(-(fy - 0.4) * (fy - 0.4) * 6.0);
    // The texture grid has a point every kCell pixels. Row 100 lies in cell 2, with ty = 4/48,
    // about 0.08 of the way to the next grid line.
    const std::uint32_t cell_y = y / kCell;
    const double ty = static_cast<double>(y % kCell) / kCell;
    for (std::uint32_t x = 0; x < width_; ++x) {
      const double fx = static_cast<double>(x) / width_;
      const double light = row_light * column_light_[x];
      // Integer division cuts the picture into 7 by 5 patches, and each patch whose indices plus
      // seed are divisible by 3 is brighter, with no transition. At width 700, x = 350 is in patch
      // 3, so with y = 0 and seed 0 the edge is 0.12. Only red and blue take it, so the step is
      // one of colour too.
      const double edge = ((x * 7 / width_ + y * 5 / height_ + seed_) % 3 == 0) ? 0.12 : 0.0;
      const double base[3] = {0.15 + 0.45 * fx + light + edge, 0.2 + 0.4 * fy + light,
                              0.25 + 0.25 * (1 - fx) * fy + light * 0.7 + edge};
      const std::uint32_t cell_x = x / kCell;
      const double tx = static_cast<double>(x % kCell) / kCell;
      for (int c = 0; c < channels; ++c) {
        double value = 0.75 + 0.25 * fx;  // alpha: a gentle ramp
        if (c < 3) {
          // Bilinear blend of the four surrounding grid points. Neighbouring cells share their
          // corner values, so the texture runs on across cell borders without a seam.
          const double top = blob(cell_x, cell_y, c) * (1 - tx) + blob(cell_x + 1, cell_y, c) * tx;
          const double bottom = blob(cell_x, cell_y + 1, c) * (1 - tx) + blob(cell_x + 1, cell_y + 1, c) * tx;
          value = base[c] + 0.08 * (top * (1 - ty) + bottom * ty);
          if (grain_ != 0) {
            // The noise is a hash of position, channel and seed instead of a running generator, so
            // a pixel keeps its grain in every run and whatever the order of rows.
            const std::uint32_t h = mix(x * 0x9e3779b1u ^ y * 0x85ebca77u ^ (seed_ + c) * 0xc2b2ae3du);
            // A grain of 6 gives h % 13, 0 to 12, and so -6 to 6 levels. The cast must come before
            // the subtraction, which would otherwise wrap in unsigned arithmetic.
            value += (static_cast<int>(h % (2 * grain_ + 1)) - grain_) / 255.0;
          }
        }
        // Clamped because strong grain can push a value past either end. Rounding to a whole level
        // before widening lets to8 give back exactly that level: 200 becomes 51400 and then 200
        // again.
        const long level = std::lround(std::clamp(value, 0.0, 1.0) * 255.0);
        out[std::size_t{x} * channels + c] = static_cast<std::uint16_t>(level * 257);
      }
    }
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  static constexpr std::uint32_t kCell = 48;

  // Scrambles the bits with shifts and odd multipliers. Each step is reversible, so different
  // inputs never give the same result; 0 stays 0.
  static std::uint32_t mix(std::uint32_t h) {
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    h *= 0x297a2d39u;
    h ^= h >> 15;
    return h;
  }

  // The texture's value at a grid point, -1 to 1.
  double blob(std::uint32_t cx, std::uint32_t cy, int c) const {
    // The row is hashed before the column is mixed in, so the two coordinates do not simply
    // cancel. seed_ * 3 + c gives each colour channel its own texture, c being 0 to 2 here.
    const std::uint32_t h = mix(cx * 0x27d4eb2du ^ mix(cy * 0x165667b1u ^ (seed_ * 3 + c)));
    // 2001 steps: a remainder of 0 gives -1, 1000 gives 0 and 2000 gives 1.
    return static_cast<double>(h % 2001) / 1000.0 - 1.0;
  }

  std::uint32_t width_;
  std::uint32_t height_;
  // 0 leaves the noise out altogether.
  int grain_;  // in 8-bit levels
  unsigned seed_;
  std::vector<double> column_light_;
};

// Rounds to the nearest 8-bit level. The sum is made in int, so 65535 + 128 does not wrap and the
// result is 255.
inline std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((v + 128) / 257); }

struct JpegOptions {
  int quality = 90;
  bool progressive = false;
  bool subsampled = true;  // 4:2:0; else 4:4:4
};

inline bool write_jpeg(const std::filesystem::path& path, const PhotoContent& content, const JpegOptions& options) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The error manager has to be in place before the compressor is created, since creation itself
  // may report through it.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = content.width();
  info.image_height = content.height();
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Sets every parameter from the input colour space, so that must be known already, and quality,
  // sampling and progression must follow or they would be overwritten.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, options.quality, TRUE);
  if (!options.subsampled) {
    // The defaults sample luma 2 by 2 against chroma 1 by 1; equal factors keep chroma at full
    // resolution.
    for (int c = 0; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
  }
  if (options.progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint16_t> samples;
  std::vector<std::uint8_t> row;
  // jpeg_write_scanlines advances next_scanline, which therefore serves as both the loop's counter
  // and the row asked of the content.
  while (info.next_scanline < info.image_height) {
    content.row(info.next_scanline, 3, samples);
    row.resize(samples.size());
    std::transform(samples.begin(), samples.end(), row.begin(), to8);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // The library leaves the stream open. Closing it flushes the last bytes, so a full disk may show
  // only here.
  return std::fclose(file) == 0;
}

struct PngOptions {
  int bits = 8;
  bool alpha = false;
};

inline bool write_png(const std::filesystem::path& path, const PhotoContent& content, const PngOptions& options) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_compression_level(png, 6);
  png_set_IHDR(png, info, content.width(), content.height(), options.bits,
               options.alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int channels = options.alpha ? 4 : 3;
  std::vector<std::uint16_t> samples;
  std::vector<std::uint8_t> row;
  for (std::uint32_t y = 0; y < content.height(); ++y) {
    content.row(y, channels, samples);
    // Keeps the capacity, so rows after the first need no new allocation.
    row.clear();
    for (const std::uint16_t v : samples) {
      if (options.bits == 16) {
        // PNG stores 16-bit samples high byte first, whatever the host's byte order.
        row.push_back(static_cast<std::uint8_t>(v >> 8));
        row.push_back(static_cast<std::uint8_t>(v & 0xff));
      } else {
        row.push_back(to8(v));
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

struct TiffOptions {
  int bits = 8;
  bool cmyk = false;
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint32_t rows_per_strip = 16;  // 0: the whole picture in one strip
};

inline bool write_tiff(const std::filesystem::path& path, const PhotoContent& content, const TiffOptions& options) {
  const int channels = options.cmyk ? 4 : 3;
  // Classic TIFF as cameras write it, BigTIFF only where offsets would not
  // fit (a scale well above 1).
  const double raw_bytes = double(content.width()) * content.height() * channels * options.bits / 8;
  // The estimate is of uncompressed bytes, in double so that the product cannot overflow. 40000 x
  // 30000 RGB at 8 bits is 3.6e9 and gets BigTIFF; the threshold leaves room below classic TIFF's
  // 4 GiB for tags and for data that grows when compressed.
  TIFF* tiff = TIFFOpen(path.c_str(), raw_bytes > 3.5e9 ? "w8" : "w");
  if (tiff == nullptr) return false;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, content.width());
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, content.height());
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, channels);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, options.bits);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, options.cmyk ? PHOTOMETRIC_SEPARATED : PHOTOMETRIC_RGB);
  if (options.cmyk) TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, options.compression);
  // The predictor tag belongs to these codecs, so it can be set only after the compression is
  // chosen. Storing differences between neighbours helps them on smooth gradients.
  if (options.compression == COMPRESSION_ADOBE_DEFLATE || options.compression == COMPRESSION_LZW) {
    TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  }
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, options.rows_per_strip == 0 ? content.height() : options.rows_per_strip);
  std::vector<std::uint16_t> samples;
  // bits / 8 is an integer division, so the row size is right for 8 and 16 bits.
  std::vector<std::uint8_t> row(std::size_t{content.width()} * channels * (options.bits / 8));
  bool ok = true;
  for (std::uint32_t y = 0; y < content.height() && ok; ++y) {
    content.row(y, 3, samples);
    for (std::uint32_t x = 0; x < content.width(); ++x) {
      const std::uint16_t* rgb = &samples[std::size_t{x} * 3];
      std::uint16_t px[4] = {rgb[0], rgb[1], rgb[2], 0};
      if (options.cmyk) {  // naive separation, black taken from the darkest part
        // The brightest component sets the black, so no ink below goes negative and at least one
        // of the three is 0. In 8-bit levels, RGB 200, 100, 50 gives K = 55 and CMY = 0, 100, 150.
        const std::uint16_t k = static_cast<std::uint16_t>(65535 - std::max({rgb[0], rgb[1], rgb[2]}));
        for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint16_t>(65535 - rgb[c] - k);
        px[3] = k;
      }
      for (int c = 0; c < channels; ++c) {
        const std::size_t at = std::size_t{x} * channels + c;
        if (options.bits == 16) {
          // libtiff takes 16-bit samples in the host's order, unlike the PNG writer's explicit
          // bytes.
          reinterpret_cast<std::uint16_t*>(row.data())[at] = px[c];
        } else {
          row[at] = to8(px[c]);
        }
      }
    }
    ok = TIFFWriteScanline(tiff, row.data(), y, 0) == 1;
  }
  TIFFClose(tiff);
  return ok;
}

struct WebpOptions {
  bool lossless = false;
  bool alpha = false;
};

inline bool write_webp(const std::filesystem::path& path, const PhotoContent& content, const WebpOptions& options) {
  const int channels = options.alpha ? 4 : 3;
  std::vector<std::uint8_t> pixels(std::size_t{content.width()} * content.height() * channels);
  std::vector<std::uint16_t> samples;
  for (std::uint32_t y = 0; y < content.height(); ++y) {
    content.row(y, channels, samples);
    std::transform(samples.begin(), samples.end(), pixels.begin() + std::size_t{y} * content.width() * channels, to8);
  }
  WebPConfig config;
  if (!WebPConfigInit(&config)) return false;
  config.lossless = options.lossless ? 1 : 0;
  config.quality = options.lossless ? 0.0f : 75.0f;  // lossless: the fastest effort
  config.method = 0;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return false;
  // Must be set before the import, which fills either the ARGB buffer that lossless coding works
  // on or the YUV planes for lossy.
  picture.use_argb = options.lossless ? 1 : 0;
  picture.width = static_cast<int>(content.width());
  picture.height = static_cast<int>(content.height());
  const int stride = static_cast<int>(content.width()) * channels;
  const int imported = options.alpha ? WebPPictureImportRGBA(&picture, pixels.data(), stride)
                                     : WebPPictureImportRGB(&picture, pixels.data(), stride);
  // The picture now has its own copy. Swapping with an empty vector releases the memory before
  // encoding, where clear() would keep it.
  std::vector<std::uint8_t>().swap(pixels);
  if (!imported) return false;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  // The encoder's output collects in memory, so the file is created only once encoding has
  // succeeded.
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const bool encoded = WebPEncode(&config, &picture) != 0;
  WebPPictureFree(&picture);
  bool ok = encoded;
  if (ok) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ok = file != nullptr && std::fwrite(writer.mem, 1, writer.size, file) == writer.size;
    // fclose comes first in the condition so that the file is closed even after a short write.
    if (file != nullptr) ok = std::fclose(file) == 0 && ok;
  }
  WebPMemoryWriterClear(&writer);
  return ok;
}

}  // namespace qv::bench::pictures
