/*
 * Forks a child that gives up root if it has it, probes the folder, and hands the body's result
 * back as its exit status.
 */
#include "support/unreadable.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace qv::testing {

int run_where_unreadable(const std::filesystem::path& locked, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The group is changed first, because setgid would be refused once the user is no longer root.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(kPermissionNotEnforced);
    if (DIR* listing = ::opendir(locked.c_str())) {
      ::closedir(listing);
      std::_Exit(kPermissionNotEnforced);
    }
    const int result = body();
    // _Exit skips the exit handlers and static destructors inherited from the test process.
    std::_Exit(result >= 0 && result < kPermissionNotEnforced ? result : kPermissionNotEnforced - 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace qv::testing
