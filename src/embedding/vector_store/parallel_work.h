// A small fan-out helper for the vector store: runs `work(i)` for every i in
// [0, count) on up to `max_threads` threads (the caller's thread included),
// handing indices out one by one so uneven items balance. Used to parse
// changed files in parallel and to score large searches in slices.
//
// `work` must not throw; a thread that cannot be started leaves its share to
// the threads that did start. Returns when every index has been run.
#pragma once

#include <cstddef>
#include <functional>

namespace qv::vectors {

// Processors this process may run on (at least 1).
std::size_t available_processors();

void run_parallel(std::size_t count, std::size_t max_threads, const std::function<void(std::size_t)>& work);

}  // namespace qv::vectors
