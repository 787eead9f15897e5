// Fan-out over an index range (see parallel_work.h).
#include "embedding/vector_store/parallel_work.h"

#include <sched.h>

#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace qv::vectors {

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hint = std::thread::hardware_concurrency();
  return hint == 0 ? 1 : hint;
}

void run_parallel(std::size_t count, std::size_t max_threads, const std::function<void(std::size_t)>& work) {
  if (count == 0) return;
  if (max_threads == 0) max_threads = available_processors();
  const std::size_t threads = std::min(count, max_threads);
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
  };
  std::vector<std::thread> helpers;
  if (threads > 1) {
    try {
      helpers.reserve(threads - 1);
      for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(drain);
    } catch (...) {
      // Fewer helpers than asked for: the ones running and this thread finish the range.
    }
  }
  drain();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace qv::vectors
