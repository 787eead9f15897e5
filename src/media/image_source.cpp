// Reading picture files in pieces (image_source.h).
#include "media/image_source.h"

#include <algorithm>
#include <cstring>

#include "core/fd_io.h"
#include "core/os_error.h"

namespace qv::media {

// Gives decoders one clipped way to read a picture, whether its bytes lie in memory or behind a
// descriptor. Each factory fills one of the two, and a valid fd_ later tells them apart.
// SequentialReader walks the data by calling view at its own advancing offset.
ImageSource ImageSource::over_memory(Bytes data) {
  ImageSource source;
  source.memory_ = data;
  source.size_ = data.size();
  return source;
}

ImageSource ImageSource::over_file(UniqueFd fd, std::uint64_t size) {
  ImageSource source;
  source.fd_ = std::move(fd);
  source.size_ = size;
  return source;
}

Result<std::size_t> ImageSource::read_at(std::uint64_t offset, std::uint8_t* out, std::size_t count) const {
  if (offset >= size_) return std::size_t{0};
  // The test above keeps this subtraction from wrapping: with size 100, offset 90 and count 64, 10
  // bytes remain.
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
  if (!fd_.valid()) {
    std::memcpy(out, memory_.data() + offset, count);
    return count;
  }
  const ReadAllResult read =
      read_all_at(fd_.get(), reinterpret_cast<char*>(out), count, static_cast<off_t>(offset));
  if (read.error != 0) return fail(os_error_text(read.error));
  return read.count;
}

Result<Bytes> ImageSource::view(std::uint64_t offset, std::size_t count, std::vector<std::uint8_t>& scratch) const {
  if (offset >= size_) return Bytes{};
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
  if (!fd_.valid()) return memory_.subspan(static_cast<std::size_t>(offset), count);
  scratch.resize(count);
  QV_TRY(std::size_t got, read_at(offset, scratch.data(), count));
  // Points into scratch, so it holds only until scratch is next changed.
  return Bytes(scratch.data(), got);
}

SequentialReader::SequentialReader(const ImageSource& source, std::size_t chunk) : source_(&source) {
  if (!source.in_memory()) buffer_.resize(chunk);
}

Bytes SequentialReader::next() {
  if (!error_.empty()) return {};
  // A memory source leaves buffer_ empty, so its first call returns all the data in one piece.
  Result<Bytes> piece = source_->view(offset_, buffer_.empty() ? source_->size() : buffer_.size(), buffer_);
  if (!piece.ok()) {
    error_ = piece.error();
    return {};
  }
  offset_ += piece.value().size();
  return piece.value();
}

// Skipping past the end is harmless: view then returns an empty piece.
void SequentialReader::skip(std::uint64_t count) { offset_ += count; }

}  // namespace qv::media
