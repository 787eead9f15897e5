// The processor count from the affinity mask; see processors.h.
#include "platform/processors.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace qv::platform {

std::optional<unsigned> available_processors() {
  // Machines with more processors than a cpu_set_t holds need a larger,
  // dynamically sized mask; grow it until the kernel accepts the size.
  for (int count = CPU_SETSIZE; count <= (1 << 16); count *= 2) {
    const std::size_t size = CPU_ALLOC_SIZE(count);
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> mask(CPU_ALLOC(count), [](cpu_set_t* set) { CPU_FREE(set); });
    if (!mask) return std::nullopt;
    CPU_ZERO_S(size, mask.get());
    if (::sched_getaffinity(0, size, mask.get()) == 0) {
      const int available = CPU_COUNT_S(size, mask.get());
      if (available <= 0) return std::nullopt;
      return static_cast<unsigned>(available);
    }
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qv::platform
