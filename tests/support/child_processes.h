// Counts the live and unreaped child processes of the test process, so tests
// can show that a component left no worker behind (running or zombie).
#pragma once

#include <cstddef>

namespace qv::testing {

// Children of every thread of this process, zombies included (from
// /proc/self/task/*/children).
std::size_t count_child_processes();

}  // namespace qv::testing
