// The number of processors this process may run on: the count of its CPU
// affinity mask, which honours taskset and container CPU sets (unlike the
// number of processors installed). Worker counts of the thumbnail stage and
// the embedding run are derived from it; each applies its own fallback when
// the number cannot be told. Any thread.
#pragma once

#include <functional>
#include <optional>

namespace qv::platform {

// sched_getaffinity + CPU_COUNT; nullopt when the mask cannot be read.
std::optional<unsigned> available_processors();

// How stages ask for the processor count, so tests can pretend any machine.
using ProcessorCount = std::function<std::optional<unsigned>()>;

}  // namespace qv::platform
