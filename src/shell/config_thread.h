// The shell configuration is built on a thread of its own with an 8 MiB stack
// while the main thread waits, so its building never depends on the main
// thread's stack size.
#pragma once

#include "core/result.h"
#include "shell/shell_config.h"

namespace qv::shell {

inline constexpr std::size_t kConfigThreadStackBytes = 8u * 1024u * 1024u;

// build_application_context on that thread. Fails with "unable to create
// thread with 8MiB stack: {system text}" when the thread cannot be made, and
// with "failed to build the shell configuration: {what}" when the building
// threw.
Result<ShellConfig> create_context_on_large_stack();

}  // namespace qv::shell
