// The memory-bandwidth floor of a vector search: how long every processor
// together takes merely to read as many f32 values as the store holds. A
// search must read each component once, so no search over data this size can
// beat it; bench_vector_search reports its warm query as a multiple of it.
#pragma once

#include <cstddef>

namespace qv::bench {

struct MemoryFloor {
  double median_ms = 0;  // one full read, all threads
  double gigabytes_per_second = 0;
};

// Fills `floats` values (first touched by the threads that later read them),
// then times `repeats` reads of the whole buffer on `threads` threads, each
// summing its own contiguous slice. The threads are started once and released
// together, so thread start-up is not part of the figure.
// Requires: floats > 0, threads > 0, repeats > 0.
MemoryFloor measure_memory_floor(std::size_t floats, std::size_t threads, std::size_t repeats);

}  // namespace qv::bench
