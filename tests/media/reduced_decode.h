// Decoding test pictures the way thumbnails and proxies do: the rows go
// straight into an AreaReducer, from memory or from a file read in pieces.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/unique_fd.h"
#include "media/area_reducer.h"
#include "media/decoders.h"
#include "media/resize.h"
#include "support/temp_dir.h"
#include "test_images.h"

namespace qv::media::testing {

// The picture `decode` gives from `source`, averaged into `box` as its rows arrive.
inline Result<Rgb8Image> reduce_source(RowDecoder decode, const ImageSource& source, ImageSize box,
                                       const DecodeOptions& options = {}) {
  AreaReducer reducer(box);
  QV_TRY_STATUS(decode(source, options, reducer));
  return reducer.take();
}

inline Result<Rgb8Image> reduce_bytes(RowDecoder decode, const ByteVector& data, ImageSize box,
                                      const DecodeOptions& options = {}) {
  return reduce_source(decode, ImageSource::over_memory(data), box, options);
}

// The same with the bytes written to a file first and read back with pread.
inline Result<Rgb8Image> reduce_file(RowDecoder decode, const ByteVector& data, ImageSize box,
                                     const DecodeOptions& options = {}) {
  qv::testing::TempDir dir;
  const std::filesystem::path path = dir / "picture";
  write_bytes(path, data);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail("cannot open the test picture");
  return reduce_source(decode, ImageSource::over_file(std::move(fd), data.size()), box, options);
}

// w x h pixels of `channels` 16-bit samples that all differ from their
// neighbours, in host order, as a byte vector.
inline ByteVector pattern_u16(std::uint32_t w, std::uint32_t h, std::uint32_t channels) {
  ByteVector out(std::size_t{w} * h * channels * 2);
  auto* samples = reinterpret_cast<std::uint16_t*>(out.data());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (std::uint32_t c = 0; c < channels; ++c) {
        *samples++ = static_cast<std::uint16_t>((x * 977u + y * 131u + c * 7919u + x * y * 3u) % 65536u);
      }
    }
  }
  return out;
}

// w x h pixels of `channels` 8-bit samples, likewise.
inline ByteVector pattern_u8(std::uint32_t w, std::uint32_t h, std::uint32_t channels) {
  ByteVector out;
  out.reserve(std::size_t{w} * h * channels);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (std::uint32_t c = 0; c < channels; ++c) {
        out.push_back(static_cast<std::uint8_t>((x * 37u + y * 11u + c * 101u + (x ^ y)) % 256u));
      }
    }
  }
  return out;
}

// w x h pixels of `channels` 8-bit samples from a fixed pseudo-random
// sequence: what a photograph's grain looks like to a compressor.
inline ByteVector noise_u8(std::uint32_t w, std::uint32_t h, std::uint32_t channels, std::uint32_t seed = 1) {
  ByteVector out(std::size_t{w} * h * channels);
  for (std::size_t i = 0; i < out.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<std::uint8_t>(seed >> 16);
  }
  return out;
}

// A sink that keeps the whole picture and remembers whether the decode was
// admitted (it began) at all.
class CountingCollector final : public RowSink {
 public:
  explicit CountingCollector(std::uint64_t max_pixels = kDefaultMaxPixels) : whole_(max_pixels) {}
  std::uint64_t held_bytes(const PictureShape& shape) const override { return whole_.held_bytes(shape); }
  Status begin(const PictureShape& shape, DecodeHold hold) override {
    ++begun;
    return whole_.begin(shape, std::move(hold));
  }
  std::uint8_t* rows(std::uint32_t y, std::uint32_t count) override { return whole_.rows(y, count); }
  void commit_rows(std::uint32_t y, std::uint32_t count) override { whole_.commit_rows(y, count); }
  void put_pixels(std::uint32_t y, std::uint32_t x_first, std::uint32_t x_step, std::uint32_t count,
                  const std::uint8_t* pixels) override {
    whole_.put_pixels(y, x_first, x_step, count, pixels);
  }
  int begun = 0;

 private:
  ImageCollector whole_;
};

}  // namespace qv::media::testing
