// The pidfd handle; see process_handle.h.
#include "platform/process_handle.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "platform/fd_io.h"

namespace qv::platform {

// Reaches the child through a pidfd instead of its pid, using raw system calls for both opening
// and signalling.
Result<ProcessHandle> ProcessHandle::open(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return fail(system_error_text(errno));
  return ProcessHandle(UniqueFd(static_cast<int>(fd)));
}

Status ProcessHandle::kill() const {
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0) == 0) return {};
  // ESRCH comes from a child already reaped; one that has ended but is unreaped still accepts the
  // signal.
  if (errno == ESRCH) return {};
  return fail(system_error_text(errno));
}

}  // namespace qv::platform
