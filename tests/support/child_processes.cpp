/*
 * Adds up the ids in the children file of each thread; a folder or file that cannot be opened adds
 * nothing to the count.
 */
#include "support/child_processes.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::testing {

std::size_t count_child_processes() {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream children(task.path() / "children");
    std::string pid;
    while (children >> pid) ++count;
  }
  return count;
}

}  // namespace qv::testing
