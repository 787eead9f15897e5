// ImageSource: the bytes of one picture file, read in pieces where the
// decoder needs them instead of whole. A 600 MB uncompressed TIFF is decoded
// a strip at a time and refused from its header alone, so neither a decode
// nor a refusal holds the file beside its pixels; libjpeg, libpng, libtiff,
// giflib and libheif all take their input through read callbacks. libwebp
// cannot: a WebP file is read piece by piece into one buffer of its size.
//
// A source over memory serves tests and bytes a caller already holds; a
// source over an open file reads with pread, so a file truncated while it is
// decoded reads short (and fails as cut-off data) instead of faulting as a
// memory map would.
//
// Thread safety: read_at may be called from any thread, but one source is
// meant for one decode at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace qv::media {

using Bytes = std::span<const std::uint8_t>;

class ImageSource {
 public:
  // The bytes of `data`, which must outlive the source.
  static ImageSource over_memory(Bytes data);
  // The file open on `fd` (a regular file), `size` bytes long as fstat saw
  // it. A file that shrinks later reads short; one that grows is read up to
  // `size`.
  static ImageSource over_file(UniqueFd fd, std::uint64_t size);

  ImageSource(ImageSource&&) = default;
  ImageSource& operator=(ImageSource&&) = default;

  std::uint64_t size() const { return size_; }

  // Reads up to `count` bytes from `offset` into `out`: fewer only at the end
  // of the data. Fails with the system's text for a failed read.
  Result<std::size_t> read_at(std::uint64_t offset, std::uint8_t* out, std::size_t count) const;

  // Bytes [offset, offset + count) clipped to the data: a view of memory for
  // a memory source, read into `scratch` for a file.
  Result<Bytes> view(std::uint64_t offset, std::size_t count, std::vector<std::uint8_t>& scratch) const;

  // True for a source over memory: view() then copies nothing.
  bool in_memory() const { return !fd_.valid(); }

 private:
  ImageSource() = default;
  Bytes memory_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// Reads a source front to back for codecs that pull their input in pieces
// (libjpeg's and libpng's callbacks): one buffer of `chunk` bytes, refilled
// as it is used up.
class SequentialReader {
 public:
  explicit SequentialReader(const ImageSource& source, std::size_t chunk = 64 * 1024);

  // The next piece of data, empty at the end; an I/O failure also ends the
  // data and is kept in error().
  Bytes next();
  // Skips `count` bytes of what next() would give.
  void skip(std::uint64_t count);
  // Where the next byte comes from.
  std::uint64_t offset() const { return offset_; }
  const std::string& error() const { return error_; }

 private:
  const ImageSource* source_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t offset_ = 0;
  std::string error_;
};

}  // namespace qv::media
