// The memory-bandwidth floor of a vector search: how long every processor
// together takes merely to read as many f32 values as the store holds. A
// search must read each component once, so no search over data this size can
// beat it; bench_vector_search reports its warm query as a multiple of it.
#pragma once

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace qv::bench {

// A buffer of `floats` values, filled in slices by the reader threads (so
// its pages are real, not the shared zero page), and its reader threads, kept
// for repeated timed reads. The threads wait on a barrier between reads, so
// thread start-up is never part of a figure.
// Requires: floats > 0, threads > 0. Not thread-safe: one caller.
class FloorReader {
 public:
  FloorReader(std::size_t floats, std::size_t threads);
  FloorReader(const FloorReader&) = delete;
  FloorReader& operator=(const FloorReader&) = delete;
  ~FloorReader();

  // Milliseconds for one read of the whole buffer, the threads taking 1 MB
  // chunks in turn (as the search takes its work units, so one thread slowed
  // by other work does not hold the read back): from the first chunk's start
  // to the last chunk's end, on whichever threads read them. Timing on the
  // caller alone went wrong on a loaded machine: a caller preempted between
  // releasing the helpers and reading the clock timed nothing but the last
  // barrier (read "rates" of several TB/s), one preempted after the final
  // barrier timed the pause too.
  double read_ms();

 private:
  static constexpr std::size_t kChunkFloats = 256 * 1024;

  void fill_slice(std::size_t t);
  void read_chunks(std::size_t t);

  const std::size_t floats_;
  const std::size_t threads_;
  const std::size_t per_thread_;
  std::unique_ptr<float[]> buffer_;
  std::vector<float> sums_;  // one per thread, so the reads cannot be optimised away
  // Per thread, for the last read: when it started its first chunk and ended
  // its last one; equal when it read none.
  struct Span {
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;
  };
  std::vector<Span> spans_;
  std::barrier<> start_;
  std::barrier<> finish_;
  bool stopping_ = false;  // set before start_, read by the helpers after it
  std::atomic<std::size_t> next_chunk_{0};
  std::vector<std::thread> helpers_;
};

struct MemoryFloor {
  double median_ms = 0;  // one full read, all threads
  double gigabytes_per_second = 0;
};

// The median of `repeats` reads (after one warm-up) by a FloorReader.
// Requires: floats > 0, threads > 0, repeats > 0.
MemoryFloor measure_memory_floor(std::size_t floats, std::size_t threads, std::size_t repeats);

}  // namespace qv::bench
