// See single_instance.h.
#include "core/fd_io.h"
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/os_error.h"

namespace qv::shell {
namespace {

// Decides by a file lock whether this start is the running instance, and passes a later start's
// folder and arguments to the one that is. claim() takes the lock first: the loser connects, sends
// one encoded message and gets null, while the winner replaces the socket and starts a listener
// thread. That thread waits on both the socket and a stop pipe, reads each connection to its end,
// decodes it and calls the handler. The destructor writes to the pipe and joins the thread, so the
// descriptors and the handler outlive their last use there.
constexpr std::size_t kMaxMessageBytes = 64 * 1024;

bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating NUL must fit as well, so a path exactly as long as sun_path is refused; the
  // copy below then takes size() + 1 bytes.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Every failure here is silent, since the caller exits either way. The message has no length
// field: the receiver takes the closing of this connection as its end.
void hand_over(const std::filesystem::path& socket_path, const SecondStart& start) {
  sockaddr_un address{};
  if (!socket_address(socket_path, address)) return;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return;
  // Keeps a second start from hanging when the running instance does not take the data; set before
  // connect, which on Linux obeys the same limit.
  timeval timeout{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
  // Best effort: the running instance ignores what it receives anyway.
  (void)send_all(fd.get(), encode_second_start(start));
}

}  // namespace

std::string encode_second_start(const SecondStart& start) {
  std::string message = start.working_dir;
  message.push_back('\0');
  for (const std::string& argument : start.arguments) {
    message += argument;
    message.push_back('\0');
  }
  return message;
}

Result<SecondStart> decode_second_start(std::string_view message) {
  // The final NUL is what the loop relies on: with it, find() succeeds for each remaining part,
  // and end + 1 never passes the end of the view.
  if (message.empty() || message.back() != '\0') return fail("malformed second-start message");
  SecondStart start;
  bool first = true;
  // The first part is the folder and the rest are arguments, empty ones included: "/w", NUL, "-x",
  // NUL, NUL gives the folder "/w" and the arguments "-x" and "".
  while (!message.empty()) {
    const std::size_t end = message.find('\0');
    std::string part(message.substr(0, end));
    if (first) {
      start.working_dir = std::move(part);
      first = false;
    } else {
      start.arguments.push_back(std::move(part));
    }
    message.remove_prefix(end + 1);
  }
  return start;
}

Result<std::unique_ptr<InstanceGuard>> InstanceGuard::claim(const std::filesystem::path& dir,
                                                           const SecondStart& start, Handler on_second_start) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return fail("cannot create " + dir.string() + ": " + os_error_text(error));
  const std::filesystem::path lock_path = dir / "instance.lock";
  const std::filesystem::path socket_path = dir / "instance.sock";

  std::unique_ptr<InstanceGuard> guard(new InstanceGuard());
  // The lock file is never deleted, and its presence means nothing; only the flock on the open
  // descriptor counts. The kernel drops that when the process ends, even after a crash. O_NOFOLLOW
  // makes the open fail if the name is a symbolic link.
  guard->lock_fd_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!guard->lock_fd_.valid()) return fail("cannot open " + lock_path.string() + ": " + os_error_text(errno));
  if (::flock(guard->lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another holder has the lock; other errors are real failures and must not
    // pass for a running instance.
    if (errno != EWOULDBLOCK) return fail("cannot lock " + lock_path.string() + ": " + os_error_text(errno));
    hand_over(socket_path, start);
    return std::unique_ptr<InstanceGuard>();
  }

  // Set before the thread starts, because listen_loop reads it without a lock.
  guard->handler_ = std::move(on_second_start);
  sockaddr_un address{};
  if (!socket_address(socket_path, address)) {
    // The lock alone still keeps a second instance out; only the hand-over
    // of its arguments (which the program ignores) is lost.
    std::fprintf(stderr, "Quorvel: single-instance socket path too long, arguments of later starts are dropped\n");
    // This guard has no listener thread, so its destructor skips the stop pipe and the join.
    return guard;
  }
  ::unlink(socket_path.c_str());  // left by an instance that ended; we hold the lock
  guard->listen_fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!guard->listen_fd_.valid()) return fail("cannot create the instance socket: " + os_error_text(errno));
  // No umask games (other threads may be creating files): the default mask
  // already denies others write access, which connecting needs; tighten it
  // further right after.
  if (::bind(guard->listen_fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("cannot bind " + socket_path.string() + ": " + os_error_text(errno));
  }
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(guard->listen_fd_.get(), 8) != 0) return fail("cannot listen on the instance socket: " + os_error_text(errno));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("cannot create a pipe: " + os_error_text(errno));
  guard->stop_read_.reset(pipe_fds[0]);
  guard->stop_write_.reset(pipe_fds[1]);
  // Started last, when the descriptors it polls exist. The raw pointer stays valid when the
  // unique_ptr is moved, since the object itself stays where it is.
  guard->listener_ = std::thread([raw = guard.get()] { raw->listen_loop(); });
  return guard;
}

InstanceGuard::~InstanceGuard() {
  // The listener sees the stop byte only between connections, so the join also waits for a read or
  // handler call in progress. The handler must therefore not destroy the guard or wait for the
  // thread that does.
  if (listener_.joinable()) {
    const char byte = 0;
    while (::write(stop_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    listener_.join();
  }
}

void InstanceGuard::listen_loop() {
  try {
    for (;;) {
      pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before accepting, so a stop request wins over connections still queued.
      if (fds[1].revents != 0) return;
      UniqueFd connection(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) continue;
      ucred peer{};
      socklen_t peer_size = sizeof peer;
      // The kernel records these credentials at connect time, so the sender cannot choose them.
      // Another user's connection is dropped before a byte is read.
      if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != ::getuid()) {
        continue;
      }
      // A silent peer may hold this thread for at most two seconds.
      timeval timeout{2, 0};
      ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string message;
      char buffer[4096];
      bool complete = false;
      // A message of exactly 65536 bytes passes: the loop runs once more and meets the end. A
      // longer one overshoots by at most one buffer and is dropped below.
      while (message.size() <= kMaxMessageBytes) {
        const ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        // Only an orderly close (0) marks the message complete; a time-out or error leaves it
        // false, so a partial message is never decoded.
        if (got <= 0) {
          complete = got == 0;
          break;
        }
        message.append(buffer, static_cast<std::size_t>(got));
      }
      if (!complete || message.size() > kMaxMessageBytes) continue;
      auto start = decode_second_start(message);
      if (start.ok() && handler_) handler_(std::move(start).value());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Quorvel: single-instance listener stopped: %s\n", error.what());
  }
}

}  // namespace qv::shell
