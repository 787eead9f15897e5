// posix_spawn with piped standard streams; see process_spawn.h.
#include "platform/process_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <thread>

#include "platform/fd_io.h"

// Starts a program with posix_spawn, with pipes on its standard input and output, and follows it
// to its end. spawn_with_pipes prepares the pipes, file actions, signal attributes, argv and envp,
// then hands the pid and the parent's pipe ends to a ChildProcess. From then on exit_ steers the
// methods: while it is empty the pid still belongs to this child and may be waited for or
// signalled. try_wait and wait fill it when waitpid reaps the child, and later calls answer from
// it.
extern char** environ;

namespace qv::platform {
namespace {

// A reaped child matches one of the two tests: exit(3) gives code 3 and signal 0, while a SIGKILL
// gives no code and signal 9.
ProcessExit exit_from_status(int status) {
  ProcessExit exit;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

// A descriptor numbered 3 or above (close-on-exec). dup2 onto 0 or 1 in the
// child would not clear close-on-exec if the pipe end already had that number,
// which happens when the caller runs with its own standard streams closed.
Result<UniqueFd> above_standard_streams(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  // Takes the lowest free number from 3 up, so an end that arrived as 0 may become 5.
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return fail(system_error_text(errno));
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  // Both ends get an owner before either is moved, so a failure in the steps below leaks neither.
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  QV_TRY(UniqueFd read_moved, above_standard_streams(std::move(read_end)));
  QV_TRY(UniqueFd write_moved, above_standard_streams(std::move(write_end)));
  return Pipe{std::move(read_moved), std::move(write_moved)};
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // Destroying an object whose init never succeeded is undefined, so each flag is set only after
  // its init call returned 0.
  bool actions_ready = false;
  bool attributes_ready = false;

  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

ChildProcess::ChildProcess(pid_t pid, UniqueFd stdin_pipe, UniqueFd stdout_pipe)
    : pid_(pid), stdin_(std::move(stdin_pipe)), stdout_(std::move(stdout_pipe)) {}

// The source is left with pid -1, so its destructor neither kills nor reaps the child that now
// belongs to the new object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      exit_(std::exchange(other.exit_, std::nullopt)) {}

ChildProcess::~ChildProcess() {
  // A moved-from or reaped object has nothing to end. Otherwise the kill must come before the
  // wait: the pipes are members and still open here, so a child reading its input might never end
  // by itself.
  if (pid_ <= 0 || exit_) return;
  (void)kill();
  (void)wait();
}

Result<std::optional<ProcessExit>> ChildProcess::try_wait() {
  // After the reaping the pid may belong to another process, so repeat calls answer from the
  // stored result and never reach waitpid.
  if (exit_) return exit_;
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(system_error_text(errno));
    // Zero means the child is still running; exit_ stays empty, so the next call asks again.
    if (got == 0) return std::optional<ProcessExit>();
    exit_ = exit_from_status(status);
    return exit_;
  }
}

Result<ProcessExit> ChildProcess::wait() {
  if (exit_) return *exit_;
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid_, &status, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(system_error_text(errno));
    exit_ = exit_from_status(status);
    return *exit_;
  }
}

Result<std::optional<ProcessExit>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  // A fixed deadline on the steady clock keeps interrupted or repeated polls from stretching the
  // wait, and clock changes do not affect it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Checking first lets a limit of zero still report a child that has already ended.
  QV_TRY(auto now_ended, try_wait());
  if (now_ended) return now_ended;
  // A pidfd becomes readable when the child ends, so the wait costs nothing
  // while it runs; kernels without pidfd_open fall back to short polls.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // poll takes a negative timeout as no limit at all, so a deadline just passed must become 0.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    if (pidfd.valid()) {
      pollfd entry{pidfd.get(), POLLIN, 0};
      // poll counts milliseconds in an int, about 24 days at most; a longer limit is served by
      // further rounds of this loop.
      int timeout = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
      int ready = ::poll(&entry, 1, timeout);
      if (ready < 0 && errno != EINTR) return fail(system_error_text(errno));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
    // The poll only tells that the child ended; the reaping happens here. It comes before the
    // deadline test, so a child that ends at the last moment is still reported.
    QV_TRY(auto ended, try_wait());
    if (ended) return ended;
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<ProcessExit>();
  }
}

Status ChildProcess::kill() {
  if (exit_ || pid_ <= 0) return {};
  // The pid is ours until reaped (a zombie keeps it), so this cannot hit
  // another process; ESRCH cannot happen but would mean it has gone anyway.
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return fail(system_error_text(errno));
  return {};
}

namespace {

// The caller's environment with `settings` on top, as "NAME=value" texts.
std::vector<std::string> child_environment(const std::vector<EnvironmentSetting>& settings) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry without '=' counts as a name in full, since find then returns npos.
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(settings.begin(), settings.end(),
                                      [&](const EnvironmentSetting& setting) { return setting.name == name; });
    if (!replaced) entries.emplace_back(text);
  }
  for (const EnvironmentSetting& setting : settings) entries.push_back(setting.name + "=" + setting.value);
  return entries;
}

}  // namespace

Result<ChildProcess> spawn_with_pipes(const SpawnOptions& options) {
  // The parent keeps input.write_end and output.read_end; the other two ends only serve as dup2
  // sources in the child.
  QV_TRY(Pipe input, make_pipe());
  QV_TRY(Pipe output, make_pipe());

  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return fail(system_error_text(rc));
  setup.actions_ready = true;
  if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) return fail(system_error_text(rc));
  setup.attributes_ready = true;

  // The child runs these actions in the order they are added. The dup2 calls must precede the
  // closefrom, which closes the source descriptors. Since make_pipe keeps the sources at 3 or
  // above, source and target differ and the copies lose close-on-exec.
  int rc = posix_spawn_file_actions_adddup2(&setup.actions, input.read_end.get(), STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, output.write_end.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors the caller itself inherited without close-on-exec stay out of
  // the child as well: it gets exactly its three standard streams.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (rc != 0) return fail(system_error_text(rc));

  // A child inherits the caller's blocked signals, and an ignored SIGPIPE (see ignore_sigpipe)
  // survives exec, so both are reset here.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  rc = posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  // Without these flags posix_spawn disregards the mask and the default set stored above.
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return fail(system_error_text(rc));

  // argv points into these strings, so all of them are in place before a pointer is taken; growing
  // the vector later would leave argv dangling.
  std::vector<std::string> texts;
  texts.reserve(options.arguments.size() + 1);
  texts.push_back(options.executable);
  texts.insert(texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  argv.reserve(texts.size() + 1);
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment_texts;
  std::vector<char*> envp;
  // With no settings envp stays empty, and the spawn call below passes environ itself.
  if (!options.environment.empty()) {
    environment_texts = child_environment(options.environment);
    envp.reserve(environment_texts.size() + 1);
    for (std::string& text : environment_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, options.executable.c_str(), &setup.actions, &setup.attributes, argv.data(),
                     envp.empty() ? environ : envp.data());
  // posix_spawn returns its error number, so errno is not consulted here.
  if (rc != 0) return fail(system_error_text(rc));
  // The child's ends close here, so the child alone holds them.
  return ChildProcess(pid, std::move(input.write_end), std::move(output.read_end));
}

Result<std::string> current_executable_path() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return fail(system_error_text(errno));
    // readlink cuts a long path without an error and adds no terminator. A result that fills the
    // buffer may be incomplete, so a path of 256 bytes is read again with room for 512.
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace qv::platform
