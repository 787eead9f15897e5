// Anonymous-mapping buffer (see mapped_buffer.h).
#include "vectors/mapped_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace qv::vectors {

void MappedBuffer::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  std::size_t capacity = std::max(bytes, capacity_ * 2);
  // Whole 4096-byte steps: a first request for 5000 bytes maps 8192.
  capacity = (capacity + 4095) / 4096 * 4096;
  // mremap may move the block, so pointers and views taken earlier are then stale.
  void* memory = data_ == nullptr
                     ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                     : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  // Thrown before any member changes, so the old mapping and content stay intact.
  if (memory == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(memory);
  capacity_ = capacity;
}

void MappedBuffer::release() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  // Null makes the destructor's later release skip munmap and lets reserve map afresh.
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace qv::vectors
