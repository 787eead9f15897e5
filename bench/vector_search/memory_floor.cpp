// Timed plain reads of a float buffer on every thread (see memory_floor.h).
#include "memory_floor.h"

#include <algorithm>
#include <chrono>

namespace qv::bench {
namespace {

typedef float Lanes __attribute__((vector_size(32)));
// aligned(4) lets these loads start at any float address, since new float[] need not return
// 32-byte aligned memory, and may_alias permits viewing plain floats as a vector.
typedef float LanesInMemory __attribute__((vector_size(32), aligned(4), may_alias));

// Four independent sums of eight lanes each: far more reads per cycle than
// memory can deliver, so the figure is the memory's, not the adder's.
__attribute__((target_clones("avx2", "default"))) float sum_floats(const float* data, std::size_t count) {
  Lanes a{}, b{}, c{}, d{};
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    a = a + *reinterpret_cast<const LanesInMemory*>(data + i);
    b = b + *reinterpret_cast<const LanesInMemory*>(data + i + 8);
    c = c + *reinterpret_cast<const LanesInMemory*>(data + i + 16);
    d = d + *reinterpret_cast<const LanesInMemory*>(data + i + 24);
  }
  const Lanes s = (a + b) + (c + d);
  float total = 0;
  for (int l = 0; l < 8; ++l) total += s[l];
  // The vector loop stops at the last multiple of 32: for count 70 it covers 64 floats and this
  // loop adds the other 6.
  for (; i < count; ++i) total += data[i];
  return total;
}

}  // namespace

// per_thread_ rounds up, so 10 floats on 4 threads give slices of 3, 3, 3 and 1. The caller acts
// as thread 0, so both barriers count it alongside threads - 1 helpers.
FloorReader::FloorReader(std::size_t floats, std::size_t threads)
    : floats_(floats),
      threads_(threads),
      per_thread_((floats + threads - 1) / threads),
      buffer_(new float[floats]),
      sums_(threads),
      spans_(threads),
      start_(static_cast<std::ptrdiff_t>(threads)),
      finish_(static_cast<std::ptrdiff_t>(threads)) {
  fill_slice(0);
  for (std::size_t t = 1; t < threads_; ++t) {
    helpers_.emplace_back([this, t] {
      fill_slice(t);
      for (;;) {
        start_.arrive_and_wait();
        if (stopping_) return;
        read_chunks(t);
        finish_.arrive_and_wait();
      }
    });
  }
}

// Idle helpers are parked at start_, so one more arrival releases them. They return without
// reaching finish_, which is why it is not waited on here.
FloorReader::~FloorReader() {
  stopping_ = true;
  start_.arrive_and_wait();
  for (std::thread& helper : helpers_) helper.join();
  volatile float sink = 0;
  for (float s : sums_) sink = sink + s;
}

void FloorReader::fill_slice(std::size_t t) {
  // Both clamps matter when rounding up overshoots: 5 floats on 4 threads give slices of 2, and
  // the last thread gets the empty range 5 to 5.
  const std::size_t begin = std::min(floats_, t * per_thread_);
  const std::size_t end = std::min(floats_, begin + per_thread_);
  for (std::size_t i = begin; i < end; ++i) buffer_[i] = static_cast<float>(i % 1021) * 0.001f;
}

void FloorReader::read_chunks(std::size_t t) {
  float sum = 0;
  Span span{};
  bool started = false;
  // fetch_add hands each chunk to exactly one thread. With 600,000 floats, chunks 0 to 2 are read,
  // the last holding 75,712 floats, and index 3 ends the loop.
  for (std::size_t c = next_chunk_.fetch_add(1); c * kChunkFloats < floats_; c = next_chunk_.fetch_add(1)) {
    if (!started) {
      span.first = std::chrono::steady_clock::now();
      started = true;
    }
    const std::size_t begin = c * kChunkFloats;
    sum += sum_floats(buffer_.get() + begin, std::min(kChunkFloats, floats_ - begin));
  }
  if (started) span.last = std::chrono::steady_clock::now();
  spans_[t] = span;
  sums_[t] += sum;
}

double FloorReader::read_ms() {
  next_chunk_.store(0);  // no helper reads it until the barrier below
  start_.arrive_and_wait();  // the helpers have filled their slices before they first arrive
  read_chunks(0);
  finish_.arrive_and_wait();  // every span is written before a thread arrives
  std::chrono::steady_clock::time_point first = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::time_point::min();
  for (const Span& span : spans_) {
    // An unused span holds the clock's epoch twice and would drag first back to it.
    if (span.first == span.last) continue;  // read no chunk
    first = std::min(first, span.first);
    last = std::max(last, span.last);
  }
  return std::chrono::duration<double, std::milli>(last - first).count();
}

MemoryFloor measure_memory_floor(std::size_t floats, std::size_t threads, std::size_t repeats) {
  FloorReader reader(floats, threads);
  (void)reader.read_ms();
  std::vector<double> times;
  for (std::size_t r = 0; r < repeats; ++r) times.push_back(reader.read_ms());
  std::sort(times.begin(), times.end());
  MemoryFloor floor;
  // For an even number of repeats this takes the upper middle value: index 2 of 4.
  floor.median_ms = times[times.size() / 2];
  // Decimal gigabytes: 250 million floats are 1 GB, so a 50 ms median gives 20 GB/s.
  floor.gigabytes_per_second = static_cast<double>(floats * sizeof(float)) / 1e9 / (floor.median_ms / 1000.0);
  return floor;
}

}  // namespace qv::bench
