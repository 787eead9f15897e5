// Timed plain reads of a float buffer on every thread (see memory_floor.h).
#include "memory_floor.h"

#include <algorithm>
#include <barrier>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace qv::bench {
namespace {

typedef float Lanes __attribute__((vector_size(32)));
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
  for (; i < count; ++i) total += data[i];
  return total;
}

}  // namespace

MemoryFloor measure_memory_floor(std::size_t floats, std::size_t threads, std::size_t repeats) {
  // Not value-initialised: each thread writes its own slice, so the pages are
  // real (not the shared zero page) and sit where that thread first ran.
  std::unique_ptr<float[]> buffer(new float[floats]);
  const std::size_t per_thread = (floats + threads - 1) / threads;
  auto slice_begin = [&](std::size_t t) { return std::min(floats, t * per_thread); };
  auto slice_end = [&](std::size_t t) { return std::min(floats, (t + 1) * per_thread); };

  std::barrier start(static_cast<std::ptrdiff_t>(threads));
  std::barrier finish(static_cast<std::ptrdiff_t>(threads));
  std::vector<float> sums(threads);
  std::vector<double> times;  // written by reader 0 only, read after the joins
  auto reader = [&](std::size_t t) {
    for (std::size_t i = slice_begin(t); i < slice_end(t); ++i) buffer[i] = static_cast<float>(i % 1021) * 0.001f;
    for (std::size_t r = 0; r <= repeats; ++r) {  // round 0 warms up
      start.arrive_and_wait();
      const auto begin = std::chrono::steady_clock::now();
      sums[t] += sum_floats(buffer.get() + slice_begin(t), slice_end(t) - slice_begin(t));
      finish.arrive_and_wait();
      // Reader 0 is the clock: a round ends when the slowest slice is read.
      if (t == 0 && r > 0) {
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
      }
    }
  };

  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(reader, t);
  reader(0);
  for (std::thread& helper : helpers) helper.join();

  // The sums are used, so the reads cannot be optimised away.
  volatile float sink = 0;
  for (float s : sums) sink = sink + s;

  std::sort(times.begin(), times.end());
  MemoryFloor floor;
  floor.median_ms = times[times.size() / 2];
  floor.gigabytes_per_second = static_cast<double>(floats * sizeof(float)) / 1e9 / (floor.median_ms / 1000.0);
  return floor;
}

}  // namespace qv::bench
