// Running one measured child process: its exit, wall time, peak resident
// memory (the kernel's high-water mark, ru_maxrss from wait4) and what it
// printed; and, for a child that starts processes of its own, the memory of
// the whole tree sampled from /proc while it runs.
//
// A child's high-water mark starts at the size of the process that forked
// it, so the benchmark's own process stays small: it writes its pictures in
// children of their own and only starts and waits here.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qv::bench::children {

struct ChildRun {
  bool exited_zero = false;
  double seconds = 0;
  double peak_mib = 0;  // ru_maxrss
  std::string output;   // standard output and error together
};

// What the process tree of one child held while it ran.
struct TreeMemory {
  double together_mib = 0;                // the largest sum of resident memory seen at one moment
  std::map<int, double> peak_mib_by_pid;  // each descendant's own high-water mark, as last seen
};

namespace detail {

inline std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// The parent of `pid`, or -1.
inline int parent_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  const std::size_t close = line.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return -1;
  int parent = -1;
  char state = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

// VmRSS and VmHWM of `pid` in MiB; false when it has gone.
inline bool memory_of(int pid, double& rss, double& hwm) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool found = false;
  while (std::getline(status, line)) {
    long kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1) {
      rss = kib / 1024.0;
      found = true;
    } else if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &kib) == 1) {
      hwm = kib / 1024.0;
    }
  }
  return found;
}

// The sum of resident memory of `root` and every process below it now,
// each one's high-water mark recorded in `peaks`.
inline double sample_tree(int root, std::map<int, double>& peaks) {
  std::map<int, int> parents;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0') continue;
      parents[static_cast<int>(pid)] = parent_of(static_cast<int>(pid));
    }
    ::closedir(proc);
  }
  double together = 0;
  for (const auto& [pid, parent] : parents) {
    bool below = false;
    for (int at = pid, hops = 0; at > 1 && hops < 64; at = parents.count(at) ? parents[at] : -1, ++hops) {
      if (at == root) {
        below = true;
        break;
      }
    }
    if (!below) continue;
    double rss = 0, hwm = 0;
    if (!memory_of(pid, rss, hwm)) continue;
    together += rss;
    peaks[pid] = std::max(peaks[pid], hwm);
  }
  return together;
}

}  // namespace detail

// Runs `args` (args[0] looked up on PATH when it has no slash) and waits.
// With `tree`, samples the child's process tree every `every` while it runs.
inline ChildRun run_child(const std::vector<std::string>& args, TreeMemory* tree = nullptr,
                          std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  ChildRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  std::fflush(stdout);
  std::fflush(stderr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) return run;
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  // The output is read on a thread of its own so a chatty child never
  // blocks on a full pipe while it is being sampled.
  std::thread reader([&run, fd = fds[0]] { run.output = detail::read_all(fd); });
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = ::wait4(child, &status, tree != nullptr ? WNOHANG : 0, &usage);
    if (done == child) break;
    if (done < 0) break;
    tree->together_mib = std::max(tree->together_mib, detail::sample_tree(child, tree->peak_mib_by_pid));
    std::this_thread::sleep_for(every);
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  reader.join();
  ::close(fds[0]);
  run.exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peak_mib = usage.ru_maxrss / 1024.0;  // kilobytes on Linux
  if (tree != nullptr) tree->peak_mib_by_pid.erase(child);  // its own peak is run.peak_mib
  return run;
}

// Runs `work` in a forked child (no exec) and answers whether it returned
// true: for writing pictures without growing this process.
inline bool in_child(const std::function<bool()>& work) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) std::_Exit(work() ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qv::bench::children
