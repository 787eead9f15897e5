// Writers for the small pictures the media tests decode: each format is
// written with its own library (or byte by byte where the format is simple),
// so the decoders are checked against files they did not produce themselves.
#pragma once

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/temp_dir.h"

namespace qv::media::testing {

using ByteVector = std::vector<std::uint8_t>;

inline std::string as_string(const ByteVector& bytes) { return {bytes.begin(), bytes.end()}; }
inline ByteVector as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

inline void write_bytes(const std::filesystem::path& path, const ByteVector& bytes) {
  qv::testing::write_file(path, as_string(bytes));
}

inline ByteVector read_bytes(const std::filesystem::path& path) { return as_bytes(qv::testing::read_file(path)); }

// What `work` returned and how far resident memory rose above where it stood
// when the work began, in megabytes. The work runs in a forked child, whose
// peak starts at its size at the fork, so the figure is the work's own.
struct MeasuredRun {
  std::string text;
  long peak_growth_mb = -1;
};

inline MeasuredRun run_measuring_memory(const std::function<std::string()>& work) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(fds[0]);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const std::string text = work();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const std::string report = std::to_string((after.ru_maxrss - before.ru_maxrss) / 1024) + "\n" + text;
    std::size_t written = 0;
    while (written < report.size()) {
      const ssize_t n = write(fds[1], report.data() + written, report.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buffer[256];
  ssize_t n = 0;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  MeasuredRun run;
  const std::size_t newline = report.find('\n');
  if (newline == std::string::npos) return run;  // the child died before reporting
  run.peak_growth_mb = std::stol(report.substr(0, newline));
  run.text = report.substr(newline + 1);
  return run;
}

// A w x h RGB picture whose every pixel differs: r = 40x + 1, g = 50y + 2,
// b = (x * 7 + y * 13) mod 256.
inline ByteVector pattern_rgb(std::uint32_t w, std::uint32_t h) {
  ByteVector out;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      out.push_back(static_cast<std::uint8_t>(40 * x + 1));
      out.push_back(static_cast<std::uint8_t>(50 * y + 2));
      out.push_back(static_cast<std::uint8_t>((x * 7 + y * 13) % 256));
    }
  }
  return out;
}

// ---- PNG -------------------------------------------------------------------

struct PngSpec {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int colour_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;
  ByteVector transparency;          // tRNS for palette pictures
  std::vector<std::uint16_t> rows;  // samples, one per entry (packed for depths < 8 by the writer)
};

inline void write_png(const std::filesystem::path& path, const PngSpec& spec) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot create " + path.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.colour_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) {
    png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  }
  if (!spec.transparency.empty()) {
    png_set_tRNS(png, info, spec.transparency.data(), static_cast<int>(spec.transparency.size()), nullptr);
  }
  png_write_info(png, info);
  int channels = 1;
  if (spec.colour_type == PNG_COLOR_TYPE_RGB) channels = 3;
  if (spec.colour_type == PNG_COLOR_TYPE_RGBA) channels = 4;
  if (spec.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) channels = 2;
  const std::size_t per_row = std::size_t{spec.width} * channels;
  std::vector<ByteVector> rows(spec.height);
  for (std::uint32_t y = 0; y < spec.height; ++y) {
    ByteVector& row = rows[y];
    if (spec.bit_depth == 16) {
      for (std::size_t i = 0; i < per_row; ++i) {
        const std::uint16_t v = spec.rows[y * per_row + i];
        row.push_back(static_cast<std::uint8_t>(v >> 8));
        row.push_back(static_cast<std::uint8_t>(v & 0xff));
      }
    } else if (spec.bit_depth == 8) {
      for (std::size_t i = 0; i < per_row; ++i) row.push_back(static_cast<std::uint8_t>(spec.rows[y * per_row + i]));
    } else {  // pack 1, 2 or 4-bit samples, most significant first
      row.assign((per_row * spec.bit_depth + 7) / 8, 0);
      for (std::size_t i = 0; i < per_row; ++i) {
        const std::size_t bit = i * spec.bit_depth;
        row[bit / 8] |= static_cast<std::uint8_t>(spec.rows[y * per_row + i] << (8 - spec.bit_depth - bit % 8));
      }
    }
  }
  std::vector<png_bytep> pointers;
  for (ByteVector& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

inline std::uint32_t crc32_of(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG signature and IHDR declaring w x h 8-bit RGB, then an empty IDAT:
// a few dozen bytes that promise any size.
inline ByteVector png_header_only(std::uint32_t w, std::uint32_t h) {
  ByteVector out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  const auto be32 = [&out](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  be32(w);
  be32(h);
  out.insert(out.end(), {8, 2, 0, 0, 0});
  be32(crc32_of(out.data() + 12, 17));
  const std::size_t idat = out.size();
  out.insert(out.end(), {0, 0, 0, 0, 'I', 'D', 'A', 'T'});
  be32(crc32_of(out.data() + idat + 4, 4));
  return out;
}

// ---- JPEG (grey and CMYK; RGB goes through the encoder under test) ---------

inline ByteVector write_raw_jpeg(std::uint32_t w, std::uint32_t h, J_COLOR_SPACE space, int components,
                                 const ByteVector& samples, int quality = 95, bool progressive = false,
                                 bool optimise = false) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = components;
  info.in_color_space = space;
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, space);  // CMYK is stored as CMYK, with the Adobe marker
  jpeg_set_quality(&info, quality, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  info.optimize_coding = optimise ? TRUE : FALSE;
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < h) {
    JSAMPROW row = const_cast<std::uint8_t*>(samples.data()) + std::size_t{info.next_scanline} * w * components;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  ByteVector out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

// Rewrites the picture size in a JPEG's SOF0 header.
inline void patch_jpeg_size(ByteVector& jpeg, std::uint16_t w, std::uint16_t h) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(h & 0xff);
      jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(w & 0xff);
      return;
    }
  }
  throw std::runtime_error("no SOF0 marker");
}

// The most tightly coded JPEG there is: three components whose Huffman
// tables hold one symbol each (DC difference 0, end of block), coded in one
// bit, so the picture is flat grey. A sequential scan spends two bits a
// block (DC and end of block); a progressive file's one DC scan, which is
// all it holds, one. The frame header says w x h; `data_bytes` of scan data
// follow (tightest_jpeg_data_bytes cover the whole picture).
inline ByteVector tightest_jpeg(std::uint16_t w, std::uint16_t h, bool progressive, std::size_t data_bytes) {
  ByteVector out = {0xff, 0xd8};
  const auto segment = [&out](std::uint8_t marker, const ByteVector& body) {
    out.insert(out.end(), {0xff, marker, static_cast<std::uint8_t>((body.size() + 2) >> 8),
                           static_cast<std::uint8_t>((body.size() + 2) & 0xff)});
    out.insert(out.end(), body.begin(), body.end());
  };
  ByteVector quantisation = {0};
  quantisation.resize(65, 1);
  segment(0xdb, quantisation);
  segment(progressive ? 0xc2 : 0xc0,
          {8, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h & 0xff), static_cast<std::uint8_t>(w >> 8),
           static_cast<std::uint8_t>(w & 0xff), 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0});
  for (const std::uint8_t table : {0x00, 0x10}) {  // DC 0, AC 0: one code of one bit, for symbol 0
    ByteVector body = {table, 1};
    body.resize(18, 0);
    segment(0xc4, body);
  }
  segment(0xda, {3, 1, 0x00, 2, 0x00, 3, 0x00, 0, static_cast<std::uint8_t>(progressive ? 0 : 63), 0});
  out.resize(out.size() + data_bytes, 0);
  out.insert(out.end(), {0xff, 0xd9});
  return out;
}

inline std::size_t tightest_jpeg_data_bytes(std::uint32_t w, std::uint32_t h, bool progressive) {
  const std::size_t blocks = 3 * std::size_t{(w + 7) / 8} * ((h + 7) / 8);
  return (blocks * (progressive ? 1 : 2) + 7) / 8;
}

// ---- GIF -------------------------------------------------------------------

struct GifFrame {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool interlaced = false;
  int transparent_index = -1;
  ByteVector indices;  // width x height, rows top first
};

inline void write_gif(const std::filesystem::path& path, int screen_w, int screen_h,
                      const std::vector<GifColorType>& colours, const std::vector<GifFrame>& frames) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  if (gif == nullptr) throw std::runtime_error("cannot create GIF");
  ColorMapObject* map = GifMakeMapObject(static_cast<int>(colours.size()), colours.data());
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, screen_w, screen_h, 8, 0, map);
  for (const GifFrame& frame : frames) {
    GraphicsControlBlock control{};
    control.DisposalMode = DISPOSAL_UNSPECIFIED;
    control.TransparentColor = frame.transparent_index;
    GifByteType extension[4];
    const size_t length = EGifGCBToExtension(&control, extension);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension);
    EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlaced, nullptr);
    std::vector<int> order;
    if (frame.interlaced) {
      const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int p = 0; p < 4; ++p) {
        for (int y = start[p]; y < frame.height; y += step[p]) order.push_back(y);
      }
    } else {
      for (int y = 0; y < frame.height; ++y) order.push_back(y);
    }
    for (int y : order) {
      EGifPutLine(gif, const_cast<GifPixelType*>(frame.indices.data()) + static_cast<std::size_t>(y) * frame.width,
                  frame.width);
    }
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
}

// ---- TIFF ------------------------------------------------------------------

struct TiffSpec {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t samples = 3;
  std::uint16_t bits = 8;
  std::uint16_t photometric = PHOTOMETRIC_RGB;
  std::uint16_t sample_format = SAMPLEFORMAT_UINT;
  std::uint16_t compression = COMPRESSION_NONE;
  bool alpha = false;       // the last sample is unassociated alpha
  std::uint32_t tile = 0;   // tile side (multiple of 16), or 0 for strips
  std::vector<std::uint16_t> colour_map;  // 3 x 2^bits entries for palette pictures
  ByteVector data;          // rows of interleaved samples in host order
  std::uint16_t alpha_kind = EXTRASAMPLE_UNASSALPHA;  // what the alpha sample declares itself as
  std::uint16_t orientation = 0;                      // the Orientation tag, or 0 for none
  std::uint32_t rows_per_strip = 2;
};

inline void write_tiff(const std::filesystem::path& path, const TiffSpec& spec) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) throw std::runtime_error("cannot create TIFF");
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, spec.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, spec.height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, spec.samples);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, spec.bits);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, spec.photometric);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, spec.sample_format);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, spec.compression);
  if (spec.alpha) {
    const std::uint16_t kind = spec.alpha_kind;
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  if (spec.orientation != 0) TIFFSetField(tiff, TIFFTAG_ORIENTATION, spec.orientation);
  if (!spec.colour_map.empty()) {
    const std::size_t n = spec.colour_map.size() / 3;
    TIFFSetField(tiff, TIFFTAG_COLORMAP, spec.colour_map.data(), spec.colour_map.data() + n,
                 spec.colour_map.data() + 2 * n);
  }
  const std::size_t row_bytes = std::size_t{spec.width} * spec.samples * spec.bits / 8;
  if (spec.tile == 0) {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, spec.rows_per_strip);
    for (std::uint32_t y = 0; y < spec.height; ++y) {
      TIFFWriteScanline(tiff, const_cast<std::uint8_t*>(spec.data.data()) + y * row_bytes, y, 0);
    }
  } else {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, spec.tile);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, spec.tile);
    const std::size_t pixel_bytes = std::size_t{spec.samples} * spec.bits / 8;
    ByteVector tile(std::size_t{spec.tile} * spec.tile * pixel_bytes);
    for (std::uint32_t ty = 0; ty < spec.height; ty += spec.tile) {
      for (std::uint32_t tx = 0; tx < spec.width; tx += spec.tile) {
        std::fill(tile.begin(), tile.end(), 0);
        for (std::uint32_t y = ty; y < std::min(ty + spec.tile, spec.height); ++y) {
          for (std::uint32_t x = tx; x < std::min(tx + spec.tile, spec.width); ++x) {
            std::memcpy(tile.data() + ((y - ty) * spec.tile + (x - tx)) * pixel_bytes,
                        spec.data.data() + y * row_bytes + x * pixel_bytes, pixel_bytes);
          }
        }
        TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0);
      }
    }
  }
  TIFFClose(tiff);
}

// ---- WebP ------------------------------------------------------------------

inline ByteVector webp_lossless(const ByteVector& pixels, int w, int h, bool alpha) {
  std::uint8_t* out = nullptr;
  const std::size_t size = alpha ? WebPEncodeLosslessRGBA(pixels.data(), w, h, w * 4, &out)
                                 : WebPEncodeLosslessRGB(pixels.data(), w, h, w * 3, &out);
  ByteVector bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

inline ByteVector webp_lossy(const ByteVector& pixels, int w, int h) {
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeRGB(pixels.data(), w, h, w * 3, 90.0f, &out);
  ByteVector bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

inline void append_le(ByteVector& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void append_chunk(ByteVector& out, const char* tag, const ByteVector& payload) {
  out.insert(out.end(), tag, tag + 4);
  append_le(out, static_cast<std::uint32_t>(payload.size()), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  if (payload.size() % 2) out.push_back(0);
}

// An animated WebP on a canvas of w x h whose frames are the given lossless
// WebP files (each a full-canvas frame), built chunk by chunk.
inline ByteVector webp_animation(int w, int h, const std::vector<ByteVector>& frames) {
  ByteVector body = {'W', 'E', 'B', 'P'};
  ByteVector vp8x;
  append_le(vp8x, 0x02 | 0x10, 4);  // animation, alpha
  append_le(vp8x, static_cast<std::uint32_t>(w - 1), 3);
  append_le(vp8x, static_cast<std::uint32_t>(h - 1), 3);
  append_chunk(body, "VP8X", vp8x);
  ByteVector anim;
  append_le(anim, 0, 4);  // background
  append_le(anim, 0, 2);  // loops
  append_chunk(body, "ANIM", anim);
  for (const ByteVector& frame : frames) {
    ByteVector anmf;
    append_le(anmf, 0, 3);
    append_le(anmf, 0, 3);
    append_le(anmf, static_cast<std::uint32_t>(w - 1), 3);
    append_le(anmf, static_cast<std::uint32_t>(h - 1), 3);
    append_le(anmf, 100, 3);  // duration
    anmf.push_back(0);
    anmf.insert(anmf.end(), frame.begin() + 12, frame.end());  // the frame's chunks without RIFF/WEBP
    append_chunk(body, "ANMF", anmf);
  }
  ByteVector out = {'R', 'I', 'F', 'F'};
  append_le(out, static_cast<std::uint32_t>(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ---- BMP -------------------------------------------------------------------

// A BMP with a 40-byte header (or a 108-byte one when `masks` has four
// entries); `pixel_data` is the rows as stored, padding included.
inline ByteVector bmp_file(std::int32_t w, std::int32_t h, std::uint16_t bits, std::uint32_t compression,
                           const ByteVector& palette_bgrx, const std::vector<std::uint32_t>& masks,
                           const ByteVector& pixel_data) {
  const bool v4 = masks.size() == 4;
  const std::uint32_t header = v4 ? 108 : 40;
  const std::uint32_t extra_masks = (!v4 && !masks.empty()) ? static_cast<std::uint32_t>(masks.size()) * 4 : 0;
  const std::uint32_t offset = 14 + header + extra_masks + static_cast<std::uint32_t>(palette_bgrx.size());
  ByteVector out = {'B', 'M'};
  append_le(out, offset + static_cast<std::uint32_t>(pixel_data.size()), 4);
  append_le(out, 0, 4);
  append_le(out, offset, 4);
  append_le(out, header, 4);
  append_le(out, static_cast<std::uint32_t>(w), 4);
  append_le(out, static_cast<std::uint32_t>(h), 4);
  append_le(out, 1, 2);
  append_le(out, bits, 2);
  append_le(out, compression, 4);
  append_le(out, static_cast<std::uint32_t>(pixel_data.size()), 4);
  append_le(out, 2835, 4);
  append_le(out, 2835, 4);
  append_le(out, static_cast<std::uint32_t>(palette_bgrx.size() / 4), 4);
  append_le(out, 0, 4);
  if (v4) {
    for (std::uint32_t m : masks) append_le(out, m, 4);
    append_le(out, 0x73524742, 4);  // 'sRGB'
    for (int i = 0; i < 12; ++i) append_le(out, 0, 4);  // endpoints and gamma
  } else {
    for (std::uint32_t m : masks) append_le(out, m, 4);
  }
  out.insert(out.end(), palette_bgrx.begin(), palette_bgrx.end());
  out.insert(out.end(), pixel_data.begin(), pixel_data.end());
  return out;
}

}  // namespace qv::media::testing
