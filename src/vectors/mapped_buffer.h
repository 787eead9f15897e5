// MappedBuffer: a growable byte buffer in anonymous mapped memory, for the
// large, short-lived buffers of loading vector files (whole file contents,
// the parser's row-major float scratch). Such buffers bypass malloc on
// purpose: malloc raises its mapping threshold after the first large free and
// then keeps later buffers of that size in its arenas, so a cold load of many
// files would leave the process holding hundreds of MB it no longer uses.
// Unmapping hands pages straight back, and pages reserved but never touched
// cost nothing, so a generous reservation is free.
//
// Thread rule: an instance belongs to one thread.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace qv::vectors {

class MappedBuffer {
 public:
  MappedBuffer() = default;
  ~MappedBuffer() { release(); }
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  // Makes room for at least `bytes` in total, keeping the content. Throws
  // std::bad_alloc when the memory cannot be mapped.
  void reserve(std::size_t bytes);

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // Requires: size() + bytes <= capacity().
  void grow(std::size_t bytes) { size_ += bytes; }
  void resize_down(std::size_t bytes) { size_ = bytes; }

  void append(const void* bytes, std::size_t count) {
    if (size_ + count > capacity_) reserve(size_ + count);
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
  }

  std::string_view view() const { return std::string_view(data_ == nullptr ? "" : data_, size_); }

  // Unmaps everything; the buffer is empty afterwards.
  void release();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace qv::vectors
